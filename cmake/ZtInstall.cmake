# ZtInstall: what `cmake --install` puts into a prefix, so that other projects build against the
# runtime: the library and its header, the programs with their manual pages, a CMake package
# (find_package(zt_runtime) gives zt::runtime, its first name zt_runtime::zt_runtime, zt::ztgen
# and zt_add_service()), a pkg-config file, the capture dissector and the interface files of the
# runtime's own services.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zt_runtime)

# The library is written in C++ but uses nothing of the C++ library (no containers, exceptions or
# operator new), so a C program links it with the C linker and -lm alone; tests/c_header_test
# links that way to keep it so.

# The library (zt::runtime) and the stub generator (zt::ztgen) in one export set and namespace.
install(TARGETS zt_runtime ztgen EXPORT zt_runtime-targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/zt_runtime.h ${PROJECT_SOURCE_DIR}/include/zt_runtime.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT zt_runtime-targets NAMESPACE zt:: DESTINATION ${ZT_CMAKE_DIR})
foreach(prog ztrstat zttrace ztr_exporter ztcall ztkey)
  if(TARGET ${prog})
    install(TARGETS ${prog} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/cmake/ZtService.cmake DESTINATION ${ZT_CMAKE_DIR})
# Keyed calls: the static library needs libsodium at the consumer's link too.
if(ZT_HAVE_SODIUM)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/Findsodium.cmake DESTINATION ${ZT_CMAKE_DIR})
  set(ZT_PC_REQUIRES_PRIVATE "Requires.private: libsodium")
else()
  set(ZT_PC_REQUIRES_PRIVATE "")
endif()

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/zt_runtime-config.cmake.in
  ${CMAKE_BINARY_DIR}/zt_runtime-config.cmake INSTALL_DESTINATION ${ZT_CMAKE_DIR})
# The version file records the pointer size of the library's code, and a consumer of another size
# passes the package by. A 32-bit build compiles with -m32 under a compiler that CMake found
# 64-bit, so its size is said here rather than taken from that compiler.
set(ZT_HOST_SIZEOF_VOID_P ${CMAKE_SIZEOF_VOID_P})
if(ZT_M32)
  set(CMAKE_SIZEOF_VOID_P 4)
endif()
write_basic_package_version_file(${CMAKE_BINARY_DIR}/zt_runtime-config-version.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
set(CMAKE_SIZEOF_VOID_P ${ZT_HOST_SIZEOF_VOID_P})
install(FILES ${CMAKE_BINARY_DIR}/zt_runtime-config.cmake
  ${CMAKE_BINARY_DIR}/zt_runtime-config-version.cmake DESTINATION ${ZT_CMAKE_DIR})

# The .pc file finds its prefix from where it lies, so an install with --prefix or DESTDIR
# elsewhere than the configured prefix still works.
set(ZT_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
set(ZT_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(ZT_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(ZT_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(ZT_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  set(ZT_PC_PREFIX "\${pcfiledir}/..")
  string(REPLACE "/" ";" libdir_parts "${CMAKE_INSTALL_LIBDIR}")
  foreach(part IN LISTS libdir_parts)
    string(APPEND ZT_PC_PREFIX "/..")
  endforeach()
endif()
set(ZT_PC_LIBS "-lzt_runtime -lm")
configure_file(${CMAKE_CURRENT_LIST_DIR}/zt_runtime.pc.in ${CMAKE_BINARY_DIR}/zt_runtime.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/zt_runtime.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Every page under man/, and for each name that the NAME line of a library page lists beside the
# page's own (zt_send_call in zt_call.3), a page that sources it, so that `man zt_send_call` finds
# it wherever the prefix lies.
file(GLOB ZT_MAN_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/man/*.[1-9])
foreach(path IN LISTS ZT_MAN_PAGES)
  get_filename_component(page ${path} NAME)
  get_filename_component(stem ${path} NAME_WLE)
  string(REGEX REPLACE ".*[.]" "" section ${page})
  install(FILES ${path} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  if(NOT section STREQUAL "3")
    continue()
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
  file(STRINGS ${path} lines)
  list(FIND lines ".SH NAME" at)
  if(at LESS 0)
    continue()
  endif()
  math(EXPR at "${at} + 1")
  list(GET lines ${at} names)
  string(REGEX REPLACE " \\\\-.*" "" names "${names}")
  string(REGEX REPLACE "[ ,]+" ";" names "${names}")
  foreach(name IN LISTS names)
    if(name STREQUAL stem OR NOT name MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
      continue()
    endif()
    file(WRITE ${CMAKE_BINARY_DIR}/man-links/man3/${name}.3 ".so man3/${page}\n")
    install(FILES ${CMAKE_BINARY_DIR}/man-links/man3/${name}.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
  endforeach()
endforeach()
# Beside the capture dissector, the interface files of the test service and of the two services
# every server carries, for ztcall -i and for reading.
install(FILES ${PROJECT_SOURCE_DIR}/tools/zt_rx.lua ${PROJECT_SOURCE_DIR}/kiv/kiv.zti
  ${PROJECT_SOURCE_DIR}/control/ztr.zti ${PROJECT_SOURCE_DIR}/server/ztinfo.zti
  DESTINATION ${CMAKE_INSTALL_DATADIR}/zt_runtime)
