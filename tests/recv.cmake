# SPDX-License-Identifier: MIT
# Receiving: header intake, the pending queue, the receive worker, the
# service's start and stop, and whole transfers (one namespace and two
# simulated hosts). Every test that starts the receiver also starts discovery,
# so it runs in a private network namespace.
add_library(zarn_recv_harness STATIC support/recv_harness.cc support/stream_sender.cc)
target_include_directories(zarn_recv_harness PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(zarn_recv_harness PUBLIC zarn_internal PkgConfig::XXHASH)

zarn_add_test(recv_intake_test SOURCES recv_intake_test.cc LIBS zarn_recv_harness NETNS TIMEOUT 60)
zarn_add_test(recv_queue_test SOURCES recv_queue_test.cc LIBS zarn_recv_harness NETNS TIMEOUT 60)
zarn_add_test(recv_worker_test SOURCES recv_worker_test.cc LIBS zarn_recv_harness NETNS TIMEOUT 90)
zarn_add_test(recv_records_test SOURCES recv_records_test.cc LIBS zarn_recv_harness NETNS TIMEOUT 90)
# A receiving process that exits, or is killed, mid-transfer (a forked child).
zarn_add_test(recv_exit_test SOURCES recv_exit_test.cc LIBS zarn_recv_harness NETNS TIMEOUT 60)
# The worker's data loop alone, over a socket pair: no receiver, no discovery.
zarn_add_test(recv_pieces_test SOURCES recv_pieces_test.cc LIBS zarn_recv_harness TIMEOUT 60)
# The host's blocking wait for changes.
zarn_add_test(recv_wait_test SOURCES recv_wait_test.cc LIBS zarn_recv_harness NETNS TIMEOUT 60)
# Group commit: rounds, their order, a receiver killed within one (forked
# children), failed flushes.
zarn_add_test(recv_commit_test SOURCES recv_commit_test.cc LIBS zarn_recv_harness NETNS TIMEOUT 90)
zarn_add_test(recv_commit_crash_test SOURCES recv_commit_crash_test.cc LIBS zarn_recv_harness zarn_session_peer NETNS TIMEOUT 90)
# Sessions against a sending end of the test's own (TLS through OpenSSL).
add_library(zarn_session_peer STATIC support/session_peer.cc)
target_include_directories(zarn_session_peer PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(zarn_session_peer PUBLIC zarn_internal zarn_tls_peer zarn_recv_harness)
zarn_add_test(recv_session_test SOURCES recv_session_test.cc LIBS zarn_recv_harness zarn_session_peer zarn_send
  NETNS TIMEOUT 120)
zarn_add_test(recv_service_test SOURCES recv_service_test.cc LIBS zarn_recv_harness NETNS TIMEOUT 90)
zarn_add_test(recv_e2e_test SOURCES recv_e2e_test.cc LIBS zarn_recv_harness zarn_send NETNS TIMEOUT 240)

# Two simulated hosts, driven through the agent and its transfer commands.
target_sources(zarn_test_agent PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support/agent_transfer.cc)
target_link_libraries(zarn_test_agent PRIVATE zarn_send zarn_recv)
zarn_add_test(recv_hosts_test SOURCES recv_hosts_test.cc LIBS zarn_netlab NETNS TIMEOUT 180)
zarn_use_agent(recv_hosts_test)

# A host written in plain C following offers by id, linked against the shared
# library as any host is. It starts the receiver, so it runs in a namespace.
add_executable(c_ids_test c_ids_test.c)
set_target_properties(c_ids_test PROPERTIES LINKER_LANGUAGE C)
target_link_libraries(c_ids_test PRIVATE zarn)
add_test(NAME c_ids_test COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/run_in_netns.sh $<TARGET_FILE:c_ids_test>)
set_tests_properties(c_ids_test PROPERTIES TIMEOUT 60)
# A crowd of silent and trickling connections from one simulated host against
# offers from another; the receiver runs in the test process.
zarn_add_test(recv_crowd_test SOURCES recv_crowd_test.cc LIBS zarn_recv_harness zarn_netlab NETNS TIMEOUT 120)
