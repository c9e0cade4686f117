// SPDX-License-Identifier: MIT
#include "discovery/discovery.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/clock.h"
#include "core/debug.h"
#include "core/net.h"
#include "proto/stream.h"

namespace {

// An advertisement heard within the expiry window: the peer runs a receiver.
bool heard_as_receiver(const peer_entry &e, double now) {
  return e.last_advertised > 0 && now - e.last_advertised <= zarn::kPeerTimeoutSeconds;
}

template <std::size_t N>
void copy_text(char (&dst)[N], const char *src) {
  std::snprintf(dst, N, "%s", src);
}

}  // namespace

namespace zarn {

void Discovery::update(const char *ip, const char *name, const char *os, int port, int probe,
                       const char *fingerprint) {
  std::lock_guard<std::mutex> guard(state_.lock);
  const char *os_value = os[0] != '\0' ? os : "unknown";
  const bool has_port = zarn::valid_port(port);
  const int port_value = has_port ? port : DEFAULT_PORT;
  // Only a receiver advertises its port; a host that merely browses sends
  // probes (and a host of an older version advertises port 0).
  const bool advertisement = probe == 0 && has_port;
  const double now = steady_seconds();

  for (int i = 0; i < MAX_PEERS; ++i) {
    peer_entry &e = state_.peers[i];
    if (e.in_use && std::strcmp(e.ip, ip) == 0) {
      copy_text(e.name, name);
      // A datagram without a port (a probe) says nothing about the peer's
      // receiver: keep the port it advertised rather than flip to the default
      // between its advertisements.
      if (has_port) e.port = port;
      copy_text(e.os, os_value);
      e.last_seen = now;
      if (advertisement) e.last_advertised = now;
      if (advertisement) copy_text(e.fingerprint, fingerprint);
      debug_trace("PEER REFRESH slot=%d %s\n", i, e.name);
      return;
    }
  }
  for (int i = 0; i < MAX_PEERS; ++i) {
    peer_entry &e = state_.peers[i];
    if (e.in_use) continue;
    e = peer_entry{};
    e.in_use = 1;
    copy_text(e.name, name);
    copy_text(e.ip, ip);
    e.port = port_value;
    copy_text(e.os, os_value);
    e.last_seen = now;
    e.last_advertised = advertisement ? now : 0;
    if (advertisement) copy_text(e.fingerprint, fingerprint);
    debug_trace("PEER ADDED slot=%d %s\n", i, e.name);
    return;
  }
  // Table full: the datagram is dropped and no live entry is displaced.
}

void Discovery::expire() {
  std::lock_guard<std::mutex> guard(state_.lock);
  const double now = steady_seconds();
  for (peer_entry &e : state_.peers)
    if (e.in_use && now - e.last_seen > zarn::kPeerTimeoutSeconds) e.in_use = 0;
}

bool Discovery::name_by_ip(const char *ip, char *out, std::size_t cap) {
  out[0] = '\0';
  std::lock_guard<std::mutex> guard(state_.lock);
  for (const peer_entry &e : state_.peers) {
    if (e.in_use && std::strcmp(e.ip, ip) == 0) {
      std::snprintf(out, cap, "%s", e.name);
      return true;
    }
  }
  return false;
}

int Discovery::count() {
  std::lock_guard<std::mutex> guard(state_.lock);
  int count = 0;
  for (const peer_entry &e : state_.peers)
    if (e.in_use) ++count;
  return count;
}

void Discovery::field(int index, const char *field, char *out, std::size_t cap) {
  out[0] = '\0';
  std::lock_guard<std::mutex> guard(state_.lock);
  int live = 0;
  for (const peer_entry &e : state_.peers) {
    if (!e.in_use) continue;
    if (live++ != index) continue;
    if (std::strcmp(field, "name") == 0)
      std::snprintf(out, cap, "%s", e.name);
    else if (std::strcmp(field, "ip") == 0)
      std::snprintf(out, cap, "%s", e.ip);
    else if (std::strcmp(field, "port") == 0)
      std::snprintf(out, cap, "%d", e.port);
    else if (std::strcmp(field, "receiver") == 0)
      std::snprintf(out, cap, "%s", heard_as_receiver(e, steady_seconds()) ? "1" : "0");
    else if (std::strcmp(field, "fingerprint") == 0)
      std::snprintf(out, cap, "%s", e.fingerprint);
    break;
  }
}

void Discovery::snapshot(peer_entry (&out)[MAX_PEERS]) {
  std::lock_guard<std::mutex> guard(state_.lock);
  std::memcpy(out, state_.peers, sizeof state_.peers);
}

}  // namespace zarn
