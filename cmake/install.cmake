# SPDX-License-Identifier: MIT
# cmake --install BUILD --prefix DIR installs the shared library with its
# SONAME links, zarn.h, the zarn program, a pkg-config file and a CMake
# package (find_package(zarn) gives zarn::zarn), the manual pages, the shell
# completions and the receiving service. Four components, for packages that
# split them (cmake --install BUILD --component NAME):
#   library      libzarn.so.VERSION and its SONAME link, the licence
#   development  zarn.h, the libzarn.so link, zarn.pc, the CMake package, libzarn(3)
#   program      zarn, its manual pages and its bash, zsh and fish completions
#   service      the systemd unit zarn-recv.service and its system user
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZARN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zarn)

install(TARGETS zarn EXPORT zarnTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT development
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
install(FILES ${PROJECT_SOURCE_DIR}/packaging/man/libzarn.3
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT library)

if(TARGET zarn_cli)
  # The program finds the library next door, wherever the prefix is.
  file(RELATIVE_PATH ZARN_BIN_TO_LIB
    /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
  set_target_properties(zarn_cli PROPERTIES INSTALL_RPATH "$ORIGIN/${ZARN_BIN_TO_LIB}")
  install(TARGETS zarn_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
  install(FILES ${ZARN_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT program)
  set(completions ${PROJECT_SOURCE_DIR}/packaging/completions)
  install(FILES ${completions}/zarn.bash RENAME zarn
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT program)
  install(FILES ${completions}/_zarn
    DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/site-functions COMPONENT program)
  install(FILES ${completions}/zarn.fish
    DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d COMPONENT program)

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
      \"${PROJECT_BINARY_DIR}/zarn-recv.service\" @ONLY)" COMPONENT service)
  install(FILES ${PROJECT_BINARY_DIR}/zarn-recv.service
    DESTINATION ${ZARN_SYSTEMD_UNIT_DIR} COMPONENT service)
  # The service's user and group, zarn: members of the group read what it
  # received. systemd-sysusers reads /usr/lib/sysusers.d (and /etc).
  set(ZARN_SYSUSERS_DIR "lib/sysusers.d" CACHE STRING
    "Where the sysusers.d file of the service's user goes, relative to the prefix")
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/zarn.sysusers RENAME zarn.conf
    DESTINATION ${ZARN_SYSUSERS_DIR} COMPONENT service)
endif()
