// SPDX-License-Identifier: MIT
#include "support/tls_peer.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <cstdio>
#include <stdexcept>

namespace tls_peer {

namespace {

// Makes TLS 1.3 peers for tests. make_key() builds a self-signed Ed25519 certificate with a server
// and a client context, and both handshake functions go through drive(), which returns an empty
// connection on failure. This callback accepts whatever certificate the other side shows, so
// verification does not end a handshake. client_hello() works in memory and needs no socket.
int accept_any(int, X509_STORE_CTX *) { return 1; }

unique_ctx context(bool server, X509 *cert, EVP_PKEY *pkey) {
  unique_ctx ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
      SSL_CTX_use_certificate(ctx.get(), cert) != 1 || SSL_CTX_use_PrivateKey(ctx.get(), pkey) != 1)
    throw std::runtime_error("test TLS context");
  // SSL_VERIFY_PEER is also what makes a server ask for the client's certificate.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, accept_any);
  return ctx;
}

// Hashes the encoded public key and not the whole certificate, so two certificates for one key
// share a fingerprint.
std::string fingerprint(X509 *cert) {
  unsigned char *der = nullptr;
  // Given a null pointer, the call allocates the buffer itself, hence the OPENSSL_free below.
  const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  if (len <= 0) return "";
  unsigned char digest[32];
  unsigned int digest_len = 0;
  EVP_Digest(der, static_cast<size_t>(len), digest, &digest_len, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  // Base64 by hand, without padding: 32 bytes give 43 characters.
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out = "SHA256:";
  unsigned bits = 0, value = 0;
  for (unsigned char byte : digest) {
    // Old bits may run off the top, as the mask picks just the 6 wanted. The first byte leaves 2
    // bits over, the second 4, the third none.
    value = value << 8 | byte;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += alphabet[(value >> bits) & 63];
    }
  }
  // Of 256 bits, 42 characters take 252; the last 4 are moved up by 2 to form the 43rd.
  if (bits > 0) out += alphabet[(value << (6 - bits)) & 63];
  return out;
}

// The caller frees the result with X509_free; null means the file did not open or gave no PEM
// certificate.
X509 *read_cert(const std::string &path) {
  FILE *f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return nullptr;
  X509 *cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return cert;
}

// Drives one side of a handshake on a blocking socket with a time-out.
connection drive(unique_fd fd, SSL_CTX *ctx, bool server, int timeout_ms) {
  // 1500 ms becomes 1 s and 500000 us. The limit holds for each read or write, not for the
  // handshake as a whole, and stays set on the returned socket.
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  unique_ssl ssl(SSL_new(ctx));
  if (!ssl || SSL_set_fd(ssl.get(), fd.get()) != 1) return {};
  const int r = server ? SSL_accept(ssl.get()) : SSL_connect(ssl.get());
  // The error queue belongs to the thread, and leftovers would mislead a later SSL_get_error.
  ERR_clear_error();
  if (r != 1) return {};
  // SSL_set_fd does not take over the descriptor, so it has to travel along with ssl.
  return {std::move(fd), std::move(ssl)};
}

}  // namespace

key make_key(const std::string &name) {
  EVP_PKEY *pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  X509 *cert = X509_new();
  // Versions count from 0, so 2 means X.509 v3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char *>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
  X509_set_pubkey(cert, pkey);
  // Ed25519 takes no separate digest, hence the null.
  if (X509_sign(cert, pkey, nullptr) <= 0) throw std::runtime_error("test certificate");
  key k{context(true, cert, pkey), context(false, cert, pkey), fingerprint(cert)};
  // The contexts hold their own references to the certificate and key, so ours can go.
  X509_free(cert);
  EVP_PKEY_free(pkey);
  return k;
}

std::string fingerprint_of_file(const std::string &path) {
  X509 *cert = read_cert(path);
  if (cert == nullptr) return "";
  std::string fp = fingerprint(cert);
  X509_free(cert);
  return fp;
}

std::string subject_of_file(const std::string &path) {
  X509 *cert = read_cert(path);
  if (cert == nullptr) return "";
  // Stays empty when the subject has no common name.
  char name[256] = "";
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name, sizeof name);
  X509_free(cert);
  return name;
}

connection handshake(unique_fd fd, SSL_CTX *client, int timeout_ms) {
  return drive(std::move(fd), client, false, timeout_ms);
}

connection accept_handshake(unique_fd fd, SSL_CTX *server, int timeout_ms) {
  return drive(std::move(fd), server, true, timeout_ms);
}

std::string client_hello(SSL_CTX *client) {
  unique_ssl ssl(SSL_new(client));
  BIO *in = BIO_new(BIO_s_mem());
  BIO *out = BIO_new(BIO_s_mem());
  // Hands both BIOs to ssl, which frees them; the text is copied out before that happens.
  SSL_set_bio(ssl.get(), in, out);
  SSL_connect(ssl.get());  // wants to read: the ClientHello is written
  ERR_clear_error();
  char *data = nullptr;
  const long n = BIO_get_mem_data(out, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace tls_peer
