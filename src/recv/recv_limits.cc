#include "recv/recv_limits.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>

namespace zarn {

namespace {
std::atomic<int> g_header_ms{kHeaderTimeoutMs};
std::atomic<int> g_stall_ms{kStallTimeoutMs};
std::atomic<uint64_t> g_stall_min_bytes{kStallMinBytes};

timeval to_timeval(int ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  return tv;
}
}  // namespace

int header_timeout_ms() { return g_header_ms.load(); }
int stall_timeout_ms() { return g_stall_ms.load(); }
uint64_t stall_min_bytes() { return g_stall_min_bytes.load(); }

void set_recv_timeouts_for_testing(int header_ms, int stall_ms) {
  g_header_ms.store(header_ms > 0 ? header_ms : kHeaderTimeoutMs);
  g_stall_ms.store(stall_ms > 0 ? stall_ms : kStallTimeoutMs);
}

void set_stall_min_bytes_for_testing(uint64_t bytes) { g_stall_min_bytes.store(bytes > 0 ? bytes : kStallMinBytes); }

void set_socket_timeouts(int fd, int ms) {
  const timeval tv = to_timeval(ms);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void set_receive_timeout(int fd, int ms) {
  const timeval tv = to_timeval(ms);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

}  // namespace zarn
