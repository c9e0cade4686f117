// SPDX-License-Identifier: MIT
// For now every receiver, given a discovery or not, speaks to the process's
// one discovery service through its functions (discovery/service.h,
// peer_table.h); these three calls are where a receiver will use the
// discovery it was given instead.
#include "recv/recv_neighbours.h"

#include "discovery/peer_table.h"
#include "discovery/service.h"

namespace zarn {

void neighbours::start() { peers_start(0); }

void neighbours::advertise(int port) { set_advertised_port(port); }

bool neighbours::name_of(const char *ip, char *out, std::size_t cap) { return peer_name_by_ip(ip, out, cap); }

}  // namespace zarn
