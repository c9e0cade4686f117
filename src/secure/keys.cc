// SPDX-License-Identifier: MIT
#include "secure/keys.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/error.h"
#include "core/fd.h"
#include "core/identity.h"
#include "secure/tls.h"

namespace {

struct pkey_free {
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct x509_free {
  void operator()(X509 *c) const { X509_free(c); }
};
struct ctx_free {
  void operator()(SSL_CTX *c) const { SSL_CTX_free(c); }
};
struct file_close {
  void operator()(FILE *f) const { std::fclose(f); }
};
using unique_pkey = std::unique_ptr<EVP_PKEY, pkey_free>;
using unique_x509 = std::unique_ptr<X509, x509_free>;
using unique_ctx = std::unique_ptr<SSL_CTX, ctx_free>;
using unique_file = std::unique_ptr<FILE, file_close>;

// The certificate's validity: from a day back (clocks of two machines
// differ) for a hundred years. Nobody checks it: trust is by key.
constexpr long kValidBefore = 24L * 3600;
constexpr int kValidDays = 36500;
constexpr int kSerialBytes = 16;

// The identity in effect, replaced whole under the lock.
std::mutex g_lock;
SSL_CTX *g_server = nullptr;  // guarded by g_lock
SSL_CTX *g_client = nullptr;  // guarded by g_lock
char g_fingerprint[zarn::kFingerprintSize] = "";  // guarded by g_lock

// The reason of the first failure OpenSSL queued, or `fallback`.
std::string openssl_reason(const char *fallback) {
  char text[256];
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return fallback;
  ERR_error_string_n(e, text, sizeof text);
  return text;
}

// Makes `dir` and its missing parents, each new one private (0700).
bool make_folder(const std::string &dir) {
  for (std::size_t at = 1; at <= dir.size(); ++at) {
    if (at < dir.size() && dir[at] != '/') continue;
    const std::string part = dir.substr(0, at);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  return true;
}

// Writes `write` into a new private file beside `path` and puts it in place:
// with link() when `replace` is false (an existing file wins, EEXIST), else
// with rename(). False with errno set.
template <typename Write>
bool put_file(const std::string &path, mode_t mode, bool replace, Write write) {
  std::string temp = path + ".XXXXXX";
  unique_fd fd(mkstemp(temp.data()));
  if (!fd) return false;
  bool ok = fchmod(fd.get(), mode) == 0;
  if (ok) {
    unique_file f(fdopen(fd.get(), "w"));
    if (f) fd.release();  // the stream owns it now
    errno = EIO;          // what a failed write or flush leaves unsaid
    ok = f && write(f.get()) && std::fflush(f.get()) == 0 && fsync(fileno(f.get())) == 0;
  }
  if (ok) ok = replace ? rename(temp.c_str(), path.c_str()) == 0 : link(temp.c_str(), path.c_str()) == 0;
  const int err = errno;
  unlink(temp.c_str());
  errno = err;
  return ok;
}

enum class key_read { ok, missing, failed };

// Reads the key at `path`, refusing one that others may read or write.
key_read read_key(const std::string &path, unique_pkey *key) {
  unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT) return key_read::missing;
    set_error("identity key %s: cannot open: %s", path.c_str(), std::strerror(errno));
    return key_read::failed;
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    set_error("identity key %s: not a regular file", path.c_str());
    return key_read::failed;
  }
  if ((st.st_mode & 077) != 0) {
    set_error("identity key %s: permissions %04o are too open (others can %s it); it must be 0600", path.c_str(),
              static_cast<unsigned>(st.st_mode & 07777), (st.st_mode & 044) != 0 ? "read" : "change");
    return key_read::failed;
  }
  unique_file f(fdopen(fd.get(), "r"));
  if (!f) {
    set_error("identity key %s: cannot read: %s", path.c_str(), std::strerror(errno));
    return key_read::failed;
  }
  fd.release();  // the stream owns it now
  key->reset(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr));
  if (!*key) {
    set_error("identity key %s: not a private key in PEM form: %s", path.c_str(),
              openssl_reason("unreadable").c_str());
    return key_read::failed;
  }
  if (EVP_PKEY_get_id(key->get()) != EVP_PKEY_ED25519) {
    set_error("identity key %s: not an Ed25519 private key", path.c_str());
    return key_read::failed;
  }
  return key_read::ok;
}

