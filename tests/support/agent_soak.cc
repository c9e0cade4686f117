// SPDX-License-Identifier: MIT
// Agent commands for the soak and stress tests (see agent.h).
//
//   peer_table   -> the peer table of the library's discovery instance as one
//                   consistent snapshot, taken under the discovery lock: "COUNT IP IP ..." with the address of
//                   every slot in use, in slot order; "error: ..." when a slot
//                   holds an unterminated or empty text or a port of 0 or less
#include <cstring>
#include <string>

#include "discovery/discovery.h"
#include "support/agent.h"

namespace {

bool terminated(const char *text, std::size_t size) { return std::memchr(text, '\0', size) != nullptr; }

std::string peer_table() {
  std::string ips;
  int count = 0;
  peer_entry peers[MAX_PEERS];
  zarn::default_discovery().snapshot(peers);
  for (int i = 0; i < MAX_PEERS; ++i) {
    const peer_entry &p = peers[i];
    if (!p.in_use) continue;
    if (!terminated(p.name, sizeof p.name) || !terminated(p.ip, sizeof p.ip) || !terminated(p.os, sizeof p.os))
      return "error: slot " + std::to_string(i) + " holds an unterminated text";
    if (p.name[0] == '\0' || p.ip[0] == '\0' || p.os[0] == '\0' || p.port <= 0)
      return "error: slot " + std::to_string(i) + " holds an empty field or port " + std::to_string(p.port);
    ++count;
    ips += " ";
    ips += p.ip;
  }
  return std::to_string(count) + ips;
}

agent::registrar reg_peer_table("peer_table", "", [](const agent::args &) { return peer_table(); }, 0);

}  // namespace
