#include "core/net.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace {

// One call moves at most INT_MAX bytes; larger requests take several calls.
constexpr std::size_t kMaxPerCall = INT_MAX;

// Runs `io` until n bytes have moved. A call interrupted by a signal is
// retried: a host's unrelated signal must not break a transfer. A call that
// ran into the socket's time-out is retried while `keep_waiting` says so.
template <typename Buf, typename Io>
bool transfer_all(Buf *buf, std::size_t n, Io io, int fd = -1, stall_check keep_waiting = nullptr) {
  while (n > 0) {
    ssize_t got = io(buf, std::min(n, kMaxPerCall));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && keep_waiting != nullptr && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (keep_waiting(fd)) continue;
      errno = ETIMEDOUT;
      return false;
    }
    if (got <= 0) return false;
    buf += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

void tune_socket(int fd) {
  int one = 1;
  int buffer = zarn::kSocketBufferBytes;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
}

bool recv_all(int fd, void *buf, std::size_t n) {
  return transfer_all(static_cast<char *>(buf), n,
                      [fd](char *p, std::size_t len) { return recv(fd, p, len, 0); });
}

bool send_all(int fd, const void *data, std::size_t n) {
  return transfer_all(static_cast<const char *>(data), n,
                      [fd](const char *p, std::size_t len) { return send(fd, p, len, 0); });
}

bool recv_all_watched(int fd, void *buf, std::size_t n, stall_check keep_waiting) {
  return transfer_all(
      static_cast<char *>(buf), n, [fd](char *p, std::size_t len) { return recv(fd, p, len, 0); }, fd,
      keep_waiting);
}

bool send_all_watched(int fd, const void *data, std::size_t n, stall_check keep_waiting) {
  return transfer_all(
      static_cast<const char *>(data), n,
      [fd](const char *p, std::size_t len) { return send(fd, p, len, 0); }, fd, keep_waiting);
}
