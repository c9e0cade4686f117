// SPDX-License-Identifier: MIT
// One transfer connection as both ends read and write it: a TCP socket,
// plain or carrying TLS, owned together (the SSL object goes first, then the
// descriptor), so that the code of the stream is the same for both kinds.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/fd.h"
#include "core/net.h"
#include "secure/tls.h"

// Puts `ssl` on `fd` through a socket layer of our own, which reads with
// recv() and writes with send(MSG_NOSIGNAL): a peer that went away makes a
// write fail with EPIPE, never raise SIGPIPE (as send_all promises). Use it
// instead of SSL_set_fd. The `prefix_len` (at most kMaxPrefix) bytes of
// `prefix` are bytes already taken from the socket: TLS reads them first.
// False when no memory was left.
namespace zarn {
inline constexpr std::size_t kMaxPrefix = 8;
// What stream_conn::read_ahead keeps at most: one TLS record's data.
inline constexpr std::size_t kReadAheadBytes = 16 * 1024;
}
bool attach_socket(SSL *ssl, int fd, const uint8_t *prefix = nullptr, std::size_t prefix_len = 0);

class stream_conn {
 public:
  stream_conn() = default;
  // `tls`, when given, is already attached to `fd` (attach_socket).
  explicit stream_conn(unique_fd fd, unique_ssl tls = nullptr) : fd_(std::move(fd)), tls_(std::move(tls)) {}

  int fd() const { return fd_.get(); }
  SSL *tls() const { return tls_.get(); }
  bool secure() const { return tls_ != nullptr; }
  explicit operator bool() const { return static_cast<bool>(fd_); }
  // Carries the stream inside `tls` from now on (attached to fd()).
  void add_tls(unique_ssl tls) { tls_ = std::move(tls); }
  // Give up ownership (a slot keeps them as plain values).
  int release_fd() { return fd_.release(); }
  SSL *release_tls() { return tls_.release(); }
  // Closes both.
  void reset() {
    tls_.reset();
    fd_.reset();
    ahead_at_ = ahead_end_ = 0;
  }

  // From now on a small receive inside TLS takes what one TLS read gives
  // (up to kReadAheadBytes) and keeps the rest for the next ones, so that
  // the small fields of a stream (a header's length, name and size, a
  // checksum) cost one TLS read for many of them instead of one each. Only
  // for a connection whose every byte this object's owner reads: bytes
  // kept here are no longer in the socket or the TLS buffer, and whoever
  // waits for input must ask buffered() first. False when no memory was
  // left (nothing changes then).
  bool read_ahead();
  // Bytes read ahead and not yet received.
  std::size_t buffered() const { return ahead_end_ - ahead_at_; }

  // One receive of up to `n` bytes with recv()'s results: the count, 0 when
  // the peer ended the stream, or -1 with errno; EAGAIN when the socket's
  // receive time-out ran out (or a non-blocking socket has nothing), EPROTO
  // when TLS failed. Inside TLS it goes on taking what is already at hand
  // (decrypted or buffered records, bytes the socket holds) up to `n`, so
  // that pieces come as large as on a plain connection.
  ssize_t receive(void *buf, std::size_t n);
  // One send with send()'s results (no SIGPIPE); inside TLS all of `n`
  // bytes or -1 (EAGAIN when the send time-out ran out: repeat the same call
  // to go on, as TLS requires).
  ssize_t send_some(const void *buf, std::size_t n);

  // recv_all, send_all and their watched forms (core/net.h) over this
  // connection.
  bool recv_all(void *buf, std::size_t n) { return recv_all_watched(buf, n, nullptr); }
  bool send_all(const void *buf, std::size_t n) { return send_all_watched(buf, n, nullptr); }
  bool recv_all_watched(void *buf, std::size_t n, stall_check keep_waiting);
  bool send_all_watched(const void *buf, std::size_t n, stall_check keep_waiting);

  // set_receive_timeout (core/net.h) of fd(), skipped when this object set
  // the same time-out last (a session sets it for every file). A time-out
  // set on fd() by other means is not known here.
  bool set_receive_timeout(int ms) {
    if (ms == receive_timeout_ms_) return true;
    const bool ok = ::set_receive_timeout(fd(), ms);
    receive_timeout_ms_ = ok ? ms : -1;
    return ok;
  }

 private:
  unique_fd fd_;    // destroyed last
  unique_ssl tls_;  // null for a plain connection
  int receive_timeout_ms_ = -1;  // what set_receive_timeout set last
  std::unique_ptr<uint8_t[]> ahead_;  // read_ahead(): kReadAheadBytes, bytes [ahead_at_, ahead_end_) unread
  std::size_t ahead_at_ = 0;
  std::size_t ahead_end_ = 0;
};
