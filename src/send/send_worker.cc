// SPDX-License-Identifier: MIT
// The send worker: one transfer of its sender's file to its sender's host,
// its console lines, and its outcome in the sender's state and record.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "core/fd.h"
#include "core/net.h"
#include "proto/stream.h"
#include "proto/xxh64.h"
#include "secure/conn.h"
#include "secure/keys.h"
#include "secure/tls.h"
#include "send/console.h"
#include "send/progress.h"
#include "send/receiver_watch.h"
#include "send/send_limits.h"
#include "send/sender.h"
#include "send/target.h"

namespace {

// While data flows the progress line is redrawn at most this often.
constexpr double kProgressInterval = 0.1;
constexpr std::size_t kServiceSize = 16;
constexpr std::size_t kConsoleSize = zarn::kSendReasonSize + 64;
// The receiver writes its reason line together with the verdict byte, and a
// receiver of the plain protocol closes right after the byte, so the line is
// either there at once or never: this bound only keeps an odd receiver that
// holds the connection open from holding the send.
constexpr int kReasonWaitMs = 1000;
// A receiver that refuses while the data still flows answers and closes,
// and the reset that makes a write fail comes behind its verdict on the
// connection: the verdict is here by then, or never.
constexpr int kEarlyVerdictWaitMs = 200;
// While the receiver has not been seen taking the data, the wait for the
// verdict looks at it this often (the verdict itself ends the wait at once).
constexpr int kVerdictLookMs = 200;
// The longest a secure handshake may take. A receiver answers within its
// header bound (5 s) or closes the connection; this is a little more.
constexpr double kHandshakeLimitSeconds = 10.0;
constexpr std::size_t kTlsReasonSize = 256;

struct addrinfo_deleter {
  void operator()(addrinfo *list) const { freeaddrinfo(list); }
};
using unique_addrinfo = std::unique_ptr<addrinfo, addrinfo_deleter>;
using unique_buffer = std::unique_ptr<uint8_t, free_deleter>;

// ---- Failures ----------------------------------------------------------------

// How an "error: " line stands on the console.
enum line_form : unsigned {
  kOwnLine = 0,
  kAfterProgress = 1,   // begins with a newline: the progress line may be showing
  kThenSendFailed = 2,  // followed by "\nerror: send failed\n"
};

// Why a send ended unconfirmed: the console text, printed once when the send
// ends, and the reason the host reads (without the "send failed: " prefix).
struct failure {
  char console[kConsoleSize] = "";
  char reason[zarn::kSendReasonSize] = "";
};

// Fills `f` for an "error: " line whose text is the reason; returns false so
// that a step can end with `return fail(...)`.
bool fail(failure *f, unsigned form, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
bool fail(failure *f, unsigned form, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(f->reason, sizeof f->reason, fmt, ap);
  va_end(ap);
  std::snprintf(f->console, sizeof f->console, "%serror: %s\n%s", (form & kAfterProgress) ? "\n" : "",
                f->reason, (form & kThenSendFailed) ? "\nerror: send failed\n" : "");
  return false;
}

// For the verdict's endings, whose console lines are not "error: " lines.
bool fail_verdict(failure *f, const char *console, const char *reason) {
  std::snprintf(f->console, sizeof f->console, "%s", console);
  std::snprintf(f->reason, sizeof f->reason, "%s", reason);
  return false;
}

// ---- Watching the peer ---------------------------------------------------------

// A receiver whose machine vanishes (powered off, cable pulled) answers
// nothing, not even with a reset, and TCP by itself would hold the send for a
// quarter of an hour or more. So the worker watches its peer (limits in
// send/send_limits.h):
//  - with nothing outstanding (the wait for the verdict once every byte has
//    been acknowledged), keep-alive probes find a silent peer within
//    keep_idle_s + keep_count * keep_interval_s seconds;
//  - otherwise every call waits at most stall_check_ms and then asks TCP
//    when the peer last acknowledged anything. Data in flight that nobody
//    has acknowledged for in_flight_limit_ms means the peer is gone. Data
//    held back by a closed window gets closed_window_limit_ms: a living
//    receiver answers the kernel's window probes, which are at most two
//    minutes apart.
// A receiver that is alive but whose host has not decided yet keeps
// answering, and so keeps the sender waiting without limit. (TCP_USER_TIMEOUT
// would not do: it also ends a connection whose window stays closed while the
// peer answers every probe.)
//
// The limits of the send under way on this thread, copied from its
// sender's options at its start; the worker's thread alone reads them
// (keep_waiting is a plain function called on that thread).
thread_local zarn::send_limits t_limits = zarn::kDefaultSendLimits;

void watch_peer(int sock) {
  set_keepalive(sock, t_limits.keep_idle_s, t_limits.keep_interval_s, t_limits.keep_count);
  set_socket_timeouts(sock, t_limits.stall_check_ms);
}

// True when the peer has not acknowledged what it owes us for too long.
bool peer_vanished(int sock) { return zarn::peer_vanished(sock, t_limits); }

struct transfer;
void follow_receiver(transfer &t);
// The transfer under way on this thread, which each stall check also uses
// to look at the receiver.
thread_local transfer *t_current = nullptr;

// The stall check of every call on the connection. On giving up the
// connection is aborted, so that the kernel does not go on retransmitting to
// a machine that is gone once the socket is closed.
bool keep_waiting(int sock) {
  if (t_current != nullptr) follow_receiver(*t_current);
  if (!peer_vanished(sock)) return true;
  set_abort_on_close(sock);
  return false;
}

// ---- Reading the receiver's answer ---------------------------------------------

// Waits up to `ms` for `sock` to have something to read (data, an end or a
// reset); false on time-out.
using steady = std::chrono::steady_clock;

// Milliseconds from now until `deadline`, 0 once it has passed.
int ms_until(steady::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

bool readable_within(int sock, int ms) {
  const auto deadline = steady::now() + std::chrono::milliseconds(ms);
  for (;;) {
    pollfd p{sock, POLLIN, 0};
    const int r = poll(&p, 1, ms_until(deadline));
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

// Reads the reason line that follows the verdict byte into `out` within
// `wait_ms`; "" when none comes whole: a receiver of the plain protocol sends
// the byte alone.
void read_reason_line(stream_conn &conn, char out[zarn::kMaxReasonText + 1], int wait_ms) {
  uint8_t line[zarn::kMaxReasonText + 1];
  std::size_t have = 0;
  out[0] = '\0';
  const auto deadline = steady::now() + std::chrono::milliseconds(wait_ms);
  while (have < sizeof line) {
    const int left = ms_until(deadline);
    if (left == 0) return;
    set_receive_timeout(conn.fd(), left);
    const ssize_t got = conn.receive(line + have, sizeof line - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;  // the end, a reset, or the time ran out
    have += static_cast<std::size_t>(got);
    if (zarn::decode_reason_line(line, have, out)) return;
  }
}

// ---- The steps -------------------------------------------------------------------

// What the steps of one transfer share. Every resource is owned here, so it
// is released on every path by the time send_file returns.
struct transfer {
  explicit transfer(zarn::Sender &s) : sender(s) {}
  zarn::Sender &sender;
  char target[zarn::kSendHostSize];  // after split_target: the host part
  int port = 0;
  unique_fd file;
  uint64_t total = 0;
  const char *name = nullptr;  // points into the sender's file text
  std::size_t name_len = 0;
  char size_text[zarn::kFormatSize];
  char receiver[zarn::kSendTargetSize] = "";  // "address:port" once connected
  stream_conn conn;
  xxh64_state hash;
  double start = 0;   // of the rate's clock
  uint64_t base = 0;  // bytes the rate does not count: out before its clock started
  double end = 0;
  uint64_t sent = 0;
  uint64_t digest = 0;
  bool all_written = false;  // the checksum included
  receiver_watch watch;
  std::size_t line_length = 0;  // of the longest progress line drawn
  char receiver_reason[zarn::kMaxReasonText + 1] = "";  // the line after the verdict
};

// Draws the progress line for the phase the transfer is in, padded to the
// longest line drawn before, so that a shorter one leaves nothing behind.
void draw_progress(transfer &t) {
  const progress_phase phase = !t.watch.taken() ? progress_phase::waiting
                               : t.all_written  ? progress_phase::verifying
                                                : progress_phase::sending;
  char line[320];
  std::size_t n = format_progress_line(line, sizeof line, t.name, t.sent, t.total, t.start, now_seconds(), phase,
                                       t.base);
  while (n < t.line_length && n + 1 < sizeof line) line[n++] = ' ';
  line[n] = '\0';
  if (n > t.line_length) t.line_length = n;
  say("%s", line);
  std::fflush(stderr);
}

// Looks at the receiver; once it is seen taking the data, the transfer moves
// from waiting to sending (while data remains to be written; the rate's clock
// starts then, from the bytes written so far) or to verifying.
void follow_receiver(transfer &t) {
  if (t.watch.taken() || !t.conn || !t.watch.look(t.conn.fd())) return;
  if (t.all_written) {
    t.sender.record_transfer_phase(zarn::transfer_phase::verifying);
    draw_progress(t);
    return;
  }
  if (t.sent < t.total) {
    t.start = now_seconds();
    t.base = t.sent;
  }
  t.sender.record_transfer_phase(zarn::transfer_phase::sending);
}

// The failure of a NAK, with the receiver's reason when it gave one.
bool fail_nak(transfer &t, failure *f, unsigned form) {
  t.sender.record_receiver_reason(t.receiver_reason);
  char console[kConsoleSize], reason[zarn::kSendReasonSize];
  const char *lead = (form & kAfterProgress) ? "\n" : "";
  if (t.receiver_reason[0] != '\0') {
    std::snprintf(console, sizeof console, "%szarn: ✗ not confirmed by the receiver: %s\n", lead,
                  t.receiver_reason);
    std::snprintf(reason, sizeof reason, "the receiver answered NAK: %s", t.receiver_reason);
  } else {
    std::snprintf(console, sizeof console,
                  "%szarn: ✗ not confirmed: the receiver refused the file or could not store it intact\n", lead);
    std::snprintf(reason, sizeof reason, "the receiver answered NAK");
  }
  return fail_verdict(f, console, reason);
}

// After a write failed: a receiver that refused early (a full queue, a
// rejection, no space) has answered NAK and closed, which is why the write
// failed. True, with `f` saying so, when that verdict is here; false when the
// connection failed for some other reason, which the caller reports.
bool early_nak(transfer &t, failure *f) {
  // What the receiver sent before it closed is still readable after the
  // reset that failed the write: the kernel hands out what arrived ahead of
  // it first. Inside TLS the verdict is a record of its own, and a failed
  // write leaves what TLS reads as it was, so it is read through TLS (with
  // any session ticket before it) under the same bound.
  const int sock = t.conn.fd();
  uint8_t verdict = 0;
  if (!readable_within(sock, kEarlyVerdictWaitMs)) return false;
  if (t.conn.secure()) {
    set_receive_timeout(sock, kEarlyVerdictWaitMs);
    if (t.conn.receive(&verdict, 1) != 1 || verdict != NAK) return false;
  } else if (recv(sock, &verdict, 1, MSG_DONTWAIT) != 1 || verdict != NAK) {
    return false;
  }
  read_reason_line(t.conn, t.receiver_reason, kReasonWaitMs);
  fail_nak(t, f, kAfterProgress);
  return true;
}

// Opens the file without blocking (a FIFO or a device must not hold the open
// itself), then insists on a regular file and a usable base name, all before
// any connection is made.
bool open_file(transfer &t, failure *f) {
  const char *path = t.sender.file();
  t.file.reset(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!t.file) return fail(f, kOwnLine, "cannot open '%s': %s", path, std::strerror(errno));
  struct stat st;
  if (fstat(t.file.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail(f, kOwnLine, "'%s' is not a regular file", path);
  // Reads of a regular file never block, but say what is meant.
  set_nonblocking(t.file.get(), false);
  // Files of /proc and the like say 0 and yield data all the same: sent as
  // their size says they would arrive empty, and "sent". A byte read here is
  // never sent, since the file is then refused.
  if (st.st_size == 0) {
    char probe;
    if (read(t.file.get(), &probe, 1) > 0)
      return fail(f, kOwnLine, "size unknown: not a regular file with a fixed size");
  }
  t.total = static_cast<uint64_t>(st.st_size);
  t.sender.record_total(t.total);
  t.name = zarn::base_name(path);
  t.name_len = std::strlen(t.name);
  // The stream's own rule for a name; the path buffer keeps it far below
  // what the cast could cut.
  if (!zarn::valid_name_length(static_cast<uint32_t>(t.name_len))) return fail(f, kOwnLine, "invalid filename");
  return true;
}

// Resolves the host part (IPv4 only) and connects to the first address found;
// no other address is tried.
bool connect_to(transfer &t, failure *f) {
  char service[kServiceSize];
  std::snprintf(service, sizeof service, "%d", t.port);
  addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  const int rc = getaddrinfo(t.target, service, &hints, &found);
  if (rc != 0) return fail(f, kOwnLine, "cannot resolve '%s': %s", t.target, gai_strerror(rc));
  t.sender.record_transfer_phase(zarn::transfer_phase::connecting);
  unique_addrinfo results(found);
  const auto *in = reinterpret_cast<const sockaddr_in *>(found->ai_addr);
  socket_error err;
  unique_fd sock = connect_tcp(*in, t_limits.connect_timeout_ms, &err);
  if (err.call == socket_call::socket) return fail(f, kOwnLine, "socket() failed");
  if (!sock) return fail(f, kOwnLine, "connect to %s:%d failed: %s", t.target, t.port, std::strerror(err.error));
  char address[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &in->sin_addr, address, sizeof address);
  t.sender.record_target(address, ntohs(in->sin_port));
  std::snprintf(t.receiver, sizeof t.receiver, "%s:%d", address, ntohs(in->sin_port));
  t.conn = stream_conn(std::move(sock));
  return true;
}

// The TLS handshake of a secure send, then the check of the receiver's key
// against the pinned fingerprint: nothing of the stream is sent before both
// succeeded. Resumes the session of the last send to the same receiver when
// there is one.
bool secure_handshake(transfer &t, failure *f) {
  SSL_CTX *ctx = identity_client_context();
  if (ctx == nullptr) return fail(f, kOwnLine, "no identity open");
  unique_ssl ssl(SSL_new(ctx));
  SSL_CTX_free(ctx);
  const int fd = t.conn.fd();
  if (!ssl || !attach_socket(ssl.get(), fd)) return fail(f, kOwnLine, "out of memory");
  if (SSL_SESSION *session = take_session(t.receiver)) {
    SSL_set_session(ssl.get(), session);
    SSL_SESSION_free(session);
  }
  const double give_up = now_seconds() + kHandshakeLimitSeconds;
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int r = SSL_connect(ssl.get());
    if (r == 1) break;
    const int e = SSL_get_error(ssl.get(), r);
    const bool wait = e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
    if (wait && now_seconds() < give_up && keep_waiting(fd)) continue;
    // A receiver without an identity, or of a version before secure
    // transfers, reads the ClientHello as a bad header and closes.
    if (!wait && BIO_number_read(SSL_get_rbio(ssl.get())) == 0)
      return fail(f, kOwnLine, "receiver does not accept secure transfers");
    char why[kTlsReasonSize];
    tls_error_text(why, sizeof why, wait ? "no answer" : errno != 0 ? std::strerror(errno) : "connection closed");
    return fail(f, kOwnLine, "secure handshake with %s failed: %s", t.receiver, why);
  }
  peer_key key;
  if (!peer_key_of(ssl.get(), &key))
    return fail(f, kOwnLine, "secure handshake with %s failed: no key presented", t.receiver);
  t.sender.record_fingerprint(key.fingerprint);
  const char *pin = t.sender.pin();
  if (pin[0] != '\0' && std::strcmp(pin, key.fingerprint) != 0) {
    set_abort_on_close(fd);  // a reset: not even TLS's farewell
    return fail(f, kOwnLine, "receiver presented %s, expected %s", key.fingerprint, pin);
  }
  t.conn.add_tls(std::move(ssl));
  return true;
}

bool send_header(transfer &t, failure *f) {
  const zarn::header_fields h = zarn::encode_header(static_cast<uint32_t>(t.name_len), t.total);
  if (t.conn.secure()) {
    // One record for the whole header, not three.
    std::string header(reinterpret_cast<const char *>(h.length), sizeof h.length);
    header.append(t.name, t.name_len);
    header.append(reinterpret_cast<const char *>(h.size), sizeof h.size);
    if (t.conn.send_all_watched(header.data(), header.size(), keep_waiting)) return true;
    return fail(f, kAfterProgress, "send failed");
  }
  if (t.conn.send_all_watched(h.length, sizeof h.length, keep_waiting) &&
      t.conn.send_all_watched(t.name, t.name_len, keep_waiting) &&
      t.conn.send_all_watched(h.size, sizeof h.size, keep_waiting))
    return true;
  if (early_nak(t, f)) return false;
  return fail(f, kAfterProgress, "send failed");
}

// Reads, hashes and writes the file's first `total` bytes in pieces of at
// most CHUNK_SIZE through `block` (of kSendBufferBytes), reporting each piece
// to the progress callback and redrawing the progress line at most every
// kProgressInterval. Each piece is read from its file offset and lands in the
// socket's pages at its stream offset, the header's length further; where it
// starts in the block keeps both copies fast (place_piece). This relies on the
// socket's page fragments starting at a page boundary, which holds for a fresh
// thread that sends on one socket.
bool send_data(transfer &t, uint8_t *block, failure *f) {
  const uint64_t header = zarn::header_bytes(t.name_len);
  double last_shown = 0.0;
  while (t.sent < t.total) {
    uint8_t *buffer = zarn::place_piece(block, t.sent, header + t.sent);
    const std::size_t want = t.total - t.sent < CHUNK_SIZE ? static_cast<std::size_t>(t.total - t.sent)
                                                           : CHUNK_SIZE;
    const ssize_t got = read(t.file.get(), buffer, want);
    if (got <= 0) {
      // A file that shrank after its size was taken ends early; that read
      // sets no error number, so say what happened instead.
      const char *why = got == 0 ? "unexpected end of file" : std::strerror(errno);
      return fail(f, kAfterProgress | kThenSendFailed, "read failed at offset %llu: %s",
                  static_cast<unsigned long long>(t.sent), why);
    }
    const std::size_t piece = static_cast<std::size_t>(got);
    xxh64_update(&t.hash, buffer, piece);
    if (!t.conn.send_all_watched(buffer, piece, keep_waiting)) {
      if (early_nak(t, f)) return false;
      return fail(f, kAfterProgress | kThenSendFailed, "send failed at offset %llu",
                  static_cast<unsigned long long>(t.sent));
    }
    t.sent += piece;
    t.sender.report_progress(t.sent, t.total);
    follow_receiver(t);
    const double now = now_seconds();
    if (now - last_shown > kProgressInterval) {
      last_shown = now;
      draw_progress(t);
    }
  }
  return true;
}

// Header, data and checksum; the progress line ends with the checksum.
bool send_stream(transfer &t, failure *f) {
  if (!send_header(t, f)) return false;
  xxh64_init(&t.hash);
  t.start = now_seconds();
  unique_buffer buffer(static_cast<uint8_t *>(std::malloc(zarn::kSendBufferBytes)));
  if (!buffer) return fail(f, kOwnLine | kThenSendFailed, "out of memory");
  if (!send_data(t, buffer.get(), f)) return false;
  draw_progress(t);
  buffer.reset();

  t.digest = xxh64_digest(&t.hash);
  uint8_t trailer[zarn::kChecksumBytes];
  zarn::put_le64(trailer, t.digest);
  if (!t.conn.send_all_watched(trailer, sizeof trailer, keep_waiting)) {
    if (early_nak(t, f)) return false;
    return fail(f, kAfterProgress, "send failed");
  }
  t.end = now_seconds();  // the wait for the verdict does not count
  t.sender.record_phase(zarn::send_phase::waiting);
  t.all_written = true;
  if (t.watch.taken()) {
    t.sender.record_transfer_phase(zarn::transfer_phase::verifying);
    draw_progress(t);
  } else {
    follow_receiver(t);
    // Looked at often while the wait lasts, to see the receiver take it.
    if (!t.watch.taken()) set_receive_timeout(t.conn.fd(), kVerdictLookMs);
  }
  return true;
}

// Reads the receiver's verdict and the reason line after it. Only ACK counts
// as success: a receiver that stored the file intact always answers ACK, so
// no answer or any other byte leaves the transfer unconfirmed. The byte alone
// cannot tell a refusal from a mismatch; the line says which, and a NAK
// without one claims neither.
bool read_verdict(transfer &t, failure *f) {
  uint8_t verdict = 0;
  const bool answered = t.conn.recv_all_watched(&verdict, 1, keep_waiting);
  say("\n");  // ends the progress line, redrawn while the verdict was awaited
  if (!answered) return fail_verdict(f, "zarn: warning: no response from receiver\n", "no verdict from receiver");
  // The session ticket came before the verdict: the next send to this
  // receiver resumes the session.
  if (t.conn.secure()) remember_session(t.receiver, t.conn.tls());
  if (verdict == ACK || verdict == NAK) read_reason_line(t.conn, t.receiver_reason, kReasonWaitMs);
  if (verdict == NAK) return fail_nak(t, f, kOwnLine);
  t.sender.record_receiver_reason(t.receiver_reason);
  if (verdict != ACK) {
    char console[64], reason[64];
    std::snprintf(console, sizeof console, "zarn: warning: unexpected response 0x%02x\n", verdict);
    std::snprintf(reason, sizeof reason, "unexpected response 0x%02x", verdict);
    return fail_verdict(f, console, reason);
  }
  const double elapsed = t.end - t.start;
  const double rate = elapsed > 0 ? static_cast<double>(t.total - t.base) / elapsed : 0;
  char speed[zarn::kFormatSize];
  format_speed(speed, rate);
  say("zarn: ✓ transfer complete — %s in %.1fs (%s)\n", t.size_text, elapsed, speed);
  say("zarn: checksum xxh64:%016llx\n", static_cast<unsigned long long>(t.digest));
  return true;
}

// One transfer from the target to the verdict. Each step either succeeds or
// fills `f`; the first failure ends the transfer.
bool send_file(zarn::Sender &s, failure *f) {
  transfer t(s);
  std::snprintf(t.target, sizeof t.target, "%s", s.host());
  t.port = zarn::split_target(t.target);
  if (!open_file(t, f)) return false;
  format_bytes(t.size_text, static_cast<double>(t.total));
  say("zarn: sending '%s' (%s) to %s:%d\n", t.name, t.size_text, t.target, t.port);
  if (!connect_to(t, f)) return false;
  tune_socket(t.conn.fd());
  watch_peer(t.conn.fd());
  if (s.secure() && !secure_handshake(t, f)) return false;
  s.record_phase(zarn::send_phase::sending);
  t.watch = receiver_watch(zarn::header_bytes(t.name_len));
  if (s.job().assume_receiver_taking) t.watch.assume_taken();
  s.record_transfer_phase(t.watch.taken() ? zarn::transfer_phase::sending : zarn::transfer_phase::waiting);
  say(s.secure() ? "zarn: connected (encrypted)\n" : "zarn: connected\n");
  t_current = &t;
  const bool ok = send_stream(t, f) && read_verdict(t, f);
  t_current = nullptr;
  return ok;
}

}  // namespace

void *zarn::Sender::worker(void *arg) {
  Sender &s = *static_cast<Sender *>(arg);
  t_limits = s.job().limits;
  // Taken now: once the phase is final a later start may rewrite the job.
  const bool silent = s.job().silent;
  void (*const ended)(void *) = s.job().ended;
  void *const ended_context = s.job().ended_context;
  if (silent) console_silence_this_thread();
  failure f;
  const bool ok = send_file(s, &f);
  s.record_transfer_phase(transfer_phase::none);
  if (ok) {
    s.record_phase(send_phase::confirmed);
  } else {
    // Printed only now that every resource of the transfer is released, once
    // for every way of failing.
    say("%s", f.console);
    char reason[kSendReasonSize + 16];
    std::snprintf(reason, sizeof reason, "send failed: %s", f.reason);
    if (!silent) set_error("%s", reason);
    s.record_failure(reason);
  }
  if (ended != nullptr) ended(ended_context);
  return nullptr;
}
