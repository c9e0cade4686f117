# cmake --install BUILD --prefix DIR installs the shared library with its
# SONAME links, zarn.h, the zarn program, a pkg-config file and a CMake
# package (find_package(zarn) gives zarn::zarn).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZARN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zarn)

install(TARGETS zarn EXPORT zarnTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(EXPORT zarnTargets NAMESPACE zarn:: DESTINATION ${ZARN_CMAKE_DIR} COMPONENT development)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/zarnConfig.cmake.in
  ${PROJECT_BINARY_DIR}/zarnConfig.cmake INSTALL_DESTINATION ${ZARN_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zarnConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zarnConfig.cmake ${PROJECT_BINARY_DIR}/zarnConfigVersion.cmake
  DESTINATION ${ZARN_CMAKE_DIR} COMPONENT development)

# The .pc file finds its prefix from where it lies, so the tree can be
# installed under any --prefix and moved afterwards.
file(RELATIVE_PATH ZARN_PC_TO_PREFIX
  /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" ZARN_PC_TO_PREFIX "${ZARN_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/zarn.pc.in ${PROJECT_BINARY_DIR}/zarn.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zarn.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

if(TARGET zarn_cli)
  # The program finds the library next door, wherever the prefix is.
  file(RELATIVE_PATH ZARN_BIN_TO_LIB
    /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
  set_target_properties(zarn_cli PROPERTIES INSTALL_RPATH "$ORIGIN/${ZARN_BIN_TO_LIB}")
  install(TARGETS zarn_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)

  # The receiving service's systemd unit, naming the program where it is
  # installed. Under the prefix, so that any prefix (or a staging tree)
  # works; systemd reads /usr/lib/systemd/system and /usr/local/lib/systemd/system.
  set(ZARN_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where the systemd unit zarn-recv.service goes, relative to the prefix")
  # Written at install time: `cmake --install --prefix` may name another
  # prefix than the one configured.
  install(CODE "
    set(ZARN_UNIT_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    configure_file(\"${PROJECT_SOURCE_DIR}/packaging/zarn-recv.service.in\"
      \"${PROJECT_BINARY_DIR}/zarn-recv.service\" @ONLY)" COMPONENT runtime)
  install(FILES ${PROJECT_BINARY_DIR}/zarn-recv.service
    DESTINATION ${ZARN_SYSTEMD_UNIT_DIR} COMPONENT runtime)
endif()
