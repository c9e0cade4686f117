// SPDX-License-Identifier: MIT
#include "recv/recv_neighbours.h"

#include "discovery/discovery.h"

namespace zarn {

// Forwards each call to the discovery it was given; with none, starting and advertising do nothing
// and a name lookup gives false and an empty text.
void neighbours::start() {
  if (discovery_ != nullptr) discovery_->start(0);
}

void neighbours::advertise(int port) {
  if (discovery_ != nullptr) discovery_->set_advertised_port(port);
}

bool neighbours::name_of(const char *ip, char *out, std::size_t cap) {
  if (discovery_ != nullptr) return discovery_->name_by_ip(ip, out, cap);
  if (cap > 0) out[0] = '\0';
  return false;
}

}  // namespace zarn
