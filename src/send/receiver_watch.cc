// SPDX-License-Identifier: MIT
#include "send/receiver_watch.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

// Compares each kernel snapshot with the last one, so a first look can judge only by the bound.
bool receiver_watch::look(int sock) {
  if (taken_) return true;
  tcp_info info{};
  socklen_t len = sizeof info;
  // A kernel with a shorter tcp_info leaves tcpi_snd_wnd unfilled, hence the length check.
  if (getsockopt(sock, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
      len < offsetof(tcp_info, tcpi_snd_wnd) + sizeof info.tcpi_snd_wnd)
    return false;  // nothing to judge by
  const uint64_t acked = info.tcpi_bytes_acked;
  const uint64_t edge = acked + info.tcpi_snd_wnd;
  const auto now = std::chrono::steady_clock::now();
  if (edge > header_ + zarn::kUnreadBound) taken_ = true;
  if (seen_ && edge > edge_ && acked == acked_ &&
      now - edge_since_ >= std::chrono::milliseconds(zarn::kSettledMs))
    taken_ = true;
  // Comes after the test above, which needs the old edge's time; an unmoved edge keeps its time.
  if (!seen_ || edge != edge_) edge_since_ = now;
  seen_ = true;
  acked_ = acked;
  edge_ = edge;
  return taken_;
}
