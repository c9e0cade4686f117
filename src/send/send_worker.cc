// The send worker: one transfer of g_send_file to g_send_host, its console
// lines, and its outcome in g_send.
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/clock.h"
#include "core/error.h"
#include "core/fd.h"
#include "core/net.h"
#include "proto/stream.h"
#include "proto/xxh64.h"
#include "send/progress.h"
#include "send/send_state.h"
#include "send/target.h"

namespace {

// While data flows the progress line is redrawn at most this often.
constexpr double kProgressInterval = 0.1;
constexpr std::size_t kServiceSize = 16;

struct addrinfo_deleter {
  void operator()(addrinfo *list) const { freeaddrinfo(list); }
};
using unique_addrinfo = std::unique_ptr<addrinfo, addrinfo_deleter>;
using unique_buffer = std::unique_ptr<unsigned char, free_deleter>;

// Where a piece sits in the data buffer decides how fast the kernel copies
// it: on common CPUs its copy loop is an order of magnitude slower when the
// destination lies 1 to 63 bytes past the source modulo 4 KiB. Pieces are read
// from page-aligned file offsets (page cache to buffer) and then land in the
// socket's pages at their stream offset, header plus data sent (buffer to
// socket). Starting each piece at the header's offset within a page, or at 64
// when that is 1 to 63, keeps both copies clear of the slow case.
constexpr std::size_t kCopyClearance = 64;

unsigned char *place_piece(unsigned char *block, std::size_t header_bytes) {
  std::size_t offset = header_bytes % zarn::kPageBytes;
  if (offset != 0 && offset < kCopyClearance) offset = kCopyClearance;
  const auto address = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t page = (address + zarn::kPageBytes - 1) & ~(std::uintptr_t{zarn::kPageBytes} - 1);
  return block + (page - address) + offset;
}

// A receiver whose machine vanishes (powered off, cable pulled) answers
// nothing, not even with a reset, and TCP by itself would hold the send for a
// quarter of an hour or more. So the worker watches its peer:
//  - with nothing outstanding (the wait for the verdict once every byte has
//    been acknowledged), keep-alive probes find a silent peer within
//    kKeepIdle + kKeepCount * kKeepInterval seconds;
//  - otherwise every call waits at most kStallCheckSeconds and then asks TCP
//    when the peer last acknowledged anything. Data in flight that nobody
//    has acknowledged for kInFlightLimitMs means the peer is gone. Data held
//    back by a closed window gets kClosedWindowLimitMs: a living receiver
//    answers the kernel's window probes, which are at most two minutes apart.
// A receiver that is alive but whose host has not decided yet keeps
// answering, and so keeps the sender waiting without limit. (TCP_USER_TIMEOUT
// would not do: it also ends a connection whose window stays closed while the
// peer answers every probe.)
constexpr int kKeepIdle = 20;     // seconds of silence before the first keep-alive probe
constexpr int kKeepInterval = 5;  // seconds between keep-alive probes
constexpr int kKeepCount = 5;     // unanswered probes that end the connection
constexpr int kStallCheckSeconds = 5;
constexpr uint32_t kInFlightLimitMs = 45000;
constexpr uint32_t kClosedWindowLimitMs = 180000;

void watch_peer(int sock) {
  const int one = 1;
  setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt(sock, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdle, sizeof kKeepIdle);
  setsockopt(sock, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepInterval, sizeof kKeepInterval);
  setsockopt(sock, IPPROTO_TCP, TCP_KEEPCNT, &kKeepCount, sizeof kKeepCount);
  timeval wait{};
  wait.tv_sec = kStallCheckSeconds;
  setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
}

// True when the peer has not acknowledged what it owes us for too long.
bool peer_vanished(int sock) {
  tcp_info info{};
  socklen_t len = sizeof info;
  int queued = 0;  // bytes in the send queue, sent or not
  if (getsockopt(sock, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || ioctl(sock, SIOCOUTQ, &queued) != 0)
    return false;  // nothing to judge by: go on as TCP would
  if (info.tcpi_unacked > 0) return info.tcpi_last_ack_recv >= kInFlightLimitMs;
  if (queued > 0) return info.tcpi_last_ack_recv >= kClosedWindowLimitMs;
  return false;  // nothing outstanding: the keep-alive probes watch the peer
}

// The stall check of every call on the connection. On giving up the
// connection is aborted, so that the kernel does not go on retransmitting to
// a machine that is gone once the socket is closed.
bool keep_waiting(int sock) {
  if (!peer_vanished(sock)) return true;
  const linger abort_on_close{1, 0};
  setsockopt(sock, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  return false;
}

// Resolves `host` (IPv4 only) and connects to the first address found; no
// other address is tried. Prints the failure line and returns no socket when
// a step fails. The resolver's results are freed before it returns.
unique_fd connect_to(const char *host, int port) {
  char service[kServiceSize];
  std::snprintf(service, sizeof service, "%d", port);
  addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  const int rc = getaddrinfo(host, service, &hints, &found);
  if (rc != 0) {
    std::fprintf(stderr, "error: cannot resolve '%s': %s\n", host, gai_strerror(rc));
    return unique_fd();
  }
  unique_addrinfo results(found);
  unique_fd sock(socket(found->ai_family, found->ai_socktype, found->ai_protocol));
  if (!sock) {
    std::fprintf(stderr, "error: socket() failed\n");
    return unique_fd();
  }
  if (connect(sock.get(), found->ai_addr, found->ai_addrlen) != 0) {
    std::fprintf(stderr, "error: connect to %s:%d failed: %s\n", host, port, std::strerror(errno));
    return unique_fd();
  }
  return sock;
}

bool send_header(int sock, const char *name, uint32_t name_len, uint64_t total) {
  uint8_t length[zarn::kNameLengthBytes];
  uint8_t size[zarn::kSizeBytes];
  zarn::put_le32(length, name_len);
  zarn::put_le64(size, total);
  return send_all_watched(sock, length, sizeof length, keep_waiting) &&
         send_all_watched(sock, name, name_len, keep_waiting) &&
         send_all_watched(sock, size, sizeof size, keep_waiting);
}

// Reads, hashes and writes the file's first `total` bytes in pieces of at
// most CHUNK_SIZE through `buffer`, reporting each piece to the progress
// callback and redrawing the progress line at most every kProgressInterval.
// Prints the failure lines and returns false when a read or a write fails.
bool send_data(int file, int sock, unsigned char *buffer, const char *name, uint64_t total,
               double start, xxh64_state *hash, uint64_t *sent_out) {
  uint64_t sent = 0;
  double last_shown = 0.0;
  while (sent < total) {
    const std::size_t want = total - sent < CHUNK_SIZE ? static_cast<std::size_t>(total - sent)
                                                       : CHUNK_SIZE;
    const ssize_t got = read(file, buffer, want);
    if (got <= 0) {
      // A file that shrank after its size was taken ends early; that read
      // sets no error number, so say what happened instead.
      const char *why = got == 0 ? "unexpected end of file" : std::strerror(errno);
      std::fprintf(stderr, "\nerror: read failed at offset %llu: %s\n",
                   static_cast<unsigned long long>(sent), why);
      return false;
    }
    const std::size_t piece = static_cast<std::size_t>(got);
    xxh64_update(hash, buffer, piece);
    if (!send_all_watched(sock, buffer, piece, keep_waiting)) {
      std::fprintf(stderr, "\nerror: send failed at offset %llu\n",
                   static_cast<unsigned long long>(sent));
      return false;
    }
    sent += piece;
    *sent_out = sent;
    if (g_zarn_progress_fn) g_zarn_progress_fn(sent, total);
    const double now = now_seconds();
    if (now - last_shown > kProgressInterval) {
      last_shown = now;
      show_progress(name, sent, total, start);
    }
  }
  return true;
}

// Reads the receiver's verdict and prints the outcome. Only ACK counts as
// success: a receiver that stored the file intact always answers ACK, so no
// answer or any other byte leaves the transfer unconfirmed.
bool read_verdict(int sock, const char *size_text, double start, double end, uint64_t total,
                  uint64_t digest) {
  uint8_t verdict = 0;
  if (!recv_all_watched(sock, &verdict, 1, keep_waiting))
    std::fprintf(stderr, "zarn: warning: no response from receiver\n");
  if (verdict == ACK) {
    const double elapsed = end - start;
    const double rate = elapsed > 0 ? static_cast<double>(total) / elapsed : 0;
    char speed[zarn::kFormatSize];
    format_speed(speed, rate);
    std::fprintf(stderr, "zarn: ✓ transfer complete — %s in %.1fs (%s)\n", size_text, elapsed,
                 speed);
    std::fprintf(stderr, "zarn: checksum xxh64:%016llx\n", static_cast<unsigned long long>(digest));
    return true;
  }
  if (verdict == NAK) {
    std::fprintf(stderr, "zarn: ✗ checksum MISMATCH — file may be corrupt!\n");
    return false;
  }
  std::fprintf(stderr, "zarn: warning: unexpected response 0x%02x\n", verdict);
  return false;
}

// One transfer from the target to the verdict. Every resource it acquires is
// released by the time it returns.
bool send_file() {
  char target[zarn::kSendHostSize];
  std::snprintf(target, sizeof target, "%s", g_send_host);
  const int port = zarn::split_target(target);

  unique_fd file(open(g_send_file, O_RDONLY | O_CLOEXEC));
  if (!file) {
    std::fprintf(stderr, "error: cannot open '%s': %s\n", g_send_file, std::strerror(errno));
    return false;
  }
  struct stat st;
  if (fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    std::fprintf(stderr, "error: '%s' is not a regular file\n", g_send_file);
    return false;
  }
  const uint64_t total = static_cast<uint64_t>(st.st_size);
  const char *name = zarn::base_name(g_send_file);
  const std::size_t name_len = std::strlen(name);
  if (name_len == 0 || name_len > zarn::kMaxNameLength) {
    std::fprintf(stderr, "error: invalid filename\n");
    return false;
  }

  char size_text[zarn::kFormatSize];
  format_bytes(size_text, static_cast<double>(total));
  std::fprintf(stderr, "zarn: sending '%s' (%s) to %s:%d\n", name, size_text, target, port);

  unique_fd sock = connect_to(target, port);
  if (!sock) return false;
  tune_socket(sock.get());
  watch_peer(sock.get());
  std::fprintf(stderr, "zarn: connected\n");

  if (!send_header(sock.get(), name, static_cast<uint32_t>(name_len), total)) {
    std::fprintf(stderr, "\nerror: send failed\n");
    return false;
  }

  xxh64_state hash;
  xxh64_init(&hash);
  const double start = now_seconds();
  unique_buffer buffer(static_cast<unsigned char *>(std::malloc(zarn::kSendBufferBytes)));
  if (!buffer) {
    std::fprintf(stderr, "error: out of memory\n");
    std::fprintf(stderr, "\nerror: send failed\n");
    return false;
  }
  unsigned char *piece = place_piece(buffer.get(), zarn::kNameLengthBytes + name_len + zarn::kSizeBytes);
  uint64_t sent = 0;
  if (!send_data(file.get(), sock.get(), piece, name, total, start, &hash, &sent)) {
    std::fprintf(stderr, "\nerror: send failed\n");
    return false;
  }
  show_progress(name, sent, total, start);
  buffer.reset();

  const uint64_t digest = xxh64_digest(&hash);
  uint8_t trailer[zarn::kChecksumBytes];
  zarn::put_le64(trailer, digest);
  if (!send_all_watched(sock.get(), trailer, sizeof trailer, keep_waiting)) {
    std::fprintf(stderr, "\nerror: send failed\n");
    return false;
  }
  const double end = now_seconds();  // the wait for the verdict does not count
  std::fprintf(stderr, "\n");
  return read_verdict(sock.get(), size_text, start, end, total, digest);
}

}  // namespace

void *zarn_send_worker(void *) {
  const bool ok = send_file();
  if (!ok) zarn_set_error("send failed (see zarn_last_error / console output)");
  g_send.ok.store(ok ? 1 : 0);
  g_send.finished.store(1);
  g_send.running.store(0);
  return nullptr;
}
