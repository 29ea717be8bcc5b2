# korvel_module(<target> <file base name> EXPORTS <entry>...)
# A library that is loaded at run time by full path, named like the shipped
# files ("Strell.so" / "Strell.DLL"), exporting exactly the entries named.
# An entry is NAME, NAME:ARGBYTES for a __stdcall function (its decoration
# on 32-bit Windows), and :ORDINAL after that for a fixed ordinal.
# On Linux: no SONAME, a version script, and no GNU unique symbols, so that
# unloading really unmaps it. On Windows: a module-definition file.
function(korvel_module target base)
  cmake_parse_arguments(ARG "" "" "EXPORTS" ${ARGN})
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    OUTPUT_NAME ${base}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  set(names "")
  set(def "LIBRARY ${base}\nEXPORTS\n")
  foreach(entry IN LISTS ARG_EXPORTS)
    string(REPLACE ":" ";" parts "${entry}")
    list(LENGTH parts count)
    list(GET parts 0 name)
    list(APPEND names ${name})
    set(line "    ${name}")
    if(count GREATER 1 AND CMAKE_SIZEOF_VOID_P EQUAL 4)
      list(GET parts 1 bytes)
      set(line "    ${name} = ${name}@${bytes}")
    endif()
    if(count GREATER 2)
      list(GET parts 2 ordinal)
      string(APPEND line " @${ordinal}")
    endif()
    string(APPEND def "${line}\n")
  endforeach()
  if(WIN32)
    set_target_properties(${target} PROPERTIES SUFFIX ".DLL")
    set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}.def)
    file(WRITE ${file} "${def}")
    target_sources(${target} PRIVATE ${file})
  else()
    set_target_properties(${target} PROPERTIES SUFFIX ".so" NO_SONAME ON)
    target_compile_options(${target} PRIVATE -fno-gnu-unique)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
    list(JOIN names "; " global)
    set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
    file(WRITE ${file} "{\n  global: ${global};\n  local: *;\n};\n")
    target_link_options(${target} PRIVATE -Wl,--version-script=${file})
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${file})
  endif()
endfunction()

# What static pieces linked into such libraries need (no GNU unique symbols on Linux).
function(korvel_static target)
  if(NOT WIN32)
    target_compile_options(${target} PRIVATE -fno-gnu-unique)
  endif()
endfunction()

# The four exports of every plug-in library.
set(KORVEL_PLUGIN_EXPORTS DllGetClassObject:12 DllCanUnloadNow:0 DllRegisterServer:0 DllUnregisterServer:0)

# korvel_include_root(<target> <source folder>)
# An include root that holds the one folder, under its own name: whoever links
# <target> writes "folder/header.h", and a folder it does not link stays out of
# reach, so an include against the layering fails to build.
function(korvel_include_root target folder)
  get_filename_component(name ${folder} NAME)
  set(root ${CMAKE_BINARY_DIR}/include-roots/${name})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${folder} ${root}/${name} SYMBOLIC)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()
