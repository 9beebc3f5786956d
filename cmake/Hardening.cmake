# The hardening Debian builds its own programs with, for every Linux build:
# position-independent executables, the stack protector, fortified libc
# calls, read-only relocations and immediate binding, and stack-clash and
# control-flow protection where the compiler has them.
#
# A package build takes its flags from dpkg-buildflags (debian/rules, with
# hardening=+all): what is already in CFLAGS/CXXFLAGS/LDFLAGS is not added a
# second time, only what that dpkg lacks (Debian 12's has neither stack-clash
# nor control-flow protection). The Windows build has its own flags.
option(SORVANE_HARDENING "Build with the distribution's hardening flags" ON)
if(WIN32 OR NOT SORVANE_HARDENING)
  return()
endif()

include(CheckCXXCompilerFlag)
include(CheckPIESupported)

set(CMAKE_POSITION_INDEPENDENT_CODE ON)
check_pie_supported(LANGUAGES C CXX)

set(_sorvane_given "${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS}")
set(_sorvane_linked "${CMAKE_EXE_LINKER_FLAGS} ${CMAKE_SHARED_LINKER_FLAGS}")

foreach(flag -fstack-protector-strong -fstack-clash-protection -fcf-protection)
  if(NOT _sorvane_given MATCHES "(^| )${flag}")
    string(MAKE_C_IDENTIFIER "SORVANE_HAS${flag}" has)
    check_cxx_compiler_flag(${flag} ${has})
    if(${has})
      add_compile_options(${flag})
    endif()
  endif()
endforeach()

# Fortified calls need the optimiser and do not go with the sanitizers'
# own checks of the same calls.
if(NOT _sorvane_given MATCHES "_FORTIFY_SOURCE" AND NOT SORVANE_SANITIZE AND NOT SORVANE_FUZZ)
  add_compile_options($<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
endif()

foreach(flag -Wl,-z,relro -Wl,-z,now)
  if(NOT _sorvane_linked MATCHES "(^| )${flag}( |$)")
    add_link_options(${flag})
  endif()
endforeach()
