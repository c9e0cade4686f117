// SPDX-License-Identifier: MIT
// Agent commands for peer discovery (see agent.h).
//
//   peers_start PORT     -> zarn_peers_start's result
//   peers_stop           -> "ok"
//   peer_count           -> zarn_peer_count()
//   peer INDEX FIELD     -> zarn_peer_field(INDEX, FIELD)
//   peers                -> every live peer as "ip/port/name", blank-separated
//   wait_peer_count N MS -> polls up to MS ms until the count is N; answers
//                           "COUNT ELAPSED_MS" (COUNT differs from N on timeout)
//   recv_port PORT       -> advertises PORT, as a receiver's start does (0: off,
//                           as its stop does); "ok"
//   advertise 0|1        -> advertising off, or on again with the last port
//                           (19876 when none); "ok"
//   running              -> the service's running flag
//   local_ip, device_name -> the identity texts
#include <chrono>
#include <thread>

#include "core/identity.h"
#include "discovery/discovery.h"
#include "proto/stream.h"
#include "support/agent.h"
#include "zarn.h"

namespace {

using agent::args;

std::string list_peers() {
  std::string out;
  const int n = zarn_peer_count();
  for (int i = 0; i < n; ++i) {
    std::string ip = zarn_peer_field(i, "ip");
    std::string port = zarn_peer_field(i, "port");
    std::string name = zarn_peer_field(i, "name");
    if (ip.empty()) break;  // the table shrank while we walked it
    out += (out.empty() ? "" : " ") + ip + "/" + port + "/" + name;
  }
  return out;
}

std::string wait_peer_count(const args &a) {
  const int want = agent::to_int(a[0]);
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::milliseconds(agent::to_int(a[1]));
  int count = zarn_peer_count();
  while (count != want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    count = zarn_peer_count();
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return std::to_string(count) + " " + std::to_string(elapsed);
}

agent::registrar reg_start("peers_start", "PORT",
                           [](const args &a) { return std::to_string(zarn_peers_start(agent::to_int(a[0]))); }, 1);
agent::registrar reg_stop("peers_stop", "", [](const args &) -> std::string {
  zarn_peers_stop();
  return "ok";
}, 0);
agent::registrar reg_count("peer_count", "", [](const args &) { return std::to_string(zarn_peer_count()); }, 0);
agent::registrar reg_peer("peer", "INDEX FIELD", [](const args &a) {
  return agent::one_line(zarn_peer_field(agent::to_int(a[0]), a[1].c_str()));
}, 2);
agent::registrar reg_peers("peers", "", [](const args &) { return list_peers(); }, 0);
agent::registrar reg_wait("wait_peer_count", "N MS", wait_peer_count, 2);
agent::registrar reg_advertise("advertise", "0|1", [](const args &a) -> std::string {
  zarn::Discovery &discovery = zarn::default_discovery();
  const int last = discovery.advertised_port();
  discovery.set_advertised_port(agent::to_int(a[0]) != 0 ? (last > 0 ? last : DEFAULT_PORT) : 0);
  return "ok";
}, 1);
agent::registrar reg_recv_port("recv_port", "PORT", [](const args &a) -> std::string {
  zarn::default_discovery().set_advertised_port(agent::to_int(a[0]));
  return "ok";
}, 1);
agent::registrar reg_running("running", "", [](const args &) {
  return std::to_string(zarn::default_discovery().running() ? 1 : 0);
}, 0);
agent::registrar reg_local_ip("local_ip", "", [](const args &) {
  char ip[zarn::kLocalIpSize];
  copy_local_ip(ip);
  return std::string(ip);
}, 0);
agent::registrar reg_device_name("device_name", "", [](const args &) {
  char name[zarn::kDeviceNameSize];
  copy_device_name(name);
  return agent::one_line(name);
}, 0);

}  // namespace
