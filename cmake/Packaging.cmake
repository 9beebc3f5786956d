# What a package installs beside the service's own files (daemon/): the
# client with its engine, its transfer helper and autostart template in a
# private folder (the client finds them beside itself), a command on the path, the desktop entry,
# the icons, the licences, the manual pages. The Debian package is built from
# debian/ (dpkg-buildpackage, see scripts/build-deb), which adds its copyright
# and changelog.
include(GNUInstallDirs)

set(SORVANE_PRIVATE_DIR ${CMAKE_INSTALL_LIBDIR}/sorvanevpn)
install(TARGETS SorvaneVPN sorvanevpn sorvanevpn-transfer sorvanevpn-keyring RUNTIME DESTINATION ${SORVANE_PRIVATE_DIR})
install(FILES packaging/sorvanevpn-autostart.desktop DESTINATION ${SORVANE_PRIVATE_DIR})
install(CODE "
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  file(CREATE_LINK ../${SORVANE_PRIVATE_DIR}/SorvaneVPN
       \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/SorvaneVPN\" SYMBOLIC)
")
install(FILES packaging/sorvanevpn.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
include(${PROJECT_SOURCE_DIR}/cmake/Metainfo.cmake)
# The command line for the running client, on the path, with its completion.
install(TARGETS sorvanevpnctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES packaging/bash-completion/sorvanevpnctl DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

# The icon in the hicolor theme: the drawing, and pictures of the sizes
# panels and menus ask for.
set(SORVANE_ICON_PNG ${PROJECT_SOURCE_DIR}/src/resources/icons/TALICON.png)
install(FILES src/resources/icons/src/TALICON.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME sorvanevpn.svg)
install(FILES ${SORVANE_ICON_PNG} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/128x128/apps RENAME sorvanevpn.png)
find_program(SORVANE_CONVERT convert)
if(SORVANE_CONVERT)
  foreach(size 16 22 24 32 48 64)
    set(out ${PROJECT_BINARY_DIR}/icons/${size}x${size}/sorvanevpn.png)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/icons/${size}x${size}
      COMMAND ${SORVANE_CONVERT} ${SORVANE_ICON_PNG} -resize ${size}x${size} -strip ${out}
      DEPENDS ${SORVANE_ICON_PNG})
    list(APPEND SORVANE_ICON_SIZES ${out})
    install(FILES ${out} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
  endforeach()
  add_custom_target(sorvane_icons ALL DEPENDS ${SORVANE_ICON_SIZES})
else()
  message(STATUS "ImageMagick's convert not found: the package holds the 128-pixel and scalable icons only")
endif()

install(FILES src/resources/LICENSES.md README.md docs/CONTROL.md docs/control-schema.json
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/sorvanevpn)

# The manual pages of the four programs, compressed as Debian wants them.
foreach(page SorvaneVPN.1 sorvanevpn.1 sorvanevpnctl.1 sorvanevpnd.8)
  string(REGEX MATCH "[0-9]$" section ${page})
  configure_file(packaging/man/${page} ${PROJECT_BINARY_DIR}/man/${page} @ONLY)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/man/${page}.gz
    COMMAND gzip -9 -n -f -k ${PROJECT_BINARY_DIR}/man/${page}
    DEPENDS ${PROJECT_BINARY_DIR}/man/${page})
  list(APPEND SORVANE_MAN_PAGES ${PROJECT_BINARY_DIR}/man/${page}.gz)
  install(FILES ${PROJECT_BINARY_DIR}/man/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
add_custom_target(sorvane_man_pages ALL DEPENDS ${SORVANE_MAN_PAGES})
