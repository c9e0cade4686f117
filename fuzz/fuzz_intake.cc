// SPDX-License-Identifier: MIT
// Offer headers from anyone on the network, through the receiver's own accept
// thread: accepting, header reading and checking, base name, filing in the
// lowest free slot, and the refusal of a full queue.
//
// The input:
//   bytes 0-1  mask of the slots already taken (bit i: slot i), little-endian
//   the rest   what the sender writes on its connection; then it shuts down
//              its writing side
//
// The accept thread is the library's, started directly on a listener of
// this process's own; zarn_recv_start is never called, so discovery never
// starts and nothing goes near a network. The listener is a Unix stream
// socket in the abstract namespace: the thread's accept, reads and closes
// behave as with TCP, without ports or TIME_WAIT, so millions of
// connections cost nothing outside the process.
//
// Whether the offer must be filed, dropped or refused, and with what name, is
// decided here from the raw bytes, independently of the library.
//
// The receiver has an identity open, so the first bytes decide between the
// plain header and a TLS handshake: an input that begins like a TLS record
// (0x16 0x03 and a non-zero byte) goes into the handshake, which parses the
// ClientHello and whatever follows it. No input can finish a handshake (its
// Finished depends on keys the fuzzer does not have), so such a connection
// is always dropped; what the receiver answered before must be TLS records.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "core/error.h"
#include "core/net.h"
#include "discovery/discovery.h"
#include "fuzz_check.h"
#include "proto/stream.h"
#include "recv/receiver.h"
#include "recv/recv_state.h"
#include "secure/keys.h"
#include "zarn.h"

namespace {

// The longest header plus some data behind it; the receiver reads nothing
// past the header, so longer inputs add nothing.
constexpr std::size_t kMaxWire = 4 + zarn::kMaxNameLength + 8 + 256;
constexpr auto kOutcomeDeadline = std::chrono::seconds(8);
constexpr const char *kTakenName = "taken-slot";
constexpr int kTakenSock = -1;

sockaddr_un g_address;
socklen_t g_address_len;
zarn::Receiver *g_receiver;  // the receiver whose accept thread is fuzzed

enum class outcome { dropped, filed, refused, handshake };

struct expectation {
  outcome what = outcome::dropped;
  std::string name;  // the base name as filed
  uint64_t size = 0;
  std::size_t header_len = 0;
};

// The receiver's rules, read straight from the bytes.
expectation expect(const uint8_t *wire, std::size_t n, bool queue_full) {
  expectation e;
  if (n >= 3 && wire[0] == 0x16 && wire[1] == 0x03 && wire[2] != 0) {
    e.what = outcome::handshake;
    return e;
  }
  if (n < 4) return e;
  const uint32_t len = wire[0] | wire[1] << 8 | wire[2] << 16 | static_cast<uint32_t>(wire[3]) << 24;
  if (len < 1 || len > 4096 || n < 4 + std::size_t{len}) return e;
  std::size_t text_len = 0;
  while (text_len < len && wire[4 + text_len] != 0) ++text_len;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text_len; ++i)
    if (wire[4 + i] == '/' || wire[4 + i] == '\\') start = i + 1;
  if (start == text_len) return e;  // empty, or ends in a separator
  if (n < 12 + std::size_t{len}) return e;
  for (int i = 7; i >= 0; --i) e.size = e.size << 8 | wire[4 + len + i];
  std::size_t keep = text_len - start;
  if (keep > zarn::kSlotNameSize - 1) keep = zarn::kSlotNameSize - 1;
  e.name.assign(reinterpret_cast<const char *>(wire + 4 + start), keep);
  e.header_len = 12 + len;
  e.what = queue_full ? outcome::refused : outcome::filed;
  return e;
}

