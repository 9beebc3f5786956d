# Cross-building for 64-bit Windows with Debian's mingw-w64 (the posix thread
# model, for std::thread) against the libraries scripts/windows-prefix builds.
# Used for the project and for the prefix's own CMake builds.
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DSORVANE_WINDOWS_PREFIX=/path/to/prefix ...
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(SORVANE_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${SORVANE_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SORVANE_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${SORVANE_MINGW_HOST}-windres)

# try_compile projects see the prefix through the environment.
if(NOT SORVANE_WINDOWS_PREFIX AND DEFINED ENV{SORVANE_WINDOWS_PREFIX})
  set(SORVANE_WINDOWS_PREFIX "$ENV{SORVANE_WINDOWS_PREFIX}")
endif()
if(SORVANE_WINDOWS_PREFIX)
  set(ENV{SORVANE_WINDOWS_PREFIX} "${SORVANE_WINDOWS_PREFIX}")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES SORVANE_WINDOWS_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${SORVANE_MINGW_HOST} ${SORVANE_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Only the prefix's pkg-config files, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "${SORVANE_WINDOWS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
# The prefix's wx-config, which answers for the static MSW build.
set(WX_CONFIG "${SORVANE_WINDOWS_PREFIX}/bin/wx-config" CACHE FILEPATH "wx-config of the Windows prefix")

# Self-contained executables: no libstdc++, libgcc, winpthread or zlib DLLs
# to ship beside them. (mingw's ld prefers an import library to a static one
# unless told.)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(ZLIB_LIBRARY /usr/${SORVANE_MINGW_HOST}/lib/libz.a CACHE FILEPATH "static zlib")
set(ZLIB_INCLUDE_DIR /usr/${SORVANE_MINGW_HOST}/include CACHE PATH "zlib headers")

# Tests run their Windows programs through wine (a persistent wineserver).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)
