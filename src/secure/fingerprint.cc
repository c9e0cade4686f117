// SPDX-License-Identifier: MIT
#include "secure/fingerprint.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

namespace {

constexpr const char *kPrefix = "SHA256:";
// The length of kPrefix without its terminating zero; the two must change together.
constexpr std::size_t kPrefixChars = 7;
constexpr std::size_t kDigestChars = 43;  // 32 bytes in base64, unpadded

bool base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

// A text that is too short stops at its terminating zero, which is no base64 character, so nothing
// beyond it is read.
bool valid_fingerprint(const char *text) {
  if (text == nullptr || std::strncmp(text, kPrefix, kPrefixChars) != 0) return false;
  for (std::size_t i = 0; i < kDigestChars; ++i)
    if (!base64_char(text[kPrefixChars + i])) return false;
  return text[kPrefixChars + kDigestChars] == '\0';
}

// Hashes the encoded public key, not the whole certificate, so a renewed certificate with the same
// key keeps its fingerprint. On failure `out` is empty.
bool fingerprint_of(X509 *cert, char out[zarn::kFingerprintSize]) {
  out[0] = '\0';
  // Null makes i2d_X509_PUBKEY allocate the buffer, which is freed below whether or not hashing
  // worked.
  unsigned char *der = nullptr;
  const int len = cert != nullptr ? i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der) : -1;
  if (len <= 0) return false;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  const bool hashed = EVP_Digest(der, static_cast<std::size_t>(len), digest, nullptr, EVP_sha256(), nullptr) == 1;
  OPENSSL_free(der);
  if (!hashed) return false;
  unsigned char encoded[48];  // 44 characters with padding, and its zero
  EVP_EncodeBlock(encoded, digest, sizeof digest);
  std::snprintf(out, zarn::kFingerprintSize, "%s%.*s", kPrefix, static_cast<int>(kDigestChars),
                reinterpret_cast<const char *>(encoded));
  return true;
}

void verification_code(const char *a, const char *b, char out[zarn::kCodeSize]) {
  out[0] = '\0';
  if (!valid_fingerprint(a) || !valid_fingerprint(b)) return;
  // Sorting the two makes both ends get the same code, whichever fingerprint each passes first.
  if (std::strcmp(a, b) > 0) std::swap(a, b);
  // A valid fingerprint holds no newline, so the joined text splits in only one way.
  const std::string pair = std::string(a) + "\n" + b;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  if (EVP_Digest(pair.data(), pair.size(), digest, nullptr, EVP_sha256(), nullptr) != 1) return;
  uint64_t value = 0;
  // The first 8 digest bytes, most significant first.
  for (int i = 0; i < 8; ++i) value = value << 8 | digest[i];
  const unsigned number = static_cast<unsigned>(value % 100000000u);
  // Leading zeros are kept: 1234567 gives "0123-4567".
  std::snprintf(out, zarn::kCodeSize, "%04u-%04u", number / 10000, number % 10000);
}
