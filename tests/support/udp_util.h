// SPDX-License-Identifier: MIT
// Raw UDP helpers for tests: sockets bound to a chosen address, crafted
// datagrams out, datagrams in with their source and destination addresses.
//
// The source of a crafted datagram is the address its socket is bound to. In
// a private namespace (run_in_netns.sh) every 127.x.y.z is local, so binding
// 127.0.0.5 sends "from another machine on loopback"; in a lab, a socket made
// with netlab::lab::socket_in(i, ...) and bound to host i's address sends
// from that host.
#pragma once

#include <string>

#include "core/fd.h"

namespace udp {

// A UDP socket in the current network namespace, bound to ip:port (port 0
// picks one). Throws std::runtime_error on failure.
unique_fd bound_socket(const std::string &ip, int port, bool reuse_port = false);

// Binds an existing UDP socket (e.g. one from lab::socket_in) and enables
// SO_BROADCAST and IP_PKTINFO on it. Throws on failure.
void bind_socket(int fd, const std::string &ip, int port, bool reuse_port = false);

// Sends `payload` as one datagram to ip:port. True when the system took it.
bool send_to(int fd, const std::string &ip, int port, const std::string &payload);

struct datagram {
  std::string from_ip;
  int from_port = 0;
  std::string to_ip;  // destination address (255.255.255.255 for a broadcast)
  std::string payload;
};

// Waits up to timeout_ms for one datagram. False on timeout.
bool receive(int fd, datagram *out, int timeout_ms);

// The port a socket is bound to (0 when unknown).
int local_port(int fd);

}  // namespace udp
