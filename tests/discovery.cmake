# SPDX-License-Identifier: MIT
# Peer discovery: datagrams, peer table, the service in one private namespace,
# and the service on simulated hosts (netlab).

# ---- Shared by multi-host tests of every area -------------------------------
# zarn_netlab: simulated hosts (support/netlab.h) and raw UDP helpers
# (support/udp_util.h).
add_library(zarn_netlab STATIC support/netlab.cc support/udp_util.cc)
target_include_directories(zarn_netlab PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(zarn_netlab PUBLIC zarn_internal Threads::Threads)

# zarn_test_agent: the host agent run inside each simulated host
# (support/agent.h). Other areas add their commands from their own fragment,
# without editing this one:
#   target_sources(zarn_test_agent PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support/agent_transfer.cc)
#   target_link_libraries(zarn_test_agent PRIVATE zarn_send zarn_recv)
add_executable(zarn_test_agent support/agent_main.cc support/agent_discovery.cc)
target_include_directories(zarn_test_agent PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(zarn_test_agent PRIVATE zarn_internal)

# zarn_use_agent(TARGET): TARGET finds the agent at ZARN_TEST_AGENT_PATH and is
# built after it.
function(zarn_use_agent target)
  target_compile_definitions(${target} PRIVATE ZARN_TEST_AGENT_PATH="$<TARGET_FILE:zarn_test_agent>")
  add_dependencies(${target} zarn_test_agent)
endfunction()

# ---- Discovery tests --------------------------------------------------------
zarn_add_test(discovery_datagram_test
  SOURCES discovery_datagram_test.cc
  LIBS zarn_discovery
  TIMEOUT 30)

zarn_add_test(discovery_table_test
  SOURCES discovery_table_test.cc
  LIBS zarn_discovery
  TIMEOUT 30)

zarn_add_test(discovery_service_test
  SOURCES discovery_service_test.cc
  LIBS zarn_discovery zarn_netlab
  NETNS
  TIMEOUT 90)

zarn_add_test(discovery_threads_test
  SOURCES discovery_threads_test.cc
  LIBS zarn_discovery zarn_netlab
  NETNS
  TIMEOUT 90)

zarn_add_test(discovery_netlab_test
  SOURCES discovery_netlab_test.cc
  LIBS zarn_netlab
  NETNS
  TIMEOUT 60)
zarn_use_agent(discovery_netlab_test)

# Multi-host scenarios in separate binaries so that ctest -j runs them side by
# side; each builds its own lab.
foreach(scenario hosts scale loss receivers)
  zarn_add_test(discovery_${scenario}_test
    SOURCES discovery_${scenario}_test.cc
    LIBS zarn_discovery zarn_netlab
    NETNS
    TIMEOUT 120)
  zarn_use_agent(discovery_${scenario}_test)
endforeach()
