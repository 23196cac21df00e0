# ZtService: zt_add_service(), which makes the stub modules of a service from its interface file
# with ztgen at build time.
#
#   zt_add_service(<target> <file.zti> [CLIENT] [SERVER] [CXX] [OUTPUT_DIRECTORY <dir>]
#                  [LANGUAGE C|CXX])
#
# Adds to <target> the generated headers <base>.h (which includes <base>_types.h, <base>_client.h
# and <base>_server.h) and <base>_records.c, with <base>_client.c for
# CLIENT and <base>_server.c for SERVER (both when neither is named); <base> is the file's name
# without its extension. The header's folder (by default <binary dir>/ztgen/<target>) becomes an
# include directory of <target>; <target> links the runtime library itself, as any program does.
# The modules are C; with LANGUAGE CXX they are compiled as C++ (for projects without C).
# CXX adds the C++ layer over them (ztgen --cxx): <base>.hpp, with <base>_client.cpp for CLIENT
# and <base>_server.cpp for SERVER.
#
# ztgen is the target `ztgen` when the runtime's own project is being built, else the imported
# target zt::ztgen, else the program named by ZTGEN_EXECUTABLE, which is looked for beside this
# file's installed place (<prefix>/lib/cmake/<pkg>/ -> <prefix>/bin) and on the PATH.
include_guard(GLOBAL)
set(_ZT_SERVICE_DIR "${CMAKE_CURRENT_LIST_DIR}")

