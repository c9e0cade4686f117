// SPDX-License-Identifier: MIT
// Discovery datagrams from anyone on the network: field extraction and the
// peer-table update, with the table's invariants checked after each datagram.
//
// The input is a run of records, so one input can fill the table, refresh
// entries and let them expire:
//   byte 0     source address: the datagram comes from 127.0.0.<byte>
//   byte 1     bits 0-6: the clock moves on by that many tenths of a second;
//              bit 7: an expiry pass follows the datagram
//   bytes 2-3  datagram length L, little-endian (cut to what the input holds)
//   L bytes    the datagram; like the discovery thread, only its first 2047
//              bytes are read
// Nothing is sent or received: the source address is only a text here. Each
// input has a discovery object of its own, never started, so runs reproduce.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/clock.h"
#include "discovery/datagram.h"
#include "discovery/discovery.h"
#include "fuzz_check.h"
#include "proto/stream.h"
#include "secure/fingerprint.h"

namespace {

double g_now = 1.0e9;
double fuzz_clock() { return g_now; }

// An independent reading of the extraction rules, to compare with the
// library's: first occurrence of "KEY":" wins, a backslash escapes whatever
// follows it (a backslash that ends the text stays), the value stops at a
// quote, at the end of the text or after cap - 1 characters.
bool model_string(const char *text, const char *key, char *out, std::size_t cap) {
  char pattern[64];
  std::snprintf(pattern, sizeof pattern, "\"%s\":\"", key);
  const char *at = std::strstr(text, pattern);
  if (at == nullptr) return false;
  std::size_t i = std::strlen(pattern);
  const std::size_t start = static_cast<std::size_t>(at - text) + i;
  std::size_t pos = start;
  std::size_t n = 0;
  for (;;) {
    const char c = text[pos];
    if (c == '\0' || c == '"' || n == cap - 1) break;
    if (c == '\\' && text[pos + 1] != '\0') {
      out[n++] = text[pos + 1];
      pos += 2;
    } else {
      out[n++] = c;
      pos += 1;
    }
  }
  out[n] = '\0';
  return true;
}

int model_int(const char *text, const char *key) {
  char pattern[64];
  std::snprintf(pattern, sizeof pattern, "\"%s\":", key);
  const char *at = std::strstr(text, pattern);
  if (at == nullptr) return 0;
  const long v = std::strtol(at + std::strlen(pattern), nullptr, 10);
  return static_cast<int>(static_cast<uint32_t>(static_cast<unsigned long>(v)));
}

// The port as datagrams give it: the whole number after "port":, and none
// (0) unless it lies from 1 to 65535.
int model_port(const char *text) {
  const char *at = std::strstr(text, "\"port\":");
  if (at == nullptr) return 0;
  const long v = std::strtol(at + 7, nullptr, 10);
  return v >= 1 && v <= 65535 ? static_cast<int>(v) : 0;
}

template <std::size_t N>
bool terminated(const char (&text)[N]) {
  return std::memchr(text, '\0', N) != nullptr;
}

void check_fields(const char *text, const datagram_fields &f) {
  FUZZ_CHECK(terminated(f.name));
  FUZZ_CHECK(terminated(f.os));
  char name[zarn::kPeerNameSize] = "";
  char os[zarn::kPeerOsSize] = "";
  model_string(text, "name", name, sizeof name);
  model_string(text, "os", os, sizeof os);
  FUZZ_CHECK(std::strcmp(name, f.name) == 0);
  FUZZ_CHECK(std::strcmp(os, f.os) == 0);
  FUZZ_CHECK(model_port(text) == f.port);
  FUZZ_CHECK(model_int(text, "probe") == f.probe);
}

struct snapshot {
  peer_entry peers[MAX_PEERS];
};

snapshot take_snapshot(zarn::Discovery &d) {
  snapshot s;
  d.snapshot(s.peers);
  return s;
}

// The host's query of one field, as a text.
struct field_text {
  field_text(zarn::Discovery &d, int index, const char *field) { d.field(index, field, text, sizeof text); }
  char text[zarn::kPeerNameSize];
};

int find(const snapshot &s, const char *ip) {
  for (int i = 0; i < MAX_PEERS; ++i)
    if (s.peers[i].in_use && std::strcmp(s.peers[i].ip, ip) == 0) return i;
  return -1;
}

int live_count(const snapshot &s) {
  int n = 0;
  for (const peer_entry &e : s.peers)
    if (e.in_use) ++n;
  return n;
}

// The invariants of the table.
void check_table(zarn::Discovery &d, const snapshot &s) {
  int live = 0;
  for (int i = 0; i < MAX_PEERS; ++i) {
    const peer_entry &e = s.peers[i];
    if (!e.in_use) continue;
    ++live;
    FUZZ_CHECK(terminated(e.name) && terminated(e.ip) && terminated(e.os));
    FUZZ_CHECK(e.name[0] != '\0');
    FUZZ_CHECK(e.os[0] != '\0');
    FUZZ_CHECK(e.port > 0);
    for (int j = i + 1; j < MAX_PEERS; ++j)
      FUZZ_CHECK(!s.peers[j].in_use || std::strcmp(s.peers[j].ip, e.ip) != 0);
  }
  FUZZ_CHECK(d.count() == live);
}

// The host's queries agree with the table.
void check_queries(zarn::Discovery &d, const snapshot &s) {
  const int live = live_count(s);
  int index = 0;
  for (const peer_entry &e : s.peers) {
    if (!e.in_use) continue;
    FUZZ_CHECK(std::strcmp(field_text(d, index, "name").text, e.name) == 0);
    FUZZ_CHECK(std::strcmp(field_text(d, index, "ip").text, e.ip) == 0);
    char port[16];
    std::snprintf(port, sizeof port, "%d", e.port);
    FUZZ_CHECK(std::strcmp(field_text(d, index, "port").text, port) == 0);
    FUZZ_CHECK(field_text(d, index, "os").text[0] == '\0');
    ++index;
  }
  FUZZ_CHECK(field_text(d, live, "name").text[0] == '\0');
  FUZZ_CHECK(field_text(d, -1, "ip").text[0] == '\0');
}

// What the table's update must have done with one accepted datagram.
void check_update(const snapshot &before, const snapshot &after, const char *ip, const datagram_fields &f) {
  const int was = find(before, ip);
  const int now = find(after, ip);
  if (was < 0 && live_count(before) == MAX_PEERS) {
    FUZZ_CHECK(std::memcmp(&before, &after, sizeof before) == 0);  // full: dropped, nothing displaced
    return;
  }
  FUZZ_CHECK(now >= 0);
  if (was >= 0) {
    FUZZ_CHECK(now == was);
  } else {
    for (int i = 0; i < now; ++i) FUZZ_CHECK(before.peers[i].in_use);  // lowest free slot
  }
  const peer_entry &e = after.peers[now];
  FUZZ_CHECK(std::strcmp(e.name, f.name) == 0);
  FUZZ_CHECK(std::strcmp(e.os, f.os[0] != '\0' ? f.os : "unknown") == 0);
  // A datagram without a usable port (none, or one outside 1 to 65535: a
  // probe, a host of an older version) keeps the port a known peer
  // advertised; a new peer starts with the default.
  const bool has_port = f.port >= 1 && f.port <= 65535;
  const int kept_port = was >= 0 ? before.peers[was].port : DEFAULT_PORT;
  FUZZ_CHECK(e.port == (has_port ? f.port : kept_port));
  FUZZ_CHECK(e.last_seen == g_now);
  // Only an advertisement (no probe, a usable port) marks a receiver.
  const double kept_advertised = was >= 0 ? before.peers[was].last_advertised : 0;
  FUZZ_CHECK(e.last_advertised == (f.probe == 0 && has_port ? g_now : kept_advertised));
  for (int i = 0; i < MAX_PEERS; ++i)
    if (i != now) FUZZ_CHECK(std::memcmp(&before.peers[i], &after.peers[i], sizeof(peer_entry)) == 0);
}

void check_expiry(const snapshot &before, const snapshot &after) {
  for (int i = 0; i < MAX_PEERS; ++i) {
    const peer_entry &b = before.peers[i];
    const bool stale = b.in_use && g_now - b.last_seen > zarn::kPeerTimeoutSeconds;
    FUZZ_CHECK(after.peers[i].in_use == (b.in_use && !stale));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  set_clock_for_testing(fuzz_clock, clock_kind::steady);
  zarn::Discovery table;  // each input starts from an empty table
  g_now = 1.0e9;

  // What the discovery thread holds: at most 2047 bytes and a terminating zero.
  static char text[zarn::kDatagramReadMax + 1];
  std::size_t pos = 0;
  while (size - pos >= 4) {
    const unsigned source = data[pos];
    const unsigned control = data[pos + 1];
    std::size_t len = data[pos + 2] | (static_cast<std::size_t>(data[pos + 3]) << 8);
    pos += 4;
    if (len > size - pos) len = size - pos;
    const std::size_t kept = len < zarn::kDatagramReadMax ? len : zarn::kDatagramReadMax;
    std::memcpy(text, data + pos, kept);
    text[kept] = '\0';
    pos += len;

    g_now += (control & 0x7f) / 10.0;
    char ip[zarn::kPeerIpSize];
    std::snprintf(ip, sizeof ip, "127.0.0.%u", source);

    datagram_fields fields;
    std::memset(&fields, 0x5a, sizeof fields);  // stale content must be cleared
    extract_fields(text, &fields);
    check_fields(text, fields);
    // A key is taken only in its exact form, or not at all.
    FUZZ_CHECK(fields.fingerprint[0] == '\0' || valid_fingerprint(fields.fingerprint));

    if (fields.name[0] != '\0') {
      const snapshot before = take_snapshot(table);
      table.update(ip, fields.name, fields.os, fields.port, fields.probe);
      const snapshot after = take_snapshot(table);
      check_update(before, after, ip, fields);
      check_table(table, after);
    }
    if (control & 0x80) {
      const snapshot before = take_snapshot(table);
      table.expire();
      const snapshot after = take_snapshot(table);
      check_expiry(before, after);
      check_table(table, after);
    }
  }
  check_queries(table, take_snapshot(table));
  return 0;
}
