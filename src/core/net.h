// SPDX-License-Identifier: MIT
// Socket routines shared by every part of the library: opening the sockets,
// setting their options, and moving exact lengths over them.
//
// A routine that can fail in more than one call says which call failed and
// its errno (socket_error), and sets no error text: each caller words its own
// failure.
#pragma once

#include <netinet/in.h>

#include <cstddef>

#include "core/fd.h"

namespace zarn {
inline constexpr int kSocketBufferBytes = 2 * 1024 * 1024;
// The highest TCP or UDP port; a port is 1 to kMaxPort.
inline constexpr int kMaxPort = 65535;
constexpr bool valid_port(long port) { return port >= 1 && port <= kMaxPort; }
}

// The call that failed in opening or connecting a socket, and its errno.
enum class socket_call { none, socket, bind, listen, connect };

struct socket_error {
  socket_call call = socket_call::none;
  int error = 0;
};

// Sets SIGPIPE to be ignored process-wide, so that a write to a connection the
// peer has closed fails with EPIPE instead of ending the process. Called by
// the start functions on their way to opening sockets; never undone.
void ignore_sigpipe();

// A TCP socket listening on `port` of every local address (SO_REUSEADDR set,
// so that a restart finds the port free while old connections linger), with
// room for `backlog` connections. Empty on failure, `err` saying where.
unique_fd open_tcp_listener(int port, int backlog, socket_error *err);

// A UDP socket bound to `port` of every local address that may send to the
// broadcast address (SO_BROADCAST) and shares its port with other processes
// (SO_REUSEPORT). Empty on failure, `err` saying where (socket or bind).
unique_fd open_udp_socket(int port, socket_error *err);

// A TCP connection to `to`, made within `timeout_ms`, so that a target whose
// packets are dropped does not hold the caller for the kernel's two minutes
// of SYN retries. Blocking once connected. Empty on failure, `err` saying
// where (socket, or connect with ETIMEDOUT when the time ran out).
unique_fd connect_tcp(const sockaddr_in &to, int timeout_ms, socket_error *err);

// Sets (on) or clears O_NONBLOCK on any descriptor. False when its flags
// cannot be read or changed.
bool set_nonblocking(int fd, bool on);

// Sets TCP_NODELAY, then 2 MiB send and receive buffers on a connected TCP
// socket. Failures are ignored: the connection works with what was granted.
void tune_socket(int fd);

// Sets SO_RCVTIMEO and SO_SNDTIMEO of `fd` to `ms` milliseconds (0: none).
// False when either could not be set.
bool set_socket_timeouts(int fd, int ms);
// Sets SO_RCVTIMEO alone.
bool set_receive_timeout(int fd, int ms);

// Turns on keep-alive probes: the first after `idle_s` seconds without
// traffic, then every `interval_s`, the connection ending after `count`
// unanswered. False when any of the four options could not be set.
bool set_keepalive(int fd, int idle_s, int interval_s, int count);

// Makes close() abort the connection (a reset, nothing more retransmitted)
// instead of ending it in order.
bool set_abort_on_close(int fd);

// Receives exactly n bytes (n >= 1). False when the peer closes first or a
// call fails; a call interrupted by a signal is retried. Bytes received before
// a failure stay in buf. Prints nothing and leaves the last error alone.
bool recv_all(int fd, void *buf, std::size_t n);

// Sends exactly n bytes (n >= 1), with the same rules as recv_all. A peer
// that has gone away makes it fail with EPIPE, never raise SIGPIPE: the
// writes ask for no signal, so a host that put SIGPIPE back to its default
// after a start is not ended by one.
bool send_all(int fd, const void *data, std::size_t n);

// Decides, when a call on `fd` has waited out the socket's time-out without
// moving a byte, whether to wait again (true) or give up (false).
using stall_check = bool (*)(int fd);

// recv_all and send_all for a socket that has a receive or send time-out
// (SO_RCVTIMEO, SO_SNDTIMEO): each time a call times out with nothing moved,
// `keep_waiting(fd)` is asked; when it says no, the result is false with
// errno ETIMEDOUT. On a socket without a time-out they are recv_all and
// send_all.
bool recv_all_watched(int fd, void *buf, std::size_t n, stall_check keep_waiting);
bool send_all_watched(int fd, const void *data, std::size_t n, stall_check keep_waiting);