function(zt_add_service target file)
  # The value of LANGUAGE may be CXX, which is also a word of its own: it is marked before parsing.
  set(args "")
  set(value_next FALSE)
  foreach(a IN LISTS ARGN)
    if(value_next)
      list(APPEND args "=${a}")
      set(value_next FALSE)
    else()
      list(APPEND args "${a}")
      if(a STREQUAL "LANGUAGE")
        set(value_next TRUE)
      endif()
    endif()
  endforeach()
  cmake_parse_arguments(ZTS "CLIENT;SERVER;CXX" "OUTPUT_DIRECTORY;LANGUAGE" "" ${args})
  string(REGEX REPLACE "^=" "" ZTS_LANGUAGE "${ZTS_LANGUAGE}")
  if(ZTS_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "zt_add_service: unknown arguments ${ZTS_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT TARGET ${target})
    message(FATAL_ERROR "zt_add_service: ${target} is not a target")
  endif()
  if(NOT ZTS_LANGUAGE)
    set(ZTS_LANGUAGE C)
  endif()
  if(NOT ZTS_LANGUAGE MATCHES "^(C|CXX)$")
    message(FATAL_ERROR "zt_add_service: LANGUAGE is C or CXX, not ${ZTS_LANGUAGE}")
  endif()
  get_property(languages GLOBAL PROPERTY ENABLED_LANGUAGES)
  if(NOT ZTS_LANGUAGE IN_LIST languages)
    message(FATAL_ERROR "zt_add_service: enable the language ${ZTS_LANGUAGE} in project() for the generated stubs")
  endif()
  if(NOT TARGET zt::runtime)
    message(FATAL_ERROR "zt_add_service: the runtime library zt::runtime is not known here; call find_package(zt_runtime) first")
  endif()
  if(NOT ZTS_CLIENT AND NOT ZTS_SERVER)
    set(ZTS_CLIENT ON)
    set(ZTS_SERVER ON)
  endif()

  if(TARGET ztgen)
    set(ztgen_command $<TARGET_FILE:ztgen>)
    set(ztgen_depends ztgen)
  elseif(TARGET zt::ztgen)
    set(ztgen_command $<TARGET_FILE:zt::ztgen>)
    set(ztgen_depends zt::ztgen)
  else()
    find_program(ZTGEN_EXECUTABLE ztgen
      HINTS "${_ZT_SERVICE_DIR}/../../../bin" "${_ZT_SERVICE_DIR}/../../bin" "${_ZT_SERVICE_DIR}/../bin")
    if(NOT ZTGEN_EXECUTABLE)
      message(FATAL_ERROR "zt_add_service: ztgen not found; set ZTGEN_EXECUTABLE")
    endif()
    set(ztgen_command ${ZTGEN_EXECUTABLE})
    set(ztgen_depends ${ZTGEN_EXECUTABLE})
  endif()

  get_filename_component(source "${file}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  get_filename_component(base "${file}" NAME_WLE)
  if(ZTS_OUTPUT_DIRECTORY)
    get_filename_component(out "${ZTS_OUTPUT_DIRECTORY}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  else()
    set(out "${CMAKE_CURRENT_BINARY_DIR}/ztgen/${target}")
  endif()
  set(headers "${out}/${base}.h" "${out}/${base}_types.h" "${out}/${base}_client.h" "${out}/${base}_server.h")
  set(generated ${headers} "${out}/${base}_records.c" "${out}/${base}_client.c" "${out}/${base}_server.c")
  set(cxx_flag "")
  if(ZTS_CXX)
    if(NOT "CXX" IN_LIST languages)
      message(FATAL_ERROR "zt_add_service: enable the language CXX in project() for the C++ layer")
    endif()
    list(APPEND generated "${out}/${base}.hpp" "${out}/${base}_client.cpp" "${out}/${base}_server.cpp")
    set(cxx_flag --cxx)
  endif()
  # the files it imports, and theirs, so that a change of any of them makes the stubs anew
  set(imported "")
  set(pending "${source}")
  while(pending)
    list(POP_FRONT pending zti)
    file(STRINGS "${zti}" lines REGEX "^[ \t]*import[ \t]+\"[^\"]+\"")
    get_filename_component(folder "${zti}" DIRECTORY)
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*import[ \t]+\"([^\"]+)\".*" "\\1" name "${line}")
      get_filename_component(path "${name}" ABSOLUTE BASE_DIR "${folder}")
      if(EXISTS "${path}" AND NOT path IN_LIST imported)
        list(APPEND imported "${path}")
        list(APPEND pending "${path}")
      endif()
    endforeach()
  endwhile()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${source}" ${imported})   # new imports
  add_custom_command(OUTPUT ${generated}
    COMMAND ${CMAKE_COMMAND} -E make_directory "${out}"
    COMMAND ${ztgen_command} ${cxx_flag} -o "${out}" "${source}"
    DEPENDS "${source}" ${imported} ${ztgen_depends}
    COMMENT "ztgen ${file}"
    VERBATIM)

  set(sources ${headers} "${out}/${base}_records.c")
  if(ZTS_CLIENT)
    list(APPEND sources "${out}/${base}_client.c")
  endif()
  if(ZTS_SERVER)
    list(APPEND sources "${out}/${base}_server.c")
  endif()
  target_sources(${target} PRIVATE ${sources})
  if(ZTS_LANGUAGE STREQUAL "CXX")
    list(FILTER sources INCLUDE REGEX "\\.c$")
    set_source_files_properties(${sources} TARGET_DIRECTORY ${target} PROPERTIES LANGUAGE CXX)
  endif()
  if(ZTS_CXX)
    target_sources(${target} PRIVATE "${out}/${base}.hpp")
    if(ZTS_CLIENT)
      target_sources(${target} PRIVATE "${out}/${base}_client.cpp")
    endif()
    if(ZTS_SERVER)
      target_sources(${target} PRIVATE "${out}/${base}_server.cpp")
    endif()
  endif()
  target_include_directories(${target} PRIVATE "${out}")
  # What target_link_libraries(<target> PRIVATE zt::runtime) records, written as properties so that
  # it goes with the keyword form and with the plain one alike. The runtime's own control service
  # is generated into the runtime library itself, which links nothing of itself.
  if(target STREQUAL "zt_runtime")
    return()
  endif()
  set_property(TARGET ${target} APPEND PROPERTY LINK_LIBRARIES zt::runtime)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "STATIC_LIBRARY")
    set_property(TARGET ${target} APPEND PROPERTY INTERFACE_LINK_LIBRARIES "$<LINK_ONLY:zt::runtime>")
  endif()
endfunction()
