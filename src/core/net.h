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
