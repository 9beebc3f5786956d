# What makes the Windows programs native ones: hardening for every program,
# and per shipped program a version resource, a manifest (administrator for
# the client, asInvoker for the rest) and, for the client, the application
# icon. tests/windows/check-programs.sh reads them back from the built files.
#
# Kept apart from cmake/mingw-w64.cmake, whose text keys the libraries'
# prefix (scripts/build-windows): a change here builds no library again.

# ASLR with high entropy, DEP, the stack protector (its library linked in,
# statically like everything else).
add_compile_options(-fstack-protector-strong)
add_link_options(-fstack-protector-strong -Wl,--dynamicbase,--nxcompat,--high-entropy-va)

set(SORVANE_WINDOWS_RESOURCES ${CMAKE_CURRENT_LIST_DIR}/../packaging/windows/resources)
set(SORVANE_WINDOWS_ICON ${CMAKE_CURRENT_LIST_DIR}/../packaging/windows/SorvaneVPN.ico)

# sorvane_windows_program(TARGET DESCRIPTION [ADMIN] [GUI])
#   ADMIN: the manifest asks for an administrator (the client);
#   GUI: the icon, common controls 6, per-monitor DPI awareness (v2) and the
#   supported Windows versions (the helpers, without a window, keep the
#   system's defaults).
function(sorvane_windows_program target description)
  cmake_parse_arguments(ARG "ADMIN;GUI" "" "" ${ARGN})
  get_target_property(output ${target} OUTPUT_NAME)
  if(NOT output)
    set(output ${target})
  endif()
  set(RC_NAME ${output})
  set(RC_FILE_NAME ${output}.exe)
  set(RC_DESCRIPTION "${description}")
  set(RC_VERSION_TWEAK 0)
  if(PROJECT_VERSION_TWEAK)
    set(RC_VERSION_TWEAK ${PROJECT_VERSION_TWEAK})
  endif()
  if(ARG_ADMIN)
    set(RC_LEVEL requireAdministrator)
  else()
    set(RC_LEVEL asInvoker)
  endif()
  set(RC_GUI_PART "")
  set(RC_ICON_LINE "")
  if(ARG_GUI)
    set(RC_ICON_LINE "TALICON ICON \"${SORVANE_WINDOWS_ICON}\"")
    set(RC_GUI_PART "  <compatibility xmlns=\"urn:schemas-microsoft-com:compatibility.v1\">
    <application>
      <!-- Windows 10 and 11 -->
      <supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>
    </application>
  </compatibility>
  <dependency>
    <dependentAssembly>
      <assemblyIdentity type=\"win32\" name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\" processorArchitecture=\"*\" publicKeyToken=\"6595b64144ccf1df\" language=\"*\"/>
    </dependentAssembly>
  </dependency>
  <application xmlns=\"urn:schemas-microsoft-com:asm.v3\">
    <windowsSettings>
      <dpiAware xmlns=\"http://schemas.microsoft.com/SMI/2005/WindowsSettings\">true/pm</dpiAware>
      <dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">PerMonitorV2</dpiAwareness>
    </windowsSettings>
  </application>
")
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/windows-resources/${target})
  set(RC_MANIFEST ${dir}/${output}.exe.manifest)
  configure_file(${SORVANE_WINDOWS_RESOURCES}/program.manifest.in ${RC_MANIFEST} @ONLY)
  configure_file(${SORVANE_WINDOWS_RESOURCES}/program.rc.in ${dir}/${output}.rc @ONLY)
  target_sources(${target} PRIVATE ${dir}/${output}.rc)
  set_source_files_properties(${dir}/${output}.rc PROPERTIES OBJECT_DEPENDS "${RC_MANIFEST};${SORVANE_WINDOWS_ICON}")
endfunction()
