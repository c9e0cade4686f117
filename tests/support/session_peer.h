// SPDX-License-Identifier: MIT
// A session's sending end written for the tests: a TLS client (OpenSSL
// directly, its own key) that asks for a session by ALPN, sends an
// announcement, then files as header, data and XXH64 (libxxhash), and reads
// the receiver's verdicts byte by byte. It shares no code with the
// library's sender, so a fault on one side cannot hide one on the other.
// Every wait is bounded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/tls_peer.h"

namespace session_peer {

struct file {
  std::string name;  // the relative path announced
  std::string data;
};

// A verdict as the receiver sent it: its byte and reason line (without the
// newline). `byte` is -1 when the connection ended (or timed out) first.
struct verdict {
  int byte = -1;
  std::string reason;
};

class sender {
 public:
  // Connects to 127.0.0.1:`port` and runs the handshake, asking for a
  // session unless `ask` is false. SIGPIPE is ignored from then on.
  sender(int port, SSL_CTX *client, bool ask = true);
  explicit operator bool() const { return static_cast<bool>(conn_); }
  // Whether the receiver agreed to a session (ALPN).
  bool agreed() const;

  // The announcement of `files` with the batch name `name` and device name
  // `device`, encoded by the library's codec (its bytes are pinned by the
  // codec's own test).
  bool announce(const std::string &name, const std::string &device, const std::vector<file> &files);
  // Raw bytes (a hand-made announcement, a cut stream).
  bool send(const std::string &bytes);
  // One file's stream; with `flip` its checksum is wrong by one bit.
  bool send_file(const file &f, bool flip = false);
  // Reads one verdict message.
  verdict read_verdict(int timeout_ms = 10000);
  // True when the receiver closed the connection within timeout_ms
  // (anything it sent before is skipped).
  bool closed_within(int timeout_ms);
  // Ends the connection without TLS's farewell.
  void cut();

 private:
  tls_peer::connection conn_;
};

}  // namespace session_peer
