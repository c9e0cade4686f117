// SPDX-License-Identifier: MIT
// TLS peers of the tests' own: a key and self-signed certificate made here
// (not by the library), a blocking TLS client, the bytes of a ClientHello,
// and the fingerprint of a certificate file worked out step by step, so that
// the library's fingerprints are checked against a reading of their own.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "core/fd.h"

namespace tls_peer {

struct ctx_free {
  void operator()(SSL_CTX *c) const { SSL_CTX_free(c); }
};
struct ssl_free {
  void operator()(SSL *s) const { SSL_free(s); }
};
using unique_ctx = std::unique_ptr<SSL_CTX, ctx_free>;
using unique_ssl = std::unique_ptr<SSL, ssl_free>;

// An Ed25519 key with a self-signed certificate naming `name`, in a server
// and a client context (TLS 1.3, any peer certificate accepted).
struct key {
  unique_ctx server;
  unique_ctx client;
  std::string fingerprint;  // "SHA256:" + unpadded base64 of the SPKI's hash
};
key make_key(const std::string &name);

// "SHA256:..." of the certificate in the PEM file `path`; "" when unreadable.
std::string fingerprint_of_file(const std::string &path);
// The common name of the certificate in `path`.
std::string subject_of_file(const std::string &path);

// A TLS connection made by the test.
struct connection {
  unique_fd fd;
  unique_ssl ssl;
  explicit operator bool() const { return ssl != nullptr; }
};
// Connects `fd` (connected TCP, blocking) and runs the client handshake
// within timeout_ms. Empty on failure.
connection handshake(unique_fd fd, SSL_CTX *client, int timeout_ms = 5000);
// Accepts the server side of a handshake on `fd` within timeout_ms.
connection accept_handshake(unique_fd fd, SSL_CTX *server, int timeout_ms = 5000);

// The first flight a client of `client` sends: one ClientHello record.
std::string client_hello(SSL_CTX *client);

}  // namespace tls_peer
