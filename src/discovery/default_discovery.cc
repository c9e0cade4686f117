// SPDX-License-Identifier: MIT
// The library's one discovery instance, and the calls of the receiver that
// act on it.
#include "discovery/discovery.h"
#include "discovery/peer_table.h"
#include "discovery/service.h"

namespace zarn {

Discovery &default_discovery() {
  // Leaked on purpose: destroying it at exit would race a thread still
  // running, as a host that never stops discovery leaves it.
  static Discovery *const instance = new Discovery();
  return *instance;
}

}  // namespace zarn

// Used by the receiver's start and stop.
void set_advertised_port(int port) { zarn::default_discovery().set_advertised_port(port); }

// Used by the receiver's start.
int peers_start(int port) { return zarn::default_discovery().start(port); }

// Used by the receiver for the name of an offer's sender.
bool peer_name_by_ip(const char *ip, char *out, std::size_t cap) {
  return zarn::default_discovery().name_by_ip(ip, out, cap);
}
