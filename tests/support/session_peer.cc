// SPDX-License-Identifier: MIT
#include "support/session_peer.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>

#include "proto/batch.h"
#include "support/stream_sender.h"

namespace session_peer {

namespace {

// The ALPN wire form of the session's protocol name, written here.
const unsigned char kAlpn[] = {6, 'z', 'a', 'r', 'n', '/', '2'};

}  // namespace

// A failed connect returns early and leaves conn_ empty, so callers test the object before using
// it.
sender::sender(int port, SSL_CTX *client, bool ask) {
  // A receiver that goes away makes a write fail, not end the test.
  signal(SIGPIPE, SIG_IGN);
  unique_fd fd = stream_sender::connect_to("127.0.0.1", port, 5000);
  if (!fd) return;
  stream_sender::big_send_buffer(fd.get());
  // The list is set on the caller's context, which may serve several senders. The other branch
  // clears it, or a sender that does not ask would inherit the list of an earlier one that did.
  // Both must come before the handshake.
  if (ask) SSL_CTX_set_alpn_protos(client, kAlpn, sizeof kAlpn);
  else SSL_CTX_set_alpn_protos(client, nullptr, 0);
  conn_ = tls_peer::handshake(std::move(fd), client, 5000);
}

bool sender::agreed() const {
  const unsigned char *name = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(conn_.ssl.get(), &name, &len);
  // Without an agreed protocol len is 0, and the length test keeps memcmp off the null name.
  return len == 6 && std::memcmp(name, "zarn/2", 6) == 0;
}

bool sender::send(const std::string &bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    std::size_t put = 0;
    if (SSL_write_ex(conn_.ssl.get(), bytes.data() + done, bytes.size() - done, &put) != 1) {
      ERR_clear_error();
      return false;
    }
    done += put;
  }
  return true;
}

// Only names and sizes go out here; the data follows through send_file. False means either that
// the codec refused the announcement or that the write failed.
bool sender::announce(const std::string &name, const std::string &device, const std::vector<file> &files) {
  zarn::batch_announcement a;
  a.name = name;
  a.device = device;
  for (const file &f : files) a.files.push_back({f.name, f.data.size()});
  std::vector<uint8_t> bytes;
  const char *why = nullptr;
  if (!zarn::encode_announcement(a, &bytes, &why)) return false;
  return send(std::string(bytes.begin(), bytes.end()));
}

bool sender::send_file(const file &f, bool flip) {
  // The flip inverts the lowest bit of the sum alone; header and data stay right, so the checksum
  // is the only mismatch.
  const uint64_t sum = stream_sender::reference_xxh64(f.data) ^ (flip ? 1u : 0u);
  return send(stream_sender::header(f.name, f.data.size()) + f.data + stream_sender::le64(sum));
}

verdict sender::read_verdict(int timeout_ms) {
  // 1500 ms becomes 1 s and 500000 µs. The limit applies to each wait on the socket, not to the
  // whole verdict, and timeout_ms must be above 0, since a zero SO_RCVTIMEO means no limit.
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  setsockopt(conn_.fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  verdict v;
  char c = 0;
  std::size_t got = 0;
  if (SSL_read_ex(conn_.ssl.get(), &c, 1, &got) != 1) {
    ERR_clear_error();
    return v;
  }
  // The cast keeps bytes from 0x80 up from turning negative, where 0xff would look like the -1 of
  // "no verdict".
  v.byte = static_cast<unsigned char>(c);
  for (;;) {
    if (SSL_read_ex(conn_.ssl.get(), &c, 1, &got) != 1) {
      ERR_clear_error();
      // A reason line cut short voids the verdict, though the part read so far stays in `reason`.
      v.byte = -1;
      return v;
    }
    if (c == '\n') return v;
    v.reason += c;
  }
}

bool sender::closed_within(int timeout_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Short waits of 100 ms let the loop look at its deadline even when the receiver stays silent.
  timeval tv{0, 100 * 1000};
  setsockopt(conn_.fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[256];
  while (std::chrono::steady_clock::now() < until) {
    std::size_t got = 0;
    if (SSL_read_ex(conn_.ssl.get(), buf, sizeof buf, &got) == 1) continue;
    // Must come before ERR_clear_error, as it consults the error queue. WANT_READ is a wait that
    // ran out; any other error, a reset as well as an orderly close, counts as closed.
    const int e = SSL_get_error(conn_.ssl.get(), 0);
    ERR_clear_error();
    if (e == SSL_ERROR_WANT_READ) continue;
    return true;
  }
  return false;
}

void sender::cut() { conn_ = tls_peer::connection{}; }

}  // namespace session_peer
