# korvel_module(<target> <file base name> [EXPORT_MAP <version script>])
# A library that is loaded at run time by full path: named like the shipped
# files ("Strell.so"), no SONAME, nothing exported but what it marks, and no
# GNU unique symbols, so that unloading it really unmaps it.
function(korvel_module target base)
  cmake_parse_arguments(ARG "" "EXPORT_MAP" "" ${ARGN})
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    OUTPUT_NAME ${base}
    NO_SONAME ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -fno-gnu-unique)
  endif()
  if(NOT WIN32)
    set_target_properties(${target} PROPERTIES SUFFIX ".so")
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
    if(ARG_EXPORT_MAP)
      target_link_options(${target} PRIVATE -Wl,--version-script=${ARG_EXPORT_MAP})
      set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${ARG_EXPORT_MAP})
    endif()
  endif()
endfunction()
