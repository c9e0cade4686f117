// SPDX-License-Identifier: MIT
// The two discovery datagrams and the extraction of their fields.
//
// Both datagrams are one-line JSON objects built from fixed formats:
//   advertisement  {"name":"NAME","os":"linux","port":PORT}
//                  {"name":"NAME","os":"linux","port":PORT,"fp":"SHA256:..."}
//                  (the second while this host has an identity open)
//   probe          {"probe":1,"name":"NAME","os":"linux"}
// The name goes in unescaped. A receiver does not parse JSON: it finds each
// field by plain substring search, so the order of keys does not matter but
// their exact form does (no white space between a key's closing quote and the
// colon, nor, for a string, between the colon and the opening quote).
#pragma once

#include <cstddef>

#include "discovery/peers_state.h"

namespace zarn {
inline constexpr std::size_t kDatagramTextSize = 512;  // formatted datagrams
inline constexpr std::size_t kDatagramReadMax = 2047;  // bytes read of one datagram
inline constexpr const char *kOsName = "linux";
}  // namespace zarn

// Formats an advertisement / a probe into `out` (kDatagramTextSize bytes) and
// returns the text's length (never cut: the name holds at most 255 bytes).
// An advertisement carries "fp" when `fingerprint` is not empty.
int format_advertisement(char *out, const char *name, int port, const char *fingerprint = "");
int format_probe(char *out, const char *name);

// Copies the string value of the first "KEY":" in `text` into `out` (`cap`
// bytes, at least 2), dropping the backslash of each escape (the character
// behind it is copied as it is; no escape is decoded) and stopping at the
// closing quote, the end of the text or cap - 1 characters. A backslash that
// ends the text is kept. `out` is untouched when the key is absent.
void json_get_string(const char *text, const char *key, char *out, std::size_t cap);

// Stores the decimal value after the first "KEY": in `text` (strtol rules: a
// leading blank and sign are accepted, no digits give 0, a value beyond the
// range of long saturates) and returns true; false, `*out` untouched, when
// the key is absent.
bool json_get_long(const char *text, const char *key, long *out);

// json_get_long narrowed to its low 32 bits.
void json_get_int(const char *text, const char *key, int *out);

// The fields of a received datagram.
struct datagram_fields {
  char name[zarn::kPeerNameSize];  // "" when absent
  char os[zarn::kPeerOsSize];      // "" when absent
  int port;                        // 0 when absent or not from 1 to 65535
  int probe;                       // 0 when absent; non-zero marks a probe
  char fingerprint[zarn::kPeerFingerprintSize];  // "" when absent or not of that form
};

// Clears `out`, then extracts name, os, port, probe and fp from the
// zero-terminated datagram text.
void extract_fields(const char *text, datagram_fields *out);
