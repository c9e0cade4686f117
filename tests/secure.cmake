# SPDX-License-Identifier: MIT
# Secure transfers: identity, TLS on both ends, the header stage under TLS
# (one host), and between simulated hosts with keys of their own.
add_library(zarn_tls_peer STATIC support/tls_peer.cc)
target_include_directories(zarn_tls_peer PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(zarn_tls_peer PUBLIC zarn_internal OpenSSL::SSL OpenSSL::Crypto)

zarn_add_test(secure_test SOURCES secure_test.cc
  LIBS zarn_recv_harness zarn_send zarn_secure zarn_tls_peer NETNS TIMEOUT 120)

target_sources(zarn_test_agent PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support/agent_secure.cc)
zarn_add_test(secure_hosts_test SOURCES secure_hosts_test.cc
  LIBS zarn_recv_harness zarn_secure zarn_tls_peer zarn_netlab NETNS TIMEOUT 120)
zarn_use_agent(secure_hosts_test)
