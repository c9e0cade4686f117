# SPDX-License-Identifier: MIT
# Sending: the send API and state, the send worker, target parsing and the
# progress line.

# A raw receiving peer for wire tests, reusable by other areas.
add_library(zarn_stream_peer STATIC support/stream_peer.cc)
target_include_directories(zarn_stream_peer PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(zarn_stream_peer PUBLIC Threads::Threads zarn_build_flags)

add_library(zarn_send_harness STATIC support/send_harness.cc)
target_link_libraries(zarn_send_harness PUBLIC zarn_test_support)

zarn_add_test(send_target_test SOURCES send_target_test.cc LIBS zarn_send TIMEOUT 30)
zarn_add_test(progress_test SOURCES progress_test.cc LIBS zarn_send TIMEOUT 30)
zarn_add_test(send_wire_test SOURCES send_wire_test.cc
  LIBS zarn_send_harness zarn_stream_peer PkgConfig::XXHASH TIMEOUT 240)
# Resolves names and uses the default port: own namespace, loopback alone.
zarn_add_test(send_failure_test SOURCES send_failure_test.cc
  LIBS zarn_send_harness zarn_stream_peer PkgConfig::XXHASH NETNS TIMEOUT 180)
zarn_add_test(send_api_test SOURCES send_api_test.cc
  LIBS zarn_send_harness zarn_stream_peer NETNS TIMEOUT 180)
zarn_add_test(send_concurrency_test SOURCES send_concurrency_test.cc
  LIBS zarn_send_harness zarn_stream_peer TIMEOUT 240)
# Several senders sending at once in one process, each to its own peer.
zarn_add_test(send_senders_test SOURCES send_senders_test.cc
  LIBS zarn_send_harness zarn_stream_peer NETNS TIMEOUT 120)
# The send record, the start's port check and the quiet switch.
zarn_add_test(send_record_test SOURCES send_record_test.cc
  LIBS zarn_send_harness zarn_stream_peer NETNS TIMEOUT 120)
# The send record from a host written in C, through the public header alone.
add_executable(c_send_api_test c_send_api_test.c)
set_target_properties(c_send_api_test PROPERTIES LINKER_LANGUAGE C)
target_link_libraries(c_send_api_test PRIVATE zarn)
add_test(NAME c_send_api_test COMMAND c_send_api_test)
set_tests_properties(c_send_api_test PROPERTIES TIMEOUT 30)
# Several sends at once by id, and the C interface's sends by id with the
# library's receiver (which starts discovery).
zarn_add_test(send_transfers_test SOURCES send_transfers_test.cc
  LIBS zarn_send_harness zarn_stream_peer zarn_recv_harness NETNS TIMEOUT 120)
# Batches inside TLS against a receiver written in the test: a session,
# its bounds and endings, and the one-connection-per-file fallback. Its own
# namespace: one case drops the receiver's packets there (nft).
zarn_add_test(send_batch_test SOURCES send_batch_test.cc
  LIBS zarn_send zarn_secure zarn_tls_peer PkgConfig::XXHASH NETNS TIMEOUT 180)
