# SPDX-License-Identifier: MIT
# Library frame: last error, version, debug switch, identity, socket routines;
# and the exported surface of the shared library.
zarn_add_test(core_error_test SOURCES core_error_test.cc LIBS zarn_core TIMEOUT 60)
zarn_add_test(core_debug_test SOURCES core_debug_test.cc LIBS zarn_core TIMEOUT 30)
zarn_add_test(core_clock_test SOURCES core_clock_test.cc LIBS zarn_core TIMEOUT 30)
# Adds a veth pair and a route, and asks for the outside route: own namespace.
zarn_add_test(core_identity_test SOURCES core_identity_test.cc LIBS zarn_core NETNS TIMEOUT 30)
zarn_add_test(core_net_test SOURCES core_net_test.cc LIBS zarn_core TIMEOUT 60)
zarn_add_test(core_thread_test SOURCES core_thread_test.cc LIBS zarn_core TIMEOUT 30)

# Only the functions that zarn.h declares leave libzarn.so.
add_test(NAME exported_symbols
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/exported_symbols_test.sh
          $<TARGET_FILE:zarn> ${PROJECT_SOURCE_DIR}/include/zarn.h)
set_tests_properties(exported_symbols PROPERTIES TIMEOUT 30)

# A host written in plain C, linked against the shared library.
add_executable(c_api_test c_api_test.c)
set_target_properties(c_api_test PROPERTIES LINKER_LANGUAGE C)
target_link_libraries(c_api_test PRIVATE zarn zarn_version)
add_test(NAME c_api_test COMMAND c_api_test)
set_tests_properties(c_api_test PROPERTIES TIMEOUT 30)
