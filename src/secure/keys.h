// SPDX-License-Identifier: MIT
// This host's identity for secure transfers: an Ed25519 key and a
// self-signed certificate whose subject names the device, kept in a folder
// (zarn_identity_open), and the two TLS contexts made from them once, one
// for each end of a connection.
//
// The identity in effect is replaced whole by each successful open; readers
// take a reference to the context they use (SSL_CTX reference counts), so a
// connection under way keeps the identity it began with. Safe from any
// thread.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>

#include "secure/fingerprint.h"

namespace zarn {
inline constexpr const char *kKeyFileName = "key.pem";
inline constexpr const char *kCertFileName = "cert.pem";
// The longest common name a certificate takes (X.509's upper bound).
inline constexpr std::size_t kCertNameMax = 64;
}  // namespace zarn

// Loads or creates the identity in `dir` and puts it in effect
// (zarn_identity_open, whose contract in zarn.h this keeps). 0, or -1 with
// the last-error text set.
int identity_open(const char *dir);

// The fingerprint of the identity in effect; "" when none is open.
void identity_fingerprint(char out[zarn::kFingerprintSize]);
bool identity_is_open();

// A new reference to the receiving (server) or sending (client) context of
// the identity in effect, or null when none is open. The caller frees it
// with SSL_CTX_free (SSL_new takes a reference of its own).
SSL_CTX *identity_server_context();
SSL_CTX *identity_client_context();

// Tests only (not exported): forgets the identity in effect.
void identity_close_for_testing();
