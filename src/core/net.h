// Socket routines shared by both ends of a transfer.
#pragma once

#include <cstddef>

namespace zarn {
inline constexpr int kSocketBufferBytes = 2 * 1024 * 1024;
}

// Sets TCP_NODELAY, then 2 MiB send and receive buffers on a connected TCP
// socket. Failures are ignored: the connection works with what was granted.
void tune_socket(int fd);

// Receives exactly n bytes (n >= 1). False when the peer closes first or a
// call fails; a call interrupted by a signal is retried. Bytes received before
// a failure stay in buf. Prints nothing and leaves the last error alone.
bool recv_all(int fd, void *buf, std::size_t n);

// Sends exactly n bytes (n >= 1), with the same rules as recv_all.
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
