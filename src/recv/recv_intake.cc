#include "recv/recv_intake.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/fd.h"
#include "proto/stream.h"
#include "recv/cut_text.h"
#include "recv/recv_limits.h"

namespace {

using steady = std::chrono::steady_clock;

// Receives exactly n bytes before `deadline`. The receive time-out is set
// afresh to what is left before every call, so a peer that trickles its
// header byte by byte is bounded as firmly as one that sends nothing.
bool recv_before(int fd, uint8_t *buf, std::size_t n, steady::time_point deadline) {
  while (n > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
    if (left <= 0) return false;
    zarn::set_socket_timeouts(fd, static_cast<int>(std::max<long long>(left, 1)));
    const ssize_t got = recv(fd, buf, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buf += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

bool read_offer(int fd, recv_offer *offer) {
  const auto deadline = steady::now() + std::chrono::milliseconds(zarn::header_timeout_ms());

  uint8_t length_field[zarn::kNameLengthBytes];
  if (!recv_before(fd, length_field, sizeof length_field, deadline)) return false;
  const uint32_t length = zarn::get_le32(length_field);
  if (!zarn::valid_name_length(length)) return false;

  std::unique_ptr<char, free_deleter> name(static_cast<char *>(std::malloc(length + 1)));
  if (!name) return false;
  if (!recv_before(fd, reinterpret_cast<uint8_t *>(name.get()), length, deadline)) return false;
  name.get()[length] = '\0';  // the name ends at its first zero byte, if any
  const char *base = zarn::base_name(name.get());
  if (*base == '\0') return false;  // empty, or ends in a separator

  uint8_t size_field[zarn::kSizeBytes];
  if (!recv_before(fd, size_field, sizeof size_field, deadline)) return false;

  format_cut(offer->name, sizeof offer->name, "%s", base);
  offer->size = zarn::get_le64(size_field);
  return true;
}