// The key at `path`, made there when there is none.
unique_pkey load_or_create_key(const std::string &path) {
  unique_pkey key;
  switch (read_key(path, &key)) {
    case key_read::ok: return key;
    case key_read::failed: return nullptr;
    case key_read::missing: break;
  }
  unique_pkey made(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!made) {
    set_error("identity key %s: cannot make a key: %s", path.c_str(), openssl_reason("no key").c_str());
    return nullptr;
  }
  const bool put = put_file(path, 0600, false, [&](FILE *f) {
    return PEM_write_PrivateKey(f, made.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
  if (put) return made;
  // Another process made the key first: that one is the identity.
  if (errno == EEXIST && read_key(path, &key) == key_read::ok) return key;
  if (errno != EEXIST) set_error("identity key %s: cannot write: %s", path.c_str(), std::strerror(errno));
  return nullptr;
}

// The common name of a certificate's subject, "" when it has none.
std::string subject_name(X509 *cert) {
  char name[zarn::kDeviceNameSize] = "";
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name, sizeof name);
  return name;
}

// The device name as the certificate carries it: cut to what a common name
// takes, "device" when the system's name does not form one.
std::string certificate_name() {
  char device[zarn::kDeviceNameSize];
  get_device_name();
  copy_device_name(device);
  std::string name(device);
  if (name.size() > zarn::kCertNameMax) name.resize(zarn::kCertNameMax);
  return name.empty() ? "device" : name;
}

unique_x509 make_certificate(EVP_PKEY *key, const std::string &name) {
  unique_x509 cert(X509_new());
  if (!cert || X509_set_version(cert.get(), 2) != 1) return nullptr;
  unsigned char serial[kSerialBytes];
  if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  serial[0] &= 0x7f;  // a positive number
  BIGNUM *bn = BN_bin2bn(serial, sizeof serial, nullptr);
  const bool numbered = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(bn);
  if (!numbered) return nullptr;
  X509_NAME *subject = X509_get_subject_name(cert.get());
  const auto *text = reinterpret_cast<const unsigned char *>(name.c_str());
  if (X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8, text, -1, -1, 0) != 1) {
    ERR_clear_error();
    const auto *plain = reinterpret_cast<const unsigned char *>("device");
    if (X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_ASC, plain, -1, -1, 0) != 1) return nullptr;
  }
  if (X509_set_issuer_name(cert.get(), subject) != 1 || X509_set_pubkey(cert.get(), key) != 1) return nullptr;
  if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kValidBefore) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(cert.get()), kValidDays, 0, nullptr) == nullptr)
    return nullptr;
  if (X509_sign(cert.get(), key, nullptr) <= 0) return nullptr;  // Ed25519 takes no digest
  return cert;
}

// The certificate at `path` when it is of `key` and names the device as
// `name`; else a new one, written there.
unique_x509 load_or_make_certificate(const std::string &path, EVP_PKEY *key, const std::string &name) {
  {
    unique_file f(std::fopen(path.c_str(), "re"));
    unique_x509 cert(f ? PEM_read_X509(f.get(), nullptr, nullptr, nullptr) : nullptr);
    if (cert && X509_check_private_key(cert.get(), key) == 1 && subject_name(cert.get()) == name) return cert;
    ERR_clear_error();
  }
  unique_x509 cert = make_certificate(key, name);
  if (!cert) {
    set_error("identity certificate %s: cannot make it: %s", path.c_str(), openssl_reason("failed").c_str());
    return nullptr;
  }
  if (!put_file(path, 0644, true, [&](FILE *f) { return PEM_write_X509(f, cert.get()) == 1; })) {
    set_error("identity certificate %s: cannot write: %s", path.c_str(), std::strerror(errno));
    return nullptr;
  }
  return cert;
}

}  // namespace

int identity_open(const char *dir) {
  if (dir == nullptr || dir[0] == '\0') {
    set_error("identity folder required");
    return -1;
  }
  std::string folder(dir);
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (!make_folder(folder)) {
    set_error("identity folder %s: cannot create: %s", folder.c_str(), std::strerror(errno));
    return -1;
  }
  const std::string key_path = folder + "/" + zarn::kKeyFileName;
  const std::string cert_path = folder + "/" + zarn::kCertFileName;
  unique_pkey key = load_or_create_key(key_path);
  if (!key) return -1;
  unique_x509 cert = load_or_make_certificate(cert_path, key.get(), certificate_name());
  if (!cert) return -1;
  char fingerprint[zarn::kFingerprintSize];
  unique_ctx server(make_tls_context(true, cert.get(), key.get()));
  unique_ctx client(make_tls_context(false, cert.get(), key.get()));
  if (!server || !client || !fingerprint_of(cert.get(), fingerprint)) {
    set_error("identity %s: cannot set up TLS: %s", folder.c_str(), openssl_reason("failed").c_str());
    return -1;
  }
  {
    // The contexts replaced go with the reset of `server` and `client`
    // (after the lock), or with the last connection that still uses them.
    std::lock_guard<std::mutex> guard(g_lock);
    server.reset(std::exchange(g_server, server.release()));
    client.reset(std::exchange(g_client, client.release()));
    std::memcpy(g_fingerprint, fingerprint, sizeof fingerprint);
  }
  // Sessions were made with the key that was in effect: none may be resumed
  // under another.
  forget_sessions();
  return 0;
}

void identity_fingerprint(char out[zarn::kFingerprintSize]) {
  std::lock_guard<std::mutex> guard(g_lock);
  std::memcpy(out, g_fingerprint, zarn::kFingerprintSize);
}

bool identity_is_open() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_server != nullptr;
}

namespace {
SSL_CTX *take_reference(SSL_CTX *ctx) {
  if (ctx != nullptr) SSL_CTX_up_ref(ctx);
  return ctx;
}
}  // namespace

SSL_CTX *identity_server_context() {
  std::lock_guard<std::mutex> guard(g_lock);
  return take_reference(g_server);
}

SSL_CTX *identity_client_context() {
  std::lock_guard<std::mutex> guard(g_lock);
  return take_reference(g_client);
}

void identity_close_for_testing() {
  SSL_CTX *server, *client;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    server = std::exchange(g_server, nullptr);
    client = std::exchange(g_client, nullptr);
    g_fingerprint[0] = '\0';
  }
  SSL_CTX_free(server);
  SSL_CTX_free(client);
  forget_sessions();
}
