// SPDX-License-Identifier: MIT
#include "recv/recv_intake.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "core/error.h"
#include "core/net.h"
#include "core/text.h"
#include "secure/keys.h"
#include "secure/tls.h"

namespace {

enum class take_result { done, again, failed };

// Receives into buf[have..n) what the connection has, without waiting;
// `have` moves on by what arrived. `done` once all n bytes are in.
take_result take(stream_conn &conn, uint8_t *buf, std::size_t n, std::size_t *have) {
  while (*have < n) {
    const ssize_t got = conn.receive(buf + *have, n - *have);
    if (got > 0) {
      *have += static_cast<std::size_t>(got);
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return take_result::again;
    return take_result::failed;  // closed by the peer (0) or an error
  }
  return take_result::done;
}

// Runs one field through take(): `field_start` is where the field begins in
// the header, and progress->got counts the whole header.
take_result take_field(stream_conn &conn, header_progress *p, uint8_t *field, std::size_t size,
                       std::size_t field_start) {
  std::size_t have = p->got - field_start;
  const take_result r = take(conn, field, size, &have);
  p->got = field_start + have;
  return r;
}

header_step step_of(take_result r) { return r == take_result::again ? header_step::more : header_step::bad; }

}  // namespace

header_step read_header_some(stream_conn &conn, header_progress *p, recv_offer *offer) {
  if (p->got < zarn::kNameStart) {
    const take_result r = take_field(conn, p, p->length_field, sizeof p->length_field, 0);
    if (r != take_result::done) return step_of(r);
    p->length = zarn::decode_name_length(p->length_field);
    if (p->length == 0) return header_step::bad;
    p->name.reset(static_cast<char *>(std::malloc(p->length + 1)));
    if (!p->name) return header_step::bad;
  }

  const std::size_t size_start = zarn::size_field_start(p->length);
  if (p->got < size_start) {
    const take_result r =
        take_field(conn, p, reinterpret_cast<uint8_t *>(p->name.get()), p->length, zarn::kNameStart);
    if (r != take_result::done) return step_of(r);
    p->name.get()[p->length] = '\0';
    if (!zarn::valid_name(p->name.get())) return header_step::bad;
  }

  const take_result r = take_field(conn, p, p->size_field, sizeof p->size_field, size_start);
  if (r != take_result::done) return step_of(r);
  format_cut(offer->name, sizeof offer->name, "%s", zarn::base_name(p->name.get()));
  offer->size = zarn::decode_size(p->size_field);
  return header_step::complete;
}

namespace {

using steady = std::chrono::steady_clock;

// How far a connection in the header stage has come.
enum class intake_phase {
  sniff,      // its first bytes tell a plain header from a TLS ClientHello
  handshake,  // the TLS handshake runs
  header,     // the header is read (plain, or inside TLS)
  announcement,  // a session's announcement is read (inside TLS)
};

// Bytes that tell the kind of stream (classify_stream).
constexpr std::size_t kSniffBytes = 3;

// One connection in the header stage: accepted, its header not yet complete.
struct header_conn {
  stream_conn conn;             // non-blocking while here
  steady::time_point deadline;  // header_timeout after its accept
  char ip[zarn::kSlotIpSize];   // the peer's dotted address
  intake_phase phase = intake_phase::sniff;
  short events = POLLIN;        // what the connection waits for
  uint8_t sniffed[kSniffBytes] = {};
  std::size_t sniffed_len = 0;
  header_progress progress;
  peer_key key;                 // the sender's, once a handshake is done
  // A session's announcement as far as it came (intake_phase::announcement).
  std::unique_ptr<zarn::announcement_decoder> announcing;
};

// Every connection in the header stage, oldest first, and the pause of the
// listener after accept ran out of resources.
struct intake_state {
  intake_state(const std::atomic<int> &running_flag, int header_ms)
      : running(running_flag), header_timeout(header_ms) {}
  const std::atomic<int> &running;            // cleared when a stop begins
  std::chrono::milliseconds header_timeout;  // for each header, from its accept
  header_conn conns[zarn::kMaxHeaderConns];
  int count = 0;
  int announcing = 0;              // connections whose announcement is read now
  steady::time_point resume_at{};  // the listener rests until then
  bool exhausted = false;          // within an episode of exhausted resources
};

// Drops the entries whose connection is gone (closed or handed to a slot),
// keeping the others in accept order.
void compact(intake_state *in) {
  int kept = 0;
  for (int i = 0; i < in->count; ++i) {
    if (!in->conns[i].conn) continue;
    if (kept != i) in->conns[kept] = std::move(in->conns[i]);
    ++kept;
  }
  for (int i = kept; i < in->count; ++i) in->conns[i] = header_conn{};  // frees name buffers
  in->count = kept;
  in->announcing = 0;
  for (int i = 0; i < kept; ++i) in->announcing += in->conns[i].announcing ? 1 : 0;
}

// Takes the connection's first bytes and decides what it speaks. A plain
// header keeps them as the start of its length field; a TLS client gets an
// SSL object that reads them first. False when the connection must go.
bool sniff(header_conn *h) {
  std::size_t have = h->sniffed_len;
  const take_result r = take(h->conn, h->sniffed, kSniffBytes, &have);
  h->sniffed_len = have;
  if (r == take_result::failed) return false;
  switch (classify_stream(h->sniffed, h->sniffed_len)) {
    case stream_kind::undecided:
      return true;
    case stream_kind::plain:
      std::memcpy(h->progress.length_field, h->sniffed, h->sniffed_len);
      h->progress.got = h->sniffed_len;
      h->phase = intake_phase::header;
      return true;
    case stream_kind::tls:
      break;
  }
  // Without an identity the receiver speaks the plain stream only: the
  // ClientHello is a bad header, as to a receiver that knows nothing else.
  SSL_CTX *ctx = identity_server_context();
  if (ctx == nullptr) return false;
  unique_ssl ssl(SSL_new(ctx));
  SSL_CTX_free(ctx);
  if (!ssl || !attach_socket(ssl.get(), h->conn.fd(), h->sniffed, h->sniffed_len)) return false;
  // Buffers only while something is in them: 128 handshakes at once stay
  // small. The worker asks for them to stay.
  SSL_set_mode(ssl.get(), SSL_MODE_RELEASE_BUFFERS);
  // No read-ahead here either: a buffer never holds more than the record at
  // hand, and the header's own record leaves it empty when it is read.
  SSL_set_read_ahead(ssl.get(), 0);
  SSL_set_accept_state(ssl.get());
  h->conn.add_tls(std::move(ssl));
  h->phase = intake_phase::handshake;
  return true;
}

// Runs the handshake as far as the peer allows. False when it failed.
bool handshake(header_conn *h) {
  SSL *ssl = h->conn.tls();
  ERR_clear_error();
  const int r = SSL_do_handshake(ssl);
  if (r == 1) {
    ERR_clear_error();
    if (!peer_key_of(ssl, &h->key)) return false;
    h->phase = session_agreed(ssl) ? intake_phase::announcement : intake_phase::header;
    h->events = POLLIN;
    return true;
  }
  switch (SSL_get_error(ssl, r)) {
    case SSL_ERROR_WANT_READ: h->events = POLLIN; return true;
    case SSL_ERROR_WANT_WRITE: h->events = POLLOUT; return true;
    default: ERR_clear_error(); return false;
  }
}

// Bytes of an announcement taken in one receive at most.
constexpr std::size_t kAnnouncementPiece = 16 * 1024;

// Takes what the connection has of its announcement right now, never a
// byte past it.
header_step read_announcement_some(header_conn *h) {
  zarn::announcement_decoder &d = *h->announcing;
  uint8_t piece[kAnnouncementPiece];
  while (d.state() == zarn::announcement_decoder::status::more) {
    const std::size_t want = std::min(d.at_least(), sizeof piece);
    const ssize_t got = h->conn.receive(piece, want);
    if (got > 0) {
      d.feed(piece, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return header_step::more;
    return header_step::bad;  // closed by the peer (0) or an error
  }
  return d.state() == zarn::announcement_decoder::status::done ? header_step::complete : header_step::bad;
}

// Hands a connection whose header is complete to `file`.
void hand_over(header_conn *h, recv_offer &offer, offer_sink &file) {
  offer.secure = h->conn.secure();
  std::memcpy(offer.fingerprint, h->key.fingerprint, sizeof offer.fingerprint);
  std::memcpy(offer.device, h->key.device, sizeof offer.device);
  // The worker reads the connection with blocking calls and time-outs,
  // and with buffers that stay.
  if (!set_nonblocking(h->conn.fd(), false)) {
    h->conn.reset();
    return;
  }
  if (SSL *ssl = h->conn.tls()) prepare_for_data(ssl);
  file.file(std::move(h->conn), h->ip, offer);
}

// Ends the reading of the announcement of `h`, if it was read.
void end_announcing(header_conn *h, int *announcing) {
  if (!h->announcing) return;
  h->announcing.reset();
  --*announcing;
}

// Moves entry `h` on as far as its peer allows: its first bytes, the
// handshake, the header. Files the offer when the header is complete,
// closes the connection unanswered when anything is bad. Either way the
// entry's connection is then empty.
void advance(header_conn *h, offer_sink &file, int *announcing) {
  if (h->phase == intake_phase::sniff) {
    if (!sniff(h)) {
      h->conn.reset();
      return;
    }
    if (h->phase == intake_phase::sniff) return;
  }
  if (h->phase == intake_phase::handshake) {
    if (!handshake(h)) {
      h->conn.reset();
      return;
    }
    // The header may have come with the last flight of the handshake.
    if (h->phase == intake_phase::handshake) return;
  }
  recv_offer offer{};
  if (h->phase == intake_phase::announcement) {
    if (!h->announcing) {
      // Its turn comes when fewer than kMaxAnnouncing are read; until then
      // nothing of it is read (its own time runs all the same).
      if (*announcing >= zarn::kMaxAnnouncing) {
        h->events = 0;
        return;
      }
      h->announcing = std::make_unique<zarn::announcement_decoder>();
      h->events = POLLIN;
      ++*announcing;
    }
    const header_step step = read_announcement_some(h);
    if (step == header_step::more) return;
    zarn::batch_announcement batch;
    if (step == header_step::complete) batch = h->announcing->take();
    end_announcing(h, announcing);
    if (step == header_step::bad) {
      h->conn.reset();
      return;
    }
    format_cut(offer.name, sizeof offer.name, "%s", batch.name.c_str());
    offer.size = batch.total;
    offer.batch = &batch;
    hand_over(h, offer, file);
    return;
  }
  switch (read_header_some(h->conn, &h->progress, &offer)) {
    case header_step::more:
      return;
    case header_step::bad:
      h->conn.reset();
      return;
    case header_step::complete:
      hand_over(h, offer, file);
      return;
  }
}

// accept() failures that mean the process or the system is out of
// descriptors or memory: retrying at once would only spin.
bool out_of_resources(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

// One accepted connection into the header stage, making room by closing the
// oldest when the stage is full, and reading at once what has arrived.
void admit(intake_state *in, unique_fd conn, const sockaddr_in &peer, offer_sink &file) {
  tune_socket(conn.get());
  if (in->count == zarn::kMaxHeaderConns) {
    in->conns[0].conn.reset();
    compact(in);
  }
  header_conn &h = in->conns[in->count++];
  h.conn = stream_conn(std::move(conn));
  h.deadline = steady::now() + in->header_timeout;
  inet_ntop(AF_INET, &peer.sin_addr, h.ip, sizeof h.ip);
  advance(&h, file, &in->announcing);
  if (!h.conn) compact(in);
}

// Accepts the connections waiting on the listener, at most one stage's worth
// per turn so that the headers already in are read as well. False when the
// thread must end (a stop began).
bool take_connections(intake_state *in, int listen_fd, offer_sink &file) {
  for (int n = 0; n < zarn::kMaxHeaderConns; ++n) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    unique_fd conn(accept4(listen_fd, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!conn) {
      const int err = errno;
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;  // this connection only
      if (err == EAGAIN || err == EWOULDBLOCK) {
        in->exhausted = false;  // a descriptor could be had: nothing was waiting
        return true;
      }
      // Out of resources (or failing in a way nobody expects): let the
      // listener rest instead of finding it readable again at once.
      in->resume_at = steady::now() + std::chrono::milliseconds(zarn::kAcceptRetryMillis);
      if (out_of_resources(err) && !in->exhausted) {
        in->exhausted = true;
        set_error("accept failed: %s", std::strerror(err));
      }
      return true;
    }
    in->exhausted = false;
    if (!in->running.load()) return false;  // stopping: closed unanswered
    admit(in, std::move(conn), peer, file);
  }
  return true;
}

// Milliseconds to wait for readiness: one turn at most, less when a header
// runs out of time or the listener's rest ends sooner.
int wait_millis(const intake_state &in, steady::time_point now, bool resting) {
  auto until = now + std::chrono::milliseconds(zarn::kAcceptWaitMillis);
  for (int i = 0; i < in.count; ++i) until = std::min(until, in.conns[i].deadline);
  if (resting) until = std::min(until, in.resume_at);
  if (until <= now) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
}

}  // namespace

int serve_intake(int listen_fd, const std::atomic<int> &running, int header_timeout_ms, offer_sink &file) {
  // accept() must return at once when the waiting connections are taken.
  if (!set_nonblocking(listen_fd, true)) return errno;
  intake_state in(running, header_timeout_ms);
  pollfd fds[1 + zarn::kMaxHeaderConns];
  while (running.load()) {
    const bool resting = steady::now() < in.resume_at;
    fds[0] = pollfd{resting ? -1 : listen_fd, POLLIN, 0};  // a negative descriptor is skipped
    // One waiting for its turn to announce is not polled (events 0).
    for (int i = 0; i < in.count; ++i)
      fds[1 + i] = pollfd{in.conns[i].events != 0 ? in.conns[i].conn.fd() : -1, in.conns[i].events, 0};
    const int ready = poll(fds, static_cast<nfds_t>(1 + in.count), wait_millis(in, steady::now(), resting));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Headers first, in accept order; then those out of time; then new
    // connections, which may push out the oldest.
    for (int i = 0; i < in.count; ++i)
      if (fds[1 + i].revents != 0) advance(&in.conns[i], file, &in.announcing);
    const auto now = steady::now();
    for (int i = 0; i < in.count; ++i)
      if (in.conns[i].conn && now >= in.conns[i].deadline) in.conns[i].conn.reset();  // late: unanswered
    compact(&in);
    // Announcements that waited for their turn, oldest first, as turns come
    // free.
    for (int i = 0; i < in.count && in.announcing < zarn::kMaxAnnouncing; ++i) {
      header_conn &h = in.conns[i];
      if (h.conn && h.phase == intake_phase::announcement && !h.announcing) advance(&h, file, &in.announcing);
    }
    compact(&in);
    if (fds[0].revents != 0 && !take_connections(&in, listen_fd, file)) break;
  }
  return 0;
}
