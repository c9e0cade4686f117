// SPDX-License-Identifier: MIT
#include "discovery/datagram.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/net.h"
#include "secure/fingerprint.h"

namespace {
// Room for a key with its quotes and colon; the longest key extract_fields asks for, "probe",
// needs 9 characters plus the terminator.
constexpr std::size_t kPatternSize = 64;
}

int format_advertisement(char *out, const char *name, int port, const char *fingerprint) {
  if (fingerprint[0] == '\0')
    return std::snprintf(out, zarn::kDatagramTextSize, "{\"name\":\"%s\",\"os\":\"%s\",\"port\":%d}", name,
                         zarn::kOsName, port);
  return std::snprintf(out, zarn::kDatagramTextSize, "{\"name\":\"%s\",\"os\":\"%s\",\"port\":%d,\"fp\":\"%s\"}",
                       name, zarn::kOsName, port, fingerprint);
}

int format_probe(char *out, const char *name) {
  return std::snprintf(out, zarn::kDatagramTextSize, "{\"probe\":1,\"name\":\"%s\",\"os\":\"%s\"}", name,
                       zarn::kOsName);
}

void json_get_string(const char *text, const char *key, char *out, std::size_t cap) {
  char pattern[kPatternSize];
  // The opening quote of the value is part of the pattern, so a key followed by a bare number does
  // not match here.
  std::snprintf(pattern, sizeof pattern, "\"%s\":\"", key);
  const char *p = std::strstr(text, pattern);
  if (!p) return;
  p += std::strlen(pattern);
  std::size_t n = 0;
  while (*p != '\0' && *p != '"' && n < cap - 1) {
    // Stepping over the backslash first means an escaped quote is copied by the next line and
    // never reaches the loop's closing-quote test: a\"b gives a"b.
    if (p[0] == '\\' && p[1] != '\0') ++p;  // drop the backslash, keep what it escapes
    out[n++] = *p++;
  }
  out[n] = '\0';
}

bool json_get_long(const char *text, const char *key, long *out) {
  char pattern[kPatternSize];
  // No quote after the colon: for "port":"80" the key is found, strtol stops at the quote, and the
  // result is true with 0.
  std::snprintf(pattern, sizeof pattern, "\"%s\":", key);
  const char *p = std::strstr(text, pattern);
  if (!p) return false;
  *out = std::strtol(p + std::strlen(pattern), nullptr, 10);
  return true;
}

void json_get_int(const char *text, const char *key, int *out) {
  long value = 0;
  // 4294967297 (2^32 + 1) becomes 1, and 4294967296 becomes 0, which reads like an absent key.
  if (json_get_long(text, key, &value)) *out = static_cast<int>(static_cast<uint32_t>(value));
}

void extract_fields(const char *text, datagram_fields *out) {
  // The getters leave their output alone when a key is missing, so this clearing is what supplies
  // the "" and 0 defaults.
  std::memset(out, 0, sizeof *out);
  json_get_string(text, "name", out->name, sizeof out->name);
  json_get_string(text, "os", out->os, sizeof out->os);
  // Judged on the whole number: one that only its low 32 bits would bring
  // into the range (2^32 + 5000) is no port either.
  long port = 0;
  if (json_get_long(text, "port", &port) && zarn::valid_port(port)) out->port = static_cast<int>(port);
  json_get_int(text, "probe", &out->probe);
  // A text of any other form says nothing about a key: it counts as none.
  char fingerprint[zarn::kPeerFingerprintSize + 1] = "";
  // The buffer is one byte larger than the field, so a 51-character value keeps its extra
  // character for the check instead of being cut to a plausible 50.
  json_get_string(text, "fp", fingerprint, sizeof fingerprint);
  if (valid_fingerprint(fingerprint)) std::memcpy(out->fingerprint, fingerprint, sizeof out->fingerprint);
}
