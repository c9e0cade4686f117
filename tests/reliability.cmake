# SPDX-License-Identifier: MIT
# Reliability: fault injection, vanished peers, soak and stress. Each helper
# area keeps its entries in a block of its own below.

# ---- Soak and stress --------------------------------------------------------
# Long runs at a size that fits CI; the environment selects larger ones
# (docs/reliability.md, "Soak and stress").
add_library(zarn_soak_support STATIC support/soak_util.cc)
target_include_directories(zarn_soak_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(zarn_soak_support PUBLIC zarn_internal)

# Commands of the soak tests (a snapshot of the peer table) in the agent.
target_sources(zarn_test_agent PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support/agent_soak.cc)

zarn_add_test(soak_transfers_test
  SOURCES soak_transfers_test.cc
  LIBS zarn_soak_support zarn_netlab zarn_proto PkgConfig::XXHASH
  NETNS
  TIMEOUT 600)
zarn_use_agent(soak_transfers_test)

zarn_add_test(soak_threads_test
  SOURCES soak_threads_test.cc
  LIBS zarn_soak_support zarn_recv zarn_send zarn_proto PkgConfig::XXHASH
  NETNS
  TIMEOUT 600)

zarn_add_test(soak_discovery_flood_test
  SOURCES soak_discovery_flood_test.cc
  LIBS zarn_soak_support zarn_netlab
  NETNS
  TIMEOUT 300)
zarn_use_agent(soak_discovery_flood_test)
# ---- end of soak and stress -------------------------------------------------

# ---- Failure paths and vanished peers ---------------------------------------
# zarn_fault_test(NAME ...): zarn_add_test whose executable routes malloc,
# pthread_create, socket, listen, send, accept, accept4 and poll, as called from its own objects and
# the library's archives, through the switches of support/fault.h. Only test
# executables are linked this way; the shared library is not.
function(zarn_fault_test name)
  cmake_parse_arguments(F "NETNS" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  set(netns)
  if(F_NETNS)
    set(netns NETNS)
  endif()
  zarn_add_test(${name} SOURCES ${F_SOURCES} support/fault.cc LIBS ${F_LIBS} ${netns} TIMEOUT ${F_TIMEOUT})
  target_link_options(${name} PRIVATE
    "LINKER:--wrap=malloc,--wrap=pthread_create,--wrap=socket,--wrap=listen,--wrap=send"
    "LINKER:--wrap=accept,--wrap=accept4,--wrap=poll")
endfunction()

zarn_fault_test(fault_send_test SOURCES fault_send_test.cc
  LIBS zarn_send_harness zarn_stream_peer TIMEOUT 120)
zarn_fault_test(fault_recv_test SOURCES fault_recv_test.cc
  LIBS zarn_recv_harness zarn_send_harness NETNS TIMEOUT 120)
zarn_fault_test(fault_discovery_test SOURCES fault_discovery_test.cc
  LIBS zarn_discovery zarn_recv_harness zarn_send_harness zarn_netlab NETNS TIMEOUT 120)
# The accept thread when accept runs out of descriptors and when its wait fails.
zarn_fault_test(fault_intake_test SOURCES fault_intake_test.cc
  LIBS zarn_recv_harness NETNS TIMEOUT 60)
# A full file system: a small tmpfs in a mount namespace of the test's own.
zarn_add_test(fault_disk_test SOURCES fault_disk_test.cc
  LIBS zarn_recv_harness zarn_send_harness zarn_session_peer NETNS TIMEOUT 60)

# The sender's record and limits in the agent, for the tests below.
target_sources(zarn_test_agent PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support/agent_send.cc)
target_link_libraries(zarn_test_agent PRIVATE zarn_send)

# A connect to an address that swallows every packet is given up in time.
zarn_add_test(send_hosts_test SOURCES send_hosts_test.cc LIBS zarn_netlab NETNS TIMEOUT 60)
zarn_use_agent(send_hosts_test)

# Receivers whose machine vanishes mid-transfer, between simulated hosts, one
# entry per scenario so that ctest runs them side by side. By default with
# short limits (seconds each); the same executables with the real limits take
# minutes and carry the label "full", which scripts/test.sh runs only with
# ZARN_TEST_FULL=1 (as CI does).
foreach(scenario in_flight waiting_dead waiting_alive)
  zarn_add_test(vanish_${scenario}_test SOURCES vanish_test.cc
    LIBS zarn_netlab NETNS TIMEOUT 90)
  target_compile_definitions(vanish_${scenario}_test PRIVATE VANISH_SCENARIO_${scenario})
  zarn_use_agent(vanish_${scenario}_test)
  add_test(NAME vanish_${scenario}_full_test
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/run_in_netns.sh $<TARGET_FILE:vanish_${scenario}_test>)
  set_tests_properties(vanish_${scenario}_full_test PROPERTIES
    TIMEOUT 420 LABELS full ENVIRONMENT ZARN_VANISH_FULL=1)
endforeach()
# ---- end of failure paths and vanished peers --------------------------------
