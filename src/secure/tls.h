// SPDX-License-Identifier: MIT
// TLS 1.3 for the transfer stream: the contexts of an identity, the owner of
// one connection's SSL object, what a peer's certificate says, the sender's
// cache of sessions to resume, and how a receiver tells a TLS ClientHello
// from a plain header.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/identity.h"
#include "secure/fingerprint.h"

struct ssl_free {
  void operator()(SSL *ssl) const { SSL_free(ssl); }
};
// Owns one connection's SSL object (never its descriptor).
using unique_ssl = std::unique_ptr<SSL, ssl_free>;

// A context for the receiving (server) or sending (client) end presenting
// `cert` with `key`: TLS 1.3 only, the peer's certificate requested (and
// required by a server), any certificate accepted, since trust is the host's
// decision, by fingerprint. A server issues one session ticket per
// handshake; the sessions stay in the server's cache of at most
// kServerSessions (the least recently used gives way) and the ticket names
// one. Null on failure, the reason in OpenSSL's error queue.
namespace zarn {
inline constexpr long kServerSessions = 256;
}
SSL_CTX *make_tls_context(bool server, X509 *cert, EVP_PKEY *key);

// A sender asks for a session (proto/batch.h) in the handshake of `ssl`, a
// receiver's context agrees whenever asked; after the handshake,
// session_agreed() tells whether the connection carries a session (else the
// one-file stream). False from ask_for_session when no memory was left.
bool ask_for_session(SSL *ssl);
bool session_agreed(SSL *ssl);

// Lets the server's session of `ssl` be resumed after the connection is
// freed without TLS's farewell (freeing one otherwise drops its session
// from the cache): for a connection whose transfer reached its verdict.
void keep_session(SSL *ssl);

// Readies the receiving end of a connection whose handshake is done for the
// data: buffers that stay, and records read ahead kTlsReadBuffer bytes at a
// time, so that one receive takes several records. Larger buffers measured
// no faster (what a receive brings in is decrypted and copied out while it
// is still in the processor's cache) and cost each transfer more memory.
namespace zarn {
inline constexpr std::size_t kTlsReadBuffer = 128 * 1024;
}
void prepare_for_data(SSL *ssl);

// The key the peer of `ssl` presented, and the name its certificate's
// subject carries (its common name, cut to fit). False, both "", when the
// peer presented none. After a resumed handshake these are the ones of the
// session's first handshake.
struct peer_key {
  char fingerprint[zarn::kFingerprintSize] = "";
  char device[zarn::kDeviceNameSize] = "";
};
bool peer_key_of(SSL *ssl, peer_key *out);

// The text of the first error OpenSSL queued for this thread, or `fallback`;
// the queue is emptied either way.
void tls_error_text(char *out, std::size_t cap, const char *fallback);

// The sender's sessions, one per receiver address ("ip:port"), at most
// kCachedSessions (the least recently stored gives way). A taken session is
// the caller's (SSL_SESSION_free; SSL_set_session takes a reference of its
// own); null when none. Safe from any thread.
namespace zarn {
inline constexpr int kCachedSessions = 16;
}
SSL_SESSION *take_session(const char *receiver);
// Keeps the session of `ssl` for the next connection to `receiver`, when it
// can be resumed.
void remember_session(const char *receiver, SSL *ssl);
// Drops every kept session (a new identity is in effect).
void forget_sessions();

// What the first bytes of a connection say about it: a TLS record starts
// 0x16 0x03 and a non-zero byte; a plain header's third and fourth bytes are
// zero (its name length is at most 4096).
enum class stream_kind { undecided, plain, tls };
stream_kind classify_stream(const uint8_t *bytes, std::size_t n);