// The answer of a handshake that could not finish: whole TLS records (a
// handshake flight, an alert). An alert sent before any version was agreed
// carries the version the client claimed, so only type and length count.
bool tls_records_only(const std::string &answer) {
  std::size_t at = 0;
  while (at < answer.size()) {
    if (answer.size() - at < 5) return false;
    const auto type = static_cast<uint8_t>(answer[at]);
    if (type != 0x14 && type != 0x15 && type != 0x16 && type != 0x17) return false;
    at += 5 + (static_cast<uint8_t>(answer[at + 3]) << 8 | static_cast<uint8_t>(answer[at + 4]));
  }
  return at == answer.size();
}

void open_identity() {
  char dir[] = "/tmp/zarn-fuzz-XXXXXX";
  FUZZ_CHECK(mkdtemp(dir) != nullptr);
  FUZZ_CHECK(zarn_identity_open(dir) == 0);
}

void start_accept_thread() {
  open_identity();
  ignore_sigpipe();  // as the start functions do: a refused sender may be gone
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(listener >= 0);
  sockaddr_un any{};
  any.sun_family = AF_UNIX;
  // Binding just the family picks a fresh abstract name for this process.
  FUZZ_CHECK(bind(listener, reinterpret_cast<sockaddr *>(&any), sizeof(sa_family_t)) == 0);
  FUZZ_CHECK(listen(listener, 16) == 0);
  g_address_len = sizeof g_address;
  FUZZ_CHECK(getsockname(listener, reinterpret_cast<sockaddr *>(&g_address), &g_address_len) == 0);
  // Lives as long as the process.
  g_receiver = new zarn::Receiver;
  FUZZ_CHECK(g_receiver->serve(unique_fd(listener)) == 0);
}

void set_slots(unsigned taken) {
  std::lock_guard<std::mutex> guard(g_receiver->state().lock);
  for (int i = 0; i < MAX_PENDING; ++i) {
    recv_slot &s = g_receiver->state().slots[i];
    s = recv_slot{};
    if (taken & (1u << i)) {
      s.in_use = 1;
      s.sock = kTakenSock;
      std::snprintf(s.name, sizeof s.name, "%s", kTakenName);
    }
  }
}

// The slot the accept thread filed, or -1.
int filed_slot(unsigned taken) {
  std::lock_guard<std::mutex> guard(g_receiver->state().lock);
  for (int i = 0; i < MAX_PENDING; ++i)
    if (!(taken & (1u << i)) && g_receiver->state().slots[i].in_use) return i;
  return -1;
}

bool fd_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

int lowest_free_fd() {
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  close(fd);
  return fd;
}

