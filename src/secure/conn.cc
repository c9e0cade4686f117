// SPDX-License-Identifier: MIT
#include "secure/conn.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

namespace {

// What the socket layer of one connection holds: its descriptor and the
// bytes taken from it before TLS began.
struct socket_layer {
  // Borrowed: bio_destroy frees this struct but does not close the descriptor.
  int fd;
  uint8_t prefix[zarn::kMaxPrefix];
  std::size_t prefix_len;
  // Runs from 0 up to prefix_len; bio_read turns to the socket once the two are equal.
  std::size_t prefix_at;
};

socket_layer *layer_of(BIO *bio) { return static_cast<socket_layer *>(BIO_get_data(bio)); }
int socket_of(BIO *bio) { return layer_of(bio)->fd; }

// EINTR counts as a retry too, so an interrupted call ends up in tls_failure as EAGAIN, like a
// time-out.
bool retry_error(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// May take fewer than `n` bytes; the count goes back through `written` and the TLS library sends
// the rest with further calls.
int bio_write(BIO *bio, const char *data, std::size_t n, std::size_t *written) {
  BIO_clear_retry_flags(bio);
  const ssize_t put = send(socket_of(bio), data, n, MSG_NOSIGNAL);
  if (put >= 0) {
    *written = static_cast<std::size_t>(put);
    return 1;
  }
  // Without the retry mark the TLS library would take a mere time-out for a broken connection.
  if (retry_error(errno)) BIO_set_retry_write(bio);
  return 0;
}

int bio_read(BIO *bio, char *data, std::size_t n, std::size_t *got) {
  BIO_clear_retry_flags(bio);
  socket_layer *layer = layer_of(bio);
  // The prefix goes out before the socket is touched, so bytes already in hand never wait on
  // recv(). With 5 prefix bytes and n = 3, the first call gives 3, the second 2, the third reads
  // the socket.
  if (layer->prefix_at < layer->prefix_len) {
    const std::size_t take = std::min(n, layer->prefix_len - layer->prefix_at);
    std::memcpy(data, layer->prefix + layer->prefix_at, take);
    layer->prefix_at += take;
    *got = take;
    return 1;
  }
  const ssize_t in = recv(socket_of(bio), data, n, 0);
  if (in > 0) {
    *got = static_cast<std::size_t>(in);
    return 1;
  }
  // BIO_clear_retry_flags leaves this flag alone, so bio_ctrl can still report the end later.
  if (in == 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
  if (in < 0 && retry_error(errno)) BIO_set_retry_read(bio);
  return 0;
}

// Answering 0 means "not supported". The flush must answer 1, because the TLS library treats a
// failed flush as a failed handshake.
long bio_ctrl(BIO *bio, int cmd, long, void *) {
  switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;  // nothing is held back here
    case BIO_CTRL_EOF: return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    default: return 0;
  }
}

int bio_create(BIO *bio) {
  // OpenSSL refuses to read or write a BIO not marked as initialised. Its data stays null until
  // attach_socket sets the layer.
  BIO_set_init(bio, 1);
  return 1;
}

int bio_destroy(BIO *bio) {
  // The layer is null when attach_socket ran out of memory; delete accepts that.
  delete layer_of(bio);
  BIO_set_data(bio, nullptr);
  return 1;
}

BIO_METHOD *socket_method() {
  // Built once, on first use, and shared by all connections for the life of the process. If
  // building fails the null is kept, and attach_socket returns false from then on.
  static BIO_METHOD *method = [] {
    BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "zarn socket");
    if (m != nullptr) {
      BIO_meth_set_write_ex(m, bio_write);
      BIO_meth_set_read_ex(m, bio_read);
      BIO_meth_set_ctrl(m, bio_ctrl);
      BIO_meth_set_create(m, bio_create);
      BIO_meth_set_destroy(m, bio_destroy);
    }
    return m;
  }();
  return method;
}

bool readable_now(int fd) {
  pollfd p = {fd, POLLIN, 0};
  // The zero time-out makes this a pure check. A hang-up or socket error also counts as readable,
  // and the read that follows reports it.
  return poll(&p, 1, 0) > 0;
}

// A failed SSL call told in the manner of recv() and send(): -1 with errno
// (EAGAIN when the socket's time-out ran out or nothing is there yet,
// `lost` when the connection failed without saying why, EPROTO when TLS
// itself failed), or 0 for the peer's end of the stream when `end_is_zero`.
ssize_t tls_failure(SSL *ssl, int r, int lost, bool end_is_zero) {
  // Must directly follow the failed call on the same thread, since SSL_get_error looks at the
  // thread's error queue as well as at `ssl`.
  switch (SSL_get_error(ssl, r)) {
    case SSL_ERROR_ZERO_RETURN:
      if (end_is_zero) return 0;
      errno = lost;
      return -1;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE: errno = EAGAIN; return -1;
    case SSL_ERROR_SYSCALL:
      // The callers zero errno before the SSL call, so a zero here means that no system call gave
      // a reason.
      if (errno == 0) errno = lost;
      return -1;
    default: errno = EPROTO; return -1;
  }
}

// One SSL_read with recv()'s results.
ssize_t tls_read(SSL *ssl, void *buf, std::size_t n) {
  std::size_t got = 0;
  // An older error left in the thread's queue would make SSL_get_error misjudge this call.
  ERR_clear_error();
  errno = 0;
  const int r = SSL_read_ex(ssl, buf, n, &got);
  return r == 1 ? static_cast<ssize_t>(got) : tls_failure(ssl, r, ECONNRESET, true);
}

}  // namespace

