# SPDX-License-Identifier: MIT
# Tests of the zarn program, its text helpers and the installed package.
if(NOT TARGET zarn_cli)
  return()
endif()

zarn_add_test(tools_text_test SOURCES tools_text_test.cc LIBS zarn_cli_support TIMEOUT 30)
zarn_add_test(tools_trust_test SOURCES tools_trust_test.cc LIBS zarn_cli_trust TIMEOUT 30)
zarn_add_test(tools_offers_test SOURCES tools_offers_test.cc LIBS zarn_cli_offers TIMEOUT 30)
# Starts the receiver, which starts discovery: a private network namespace.
zarn_add_test(tools_pending_test SOURCES tools_pending_test.cc LIBS zarn_cli_offers zarn_recv_harness NETNS TIMEOUT 30)
zarn_add_test(tools_refused_test SOURCES tools_refused_test.cc LIBS zarn_cli_offers zarn_recv_harness NETNS TIMEOUT 30)

# Preloaded into the program to make the receiver's wait fail for good; a
# plain object without sanitizers, since it is loaded before their runtimes.
add_library(zarn_poll_fault MODULE support/poll_fault_preload.c)
target_link_libraries(zarn_poll_fault PRIVATE zarn_warnings ${CMAKE_DL_LIBS})

# What the tests that run the program share: a child process with its
# output, the raw stream peer, the --json line reader.
add_library(zarn_cli_process STATIC support/tools_process.cc support/stream_sender.cc support/json_lines.cc)
target_link_libraries(zarn_cli_process PUBLIC zarn_test_support)

# The program driven as a user would, by concern: offers and outcomes,
# questions, stopping, unpacking, sending, folders, usage, batches, recorded
# keys. Each starts `zarn recv` or `zarn send`, which start discovery: a
# private network namespace.
foreach(test tools_recv_offers_test tools_recv_prompt_test tools_recv_stop_test tools_extract_test
    tools_send_test tools_folder_test tools_usage_test tools_session_test tools_known_key_test)
  zarn_add_test(${test} SOURCES ${test}.cc LIBS zarn_cli_process PkgConfig::XXHASH NETNS TIMEOUT 120)
  target_compile_definitions(${test} PRIVATE ZARN_CLI_PATH="$<TARGET_FILE:zarn_cli>"
    $<$<BOOL:${ZARN_CLI_FOLDERS}>:ZARN_CLI_FOLDERS>)
  add_dependencies(${test} zarn_cli)
endforeach()
# The receiver's wait made to fail for good, by a preloaded poll().
target_compile_definitions(tools_recv_stop_test PRIVATE ZARN_POLL_FAULT_PATH="$<TARGET_FILE:zarn_poll_fault>")
add_dependencies(tools_recv_stop_test zarn_poll_fault)

# The --json event streams, parsed; standard input, texts, the phases of a
# send in a log, and the receiver's checks of its folder.
foreach(test tools_json_test tools_input_test tools_reason_test)
  zarn_add_test(${test} SOURCES ${test}.cc LIBS zarn_cli_process PkgConfig::XXHASH NETNS TIMEOUT 120)
  target_compile_definitions(${test} PRIVATE ZARN_CLI_PATH="$<TARGET_FILE:zarn_cli>")
  add_dependencies(${test} zarn_cli)
endforeach()

# Simulated hosts built by the test itself (needs root; skipped otherwise).
if(TARGET zarn_netlab)
  zarn_add_test(tools_hosts_test SOURCES tools_hosts_test.cc LIBS zarn_cli_process zarn_netlab NETNS TIMEOUT 120)
  target_compile_definitions(tools_hosts_test PRIVATE ZARN_CLI_PATH="$<TARGET_FILE:zarn_cli>")
  add_dependencies(tools_hosts_test zarn_cli)
endif()

# Two and three simulated hosts (network namespaces joined by a bridge in a
# namespace of its own). Needs root; skipped otherwise.
add_test(NAME tools_e2e COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tools_e2e.sh $<TARGET_FILE:zarn_cli>)
set_tests_properties(tools_e2e PROPERTIES TIMEOUT 180 SKIP_RETURN_CODE 77 LABELS netns)

# Installs the build into a temporary prefix and builds a C host against it
# through pkg-config and through find_package(zarn).
add_test(NAME tools_install COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tools_install.sh
  ${PROJECT_BINARY_DIR} ${ZARN_SANITIZE} ${CMAKE_C_COMPILER} ${CMAKE_COMMAND} ${PROJECT_VERSION})
set_tests_properties(tools_install PROPERTIES TIMEOUT 180)

# What keeps `zarn recv` going: an output nobody reads, slow and hostile
# archives, offers above its limits. Starts `zarn recv`: a namespace.
zarn_add_test(tools_guard_test SOURCES tools_guard_test.cc
  LIBS zarn_cli_process PkgConfig::XXHASH zarn_cli_support NETNS TIMEOUT 180)
target_compile_definitions(tools_guard_test PRIVATE ZARN_CLI_PATH="$<TARGET_FILE:zarn_cli>"
  $<$<BOOL:${ZARN_CLI_FOLDERS}>:ZARN_CLI_FOLDERS>)
add_dependencies(tools_guard_test zarn_cli)
# Each install component alone, the manual pages rendered with man -l, the
# shell completions loaded.
add_test(NAME tools_packaging COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tools_packaging.sh
  ${PROJECT_BINARY_DIR} ${CMAKE_COMMAND})
set_tests_properties(tools_packaging PROPERTIES TIMEOUT 120)
# Both install from the one build tree, which writes the unit for the prefix
# it installs into: never at the same time.
set_tests_properties(tools_install tools_packaging PROPERTIES RESOURCE_LOCK zarn_build_install)