// Which of the 16 descriptors from `first` on are open, as a mask.
unsigned open_fds(int first) {
  unsigned mask = 0;
  for (int i = 0; i < 16; ++i)
    if (fd_open(first + i)) mask |= 1u << i;
  return mask;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  static const bool started = (start_accept_thread(), true);
  (void)started;
  if (size < 2) return 0;
  const unsigned taken = data[0] | data[1] << 8;
  const uint8_t *wire = data + 2;
  std::size_t wire_len = size - 2;
  if (wire_len > kMaxWire) wire_len = kMaxWire;
  const expectation e = expect(wire, wire_len, taken == 0xFFFF);

  clear_error();
  set_slots(taken);
  const int first_fd = lowest_free_fd();
  const unsigned fds_before = open_fds(first_fd);

  const int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(client >= 0);
  FUZZ_CHECK(connect(client, reinterpret_cast<sockaddr *>(&g_address), g_address_len) == 0);
  // The whole header fits the socket buffer, so this never waits on the reader.
  if (wire_len > 0) FUZZ_CHECK(send(client, wire, wire_len, MSG_NOSIGNAL) == static_cast<ssize_t>(wire_len));
  shutdown(client, SHUT_WR);

  // Wait until the offer is filed, or the receiver has closed its end.
  // A handshake's answer can be long; it is read whole.
  std::string answer;
  bool closed = false;
  int slot = -1;
  const auto deadline = std::chrono::steady_clock::now() + kOutcomeDeadline;
  while (!closed && (slot = filed_slot(taken)) < 0) {
    FUZZ_CHECK(std::chrono::steady_clock::now() < deadline);
    pollfd p{client, POLLIN, 0};
    if (poll(&p, 1, 0) > 0) {
      char buf[4096];
      const ssize_t got = recv(client, buf, sizeof buf, MSG_DONTWAIT);
      if (got > 0) answer.append(buf, static_cast<std::size_t>(got));
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) closed = true;
    } else {
      std::this_thread::yield();
    }
  }

  switch (e.what) {
    case outcome::dropped:
      FUZZ_CHECK(closed && slot < 0);  // nothing filed from a bad header
      FUZZ_CHECK(answer.empty());      // and no verdict sent
      FUZZ_CHECK(zarn_last_error()[0] == '\0');
      break;
    case outcome::handshake:
      FUZZ_CHECK(closed && slot < 0);  // no offer without a whole handshake
      FUZZ_CHECK(tls_records_only(answer));
      FUZZ_CHECK(zarn_last_error()[0] == '\0');
      break;
    case outcome::refused:
      FUZZ_CHECK(closed && slot < 0);
      FUZZ_CHECK(answer == std::string(1, static_cast<char>(NAK)) + "receive queue full\n");
      // The text is set just after the close the client saw.
      while (std::strcmp(zarn_last_error(), "receive queue full") != 0) {
        FUZZ_CHECK(std::chrono::steady_clock::now() < deadline);
        std::this_thread::yield();
      }
      break;
    case outcome::filed: {
      FUZZ_CHECK(!closed && slot >= 0);
      for (int i = 0; i < slot; ++i) FUZZ_CHECK(taken & (1u << i));  // the lowest free slot
      std::lock_guard<std::mutex> guard(g_receiver->state().lock);
      const recv_slot &s = g_receiver->state().slots[slot];
      const std::size_t len = strnlen(s.name, sizeof s.name);
      FUZZ_CHECK(len > 0 && len < sizeof s.name);  // non-empty, terminated, at most 4095
      FUZZ_CHECK(std::memchr(s.name, '/', len) == nullptr && std::memchr(s.name, '\\', len) == nullptr);
      FUZZ_CHECK(e.name == s.name);
      FUZZ_CHECK(s.size == e.size);
      FUZZ_CHECK(s.accepted == 0 && !s.worker.joinable());
      FUZZ_CHECK(strnlen(s.ip, sizeof s.ip) < sizeof s.ip);
      // The connection is kept, with the data behind the header unread.
      FUZZ_CHECK(fd_open(s.sock));
      std::string rest;
      char buf[512];
      ssize_t got;
      while ((got = recv(s.sock, buf, sizeof buf, MSG_DONTWAIT)) > 0) rest.append(buf, static_cast<std::size_t>(got));
      FUZZ_CHECK(rest.size() == wire_len - e.header_len);
      FUZZ_CHECK(std::memcmp(rest.data(), wire + e.header_len, rest.size()) == 0);
      FUZZ_CHECK(zarn_last_error()[0] == '\0');
      break;
    }
  }

  // Nothing else changed: the slots taken before are as they were, no other
  // slot is in use.
  {
    std::lock_guard<std::mutex> guard(g_receiver->state().lock);
    for (int i = 0; i < MAX_PENDING; ++i) {
      const recv_slot &s = g_receiver->state().slots[i];
      if (taken & (1u << i)) {
        FUZZ_CHECK(s.in_use == 1 && s.sock == kTakenSock && std::strcmp(s.name, kTakenName) == 0);
      } else if (i != slot) {
        FUZZ_CHECK(s.in_use == 0);
      }
    }
    if (slot >= 0) close(g_receiver->state().slots[slot].sock);
  }
  set_slots(0);
  close(client);
  // No descriptor left behind by the accept thread.
  FUZZ_CHECK(open_fds(first_fd) == fds_before);
  FUZZ_CHECK(!zarn::default_discovery().running());  // discovery never started
  return 0;
}
