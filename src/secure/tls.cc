// SPDX-License-Identifier: MIT
#include "secure/tls.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "proto/batch.h"

namespace {

// Prefers AES-128-GCM: as safe for this use and the fastest where the CPU
// has AES instructions.
constexpr const char *kCipherSuites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

// Any certificate will do here: the handshake itself proves that the peer
// holds the key of the certificate it presented, and whether that key is
// trusted is decided by its fingerprint, never by a chain.
int accept_any_certificate(int, X509_STORE_CTX *) { return 1; }

struct cached_session {
  std::string receiver;
  SSL_SESSION *session = nullptr;
  unsigned long stored = 0;  // order of storing; 0 for an empty entry
};

std::mutex g_sessions_lock;
cached_session g_sessions[zarn::kCachedSessions];  // guarded by g_sessions_lock
unsigned long g_sessions_stored = 0;               // guarded by g_sessions_lock

}  // namespace

namespace {

// A receiver agrees to a session when the sender asks for one, and to
// nothing otherwise: the connection then carries the one-file stream.
int select_protocol(SSL *, const unsigned char **out, unsigned char *outlen, const unsigned char *in,
                    unsigned int inlen, void *) {
  unsigned char *chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, zarn::kSessionProtocolWire, zarn::kSessionProtocolWireBytes, in,
                            inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

SSL_CTX *make_tls_context(bool server, X509 *cert, EVP_PKEY *key) {
  SSL_CTX *ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (ctx == nullptr) return nullptr;
  const bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) == 1 &&
                  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) == 1 &&
                  SSL_CTX_set_ciphersuites(ctx, kCipherSuites) == 1 && SSL_CTX_use_certificate(ctx, cert) == 1 &&
                  SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
  if (!ok) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  // The stream ends itself (its size, checksum and verdict), so a peer that
  // closes without TLS's own farewell has cut nothing that goes unnoticed.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Records are read a socket's worth at a time, not header and body apart.
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | (server ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0), accept_any_certificate);
  if (server) {
    // Sessions stay here, and the ticket only names one: resuming from a
    // ticket that carries the session would parse the peer's certificate
    // again on every handshake, which in OpenSSL 3.0 costs more than the
    // rest of a resumed handshake. The cache is bounded, and only sessions
    // of transfers that reached their verdict stay in it (keep_session).
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
    SSL_CTX_sess_set_cache_size(ctx, zarn::kServerSessions);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(ctx, 1);
    // Sessions of a server that asks for certificates resume only within a
    // context named so.
    static constexpr unsigned char kContext[] = "zarn";
    SSL_CTX_set_session_id_context(ctx, kContext, sizeof kContext - 1);
    SSL_CTX_set_alpn_select_cb(ctx, select_protocol, nullptr);
  } else {
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  }
  return ctx;
}

void prepare_for_data(SSL *ssl) {
  SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
  SSL_set_default_read_buffer_len(ssl, zarn::kTlsReadBuffer);
  SSL_set_read_ahead(ssl, 1);
}

bool ask_for_session(SSL *ssl) {
  return SSL_set_alpn_protos(ssl, zarn::kSessionProtocolWire, zarn::kSessionProtocolWireBytes) == 0;
}

bool session_agreed(SSL *ssl) {
  const unsigned char *name = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl, &name, &len);
  return len == sizeof zarn::kSessionProtocol - 1 && std::memcmp(name, zarn::kSessionProtocol, len) == 0;
}

void keep_session(SSL *ssl) { SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_SENT_SHUTDOWN); }

bool peer_key_of(SSL *ssl, peer_key *out) {
  *out = peer_key{};
  X509 *cert = SSL_get0_peer_certificate(ssl);
  if (cert == nullptr || !fingerprint_of(cert, out->fingerprint)) return false;
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, out->device, sizeof out->device);
  ERR_clear_error();  // a subject without a common name is no failure
  return true;
}

void tls_error_text(char *out, std::size_t cap, const char *fallback) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) {
    std::snprintf(out, cap, "%s", fallback);
    return;
  }
  const char *reason = ERR_reason_error_string(e);
  if (reason != nullptr)
    std::snprintf(out, cap, "%s", reason);
  else
    ERR_error_string_n(e, out, cap);
}

SSL_SESSION *take_session(const char *receiver) {
  std::lock_guard<std::mutex> guard(g_sessions_lock);
  for (cached_session &c : g_sessions) {
    if (c.session == nullptr || c.receiver != receiver) continue;
    SSL_SESSION *session = c.session;
    c = cached_session{};
    return session;
  }
  return nullptr;
}

void remember_session(const char *receiver, SSL *ssl) {
  // A copy: freeing a connection without TLS's farewell marks its own
  // session as one not to resume.
  SSL_SESSION *current = SSL_get0_session(ssl);
  if (current == nullptr || SSL_SESSION_is_resumable(current) != 1) return;
  SSL_SESSION *session = SSL_SESSION_dup(current);
  if (session == nullptr) return;
  SSL_SESSION *dropped = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_sessions_lock);
    cached_session *slot = &g_sessions[0];
    for (cached_session &c : g_sessions) {
      if (c.session != nullptr && c.receiver == receiver) {
        slot = &c;
        break;
      }
      if (c.stored < slot->stored) slot = &c;
    }
    dropped = slot->session;
    slot->receiver = receiver;
    slot->session = session;
    slot->stored = ++g_sessions_stored;
  }
  SSL_SESSION_free(dropped);
}

void forget_sessions() {
  std::lock_guard<std::mutex> guard(g_sessions_lock);
  for (cached_session &c : g_sessions) {
    SSL_SESSION_free(c.session);
    c = cached_session{};
  }
}

stream_kind classify_stream(const uint8_t *bytes, std::size_t n) {
  static constexpr uint8_t kRecordStart[2] = {0x16, 0x03};
  for (std::size_t i = 0; i < n && i < 2; ++i)
    if (bytes[i] != kRecordStart[i]) return stream_kind::plain;
  if (n < 3) return stream_kind::undecided;
  return bytes[2] != 0 ? stream_kind::tls : stream_kind::plain;
}

namespace {

// By default OpenSSL frees its global state in an exit handler. A send
// worker may still be running when its host exits, and that thread's own
// OpenSSL state is freed when the thread ends, after the handler: the same
// memory freed twice. The library asks OpenSSL, before anything else of it
// runs, to leave its state to the end of the process instead.
[[gnu::constructor]] void keep_openssl_state_to_the_end() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

}  // namespace
