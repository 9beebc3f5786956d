# wxWidgets through wx-config, in two flavours: wx::base (no GUI, for the logic
# and the unit tests) and wx::gui (the client itself).
find_program(WX_CONFIG wx-config REQUIRED)

function(_sorvane_wx_target target flags_parts libs_parts)
  execute_process(COMMAND ${WX_CONFIG} --cxxflags ${flags_parts}
                  OUTPUT_VARIABLE _cflags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${WX_CONFIG} --libs ${libs_parts}
                  OUTPUT_VARIABLE _libs OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(_cflags UNIX_COMMAND "${_cflags}")
  separate_arguments(_libs UNIX_COMMAND "${_libs}")
  set(_defs "")
  set(_incs "")
  set(_opts "")
  foreach(f IN LISTS _cflags)
    if(f MATCHES "^-D(.*)")
      list(APPEND _defs "${CMAKE_MATCH_1}")
    elseif(f MATCHES "^-I(.*)")
      list(APPEND _incs "${CMAKE_MATCH_1}")
    else()
      list(APPEND _opts "${f}")
    endif()
  endforeach()
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  target_compile_definitions(${target} INTERFACE ${_defs})
  target_include_directories(${target} SYSTEM INTERFACE ${_incs})
  target_compile_options(${target} INTERFACE ${_opts})
  target_link_libraries(${target} INTERFACE ${_libs})
endfunction()

_sorvane_wx_target(wx_base "base" "base,net,xml")
_sorvane_wx_target(wx_gui "std" "std,net,xml,adv,base")
add_library(wx::base ALIAS wx_base)
add_library(wx::gui ALIAS wx_gui)
