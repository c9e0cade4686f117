// SPDX-License-Identifier: MIT
// Key fingerprints and the verification code of a pair of keys.
//
// A fingerprint is "SHA256:" followed by the unpadded base64 (43 characters)
// of the SHA-256 of a certificate's DER SubjectPublicKeyInfo: it names the
// key, whatever certificate carries it.
#pragma once

#include <openssl/x509.h>

#include <cstddef>

namespace zarn {
inline constexpr std::size_t kFingerprintChars = 50;  // "SHA256:" + 43
inline constexpr std::size_t kFingerprintSize = kFingerprintChars + 1;
inline constexpr std::size_t kCodeSize = 10;  // "4821-0937"
}  // namespace zarn

// True when `text` (may be null) has the form of a fingerprint.
bool valid_fingerprint(const char *text);

// The fingerprint of the key in `cert` into `out`; false (out "") when the
// key cannot be encoded.
bool fingerprint_of(X509 *cert, char out[zarn::kFingerprintSize]);

// The code of two fingerprints (zarn_verification_code): "" in `out` when
// either is not a fingerprint.
void verification_code(const char *a, const char *b, char out[zarn::kCodeSize]);