bool attach_socket(SSL *ssl, int fd, const uint8_t *prefix, std::size_t prefix_len) {
  BIO_METHOD *method = socket_method();
  BIO *bio = method != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) return false;
  // An overlong prefix is cut to the array's size, not refused.
  auto *layer = new (std::nothrow) socket_layer{fd, {}, std::min(prefix_len, zarn::kMaxPrefix), 0};
  if (layer == nullptr) {
    BIO_free(bio);
    return false;
  }
  if (layer->prefix_len > 0) std::memcpy(layer->prefix, prefix, layer->prefix_len);
  BIO_set_data(bio, layer);
  // Passing the same BIO for both directions hands over its single reference: from here on `ssl`
  // frees the BIO, and with it the layer. On the earlier failures `ssl` is left untouched.
  SSL_set_bio(ssl, bio, bio);
  return true;
}

bool stream_conn::read_ahead() {
  // A second call keeps the existing buffer, with any unread bytes in it.
  if (!ahead_) ahead_.reset(new (std::nothrow) uint8_t[zarn::kReadAheadBytes]);
  return static_cast<bool>(ahead_);
}

ssize_t stream_conn::receive(void *buf, std::size_t n) {
  if (!tls_) return recv(fd_.get(), buf, n, 0);
  auto *bytes = static_cast<uint8_t *>(buf);
  if (ahead_ && n > 0) {
    // Only an empty buffer is refilled. A receive of kReadAheadBytes or more skips it and reads
    // straight into `buf`, saving a copy. For example, with n = 4 and a read that gives 100 bytes,
    // 4 are returned and buffered() is 96.
    if (ahead_at_ == ahead_end_ && n < zarn::kReadAheadBytes) {
      // A small receive: one TLS read, as much as it gives, kept here.
      const ssize_t got = tls_read(tls_.get(), ahead_.get(), zarn::kReadAheadBytes);
      if (got <= 0) return got;
      ahead_at_ = 0;
      ahead_end_ = static_cast<std::size_t>(got);
    }
    // Returns what is left without topping it up: 10 bytes kept and n = 100 gives 10, with no wait
    // for the network.
    if (ahead_at_ < ahead_end_) {
      const std::size_t part = std::min(n, ahead_end_ - ahead_at_);
      std::memcpy(bytes, ahead_.get() + ahead_at_, part);
      ahead_at_ += part;
      return static_cast<ssize_t>(part);
    }
  }
  const ssize_t first = tls_read(tls_.get(), bytes, n);
  if (first <= 0) return first;
  std::size_t have = static_cast<std::size_t>(first);
  // A failure or the end seen here shows again at the next call.
  while (have < n && (SSL_has_pending(tls_.get()) == 1 || readable_now(fd_.get()))) {
    const ssize_t more = tls_read(tls_.get(), bytes + have, n - have);
    if (more <= 0) break;
    have += static_cast<std::size_t>(more);
  }
  return static_cast<ssize_t>(have);
}

ssize_t stream_conn::send_some(const void *buf, std::size_t n) {
  if (!tls_) return send(fd_.get(), buf, n, MSG_NOSIGNAL);
  std::size_t put = 0;
  ERR_clear_error();
  errno = 0;
  const int r = SSL_write_ex(tls_.get(), buf, n, &put);
  // A peer that has closed its side is a failure for a send, so it becomes -1 with EPIPE, not 0.
  return r == 1 ? static_cast<ssize_t>(put) : tls_failure(tls_.get(), r, EPIPE, false);
}

bool stream_conn::recv_all_watched(void *buf, std::size_t n, stall_check keep_waiting) {
  if (!tls_) return keep_waiting ? ::recv_all_watched(fd_.get(), buf, n, keep_waiting) : ::recv_all(fd_.get(), buf, n);
  auto *bytes = static_cast<uint8_t *>(buf);
  // Bytes read ahead come earlier in the stream, so they must be used up first. The loop below
  // then reads directly into `buf`, never beyond `n`.
  std::size_t have = std::min(n, buffered());
  if (have > 0) {
    std::memcpy(bytes, ahead_.get() + ahead_at_, have);
    ahead_at_ += have;
  }
  while (have < n) {
    const ssize_t got = tls_read(tls_.get(), bytes + have, n - have);
    if (got > 0) {
      have += static_cast<std::size_t>(got);
      continue;
    }
    // `have` survives a time-out, so a wait that is allowed to go on resumes where it stopped.
    if (got < 0 && errno == EAGAIN && keep_waiting != nullptr && keep_waiting(fd_.get())) continue;
    if (got < 0 && errno == EAGAIN) errno = ETIMEDOUT;
    return false;
  }
  return true;
}

bool stream_conn::send_all_watched(const void *buf, std::size_t n, stall_check keep_waiting) {
  if (!tls_) return keep_waiting ? ::send_all_watched(fd_.get(), buf, n, keep_waiting) : ::send_all(fd_.get(), buf, n);
  // TLS writes all of n once it succeeds; a time-out in between is taken up
  // by the same call again.
  for (;;) {
    if (send_some(buf, n) >= 0) return true;
    if (errno == EAGAIN && keep_waiting != nullptr && keep_waiting(fd_.get())) continue;
    // Callers see ETIMEDOUT for a wait that was given up; EAGAIN stays inside the loop.
    if (errno == EAGAIN) errno = ETIMEDOUT;
    return false;
  }
}
