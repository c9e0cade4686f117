// SPDX-License-Identifier: MIT
#include "peers.h"

#include <algorithm>
#include <cctype>
#include <tuple>

#include "console.h"
#include "text.h"
#include "trust.h"
#include "zarn.h"

namespace zarn_cli {
namespace {

// Copies the library's live peer table into sorted snapshots and answers questions from those
// copies: who matches a key, what name an address goes by, how the table prints. The lookups and
// the table work on a snapshot passed in, so one read can serve several of them consistently. Only
// the listening function starts and stops discovery itself; a caller that reads peers directly
// must have discovery running.
constexpr int kDiscoveryPollMs = 100;
// After the first match, discovery goes on this long so that a second peer of
// the same name is noticed too.
constexpr int kMatchGraceMs = 1000;

bool same_name(const std::string &a, const std::string &b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Polls the table until the time is up, a stop is requested or the grace period after a first
// match has passed. `found` is written only on success, and may then be empty.
bool listen_for(const std::string &key, long seconds, const stop_signals &signals, std::vector<peer> *found) {
  if (zarn_peers_start(0) != 0) {
    err_line(std::string("error: cannot start discovery: ") + zarn_last_error());
    return false;
  }
  // Both count milliseconds in poll steps, not by a clock; -1 means no match so far. With a first
  // match at 300, the loop breaks at 1300, unless `seconds` ends it sooner.
  int waited = 0, first_match_at = -1;
  while (waited < seconds * 1000 && !signals.requested()) {
    if (!matching_peers(read_peers(), key).empty() && first_match_at < 0) first_match_at = waited;
    if (first_match_at >= 0 && waited - first_match_at >= kMatchGraceMs) break;
    signals.wait(-1, kDiscoveryPollMs);
    waited += kDiscoveryPollMs;
  }
  *found = matching_peers(read_peers(), key);
  // Stopped only after the last snapshot has been copied out.
  zarn_peers_stop();
  return true;
}

std::vector<peer> read_peers() {
  std::vector<peer> peers;
  const int count = zarn_peer_count();
  for (int i = 0; i < count; ++i) {
    peer p;
    // Each field call rewrites the library's buffer: copy before the next.
    p.ip = zarn_peer_field(i, "ip");
    p.name = zarn_peer_field(i, "name");
    p.port = zarn_peer_field(i, "port");
    p.receiver = std::string(zarn_peer_field(i, "receiver")) != "0";
    p.fingerprint = zarn_peer_field(i, "fingerprint");
    // Indices shift when an entry expires between these calls: then the
    // fields may belong to two peers, or read empty. Such a read is dropped;
    // the next snapshot sees the table settled.
    if (p.ip.empty() || p.port.empty() || p.ip != zarn_peer_field(i, "ip")) continue;
    peers.push_back(std::move(p));
  }
  std::sort(peers.begin(), peers.end(), [](const peer &a, const peer &b) {
    return std::tie(a.name, a.ip) < std::tie(b.name, b.ip);
  });
  // One device may fill several entries. The sort by name and address makes them neighbours, so
  // one row is kept for each pair, even where the ports differ.
  peers.erase(std::unique(peers.begin(), peers.end(),
                          [](const peer &a, const peer &b) { return a.ip == b.ip && a.name == b.name; }),
              peers.end());
  return peers;
}

std::vector<peer> matching_peers(const std::vector<peer> &peers, const std::string &key) {
  std::vector<peer> found;
  for (const peer &p : peers)
    if (p.receiver && (same_name(p.name, key) || p.ip == key)) found.push_back(p);
  return found;
}

std::string name_of(const std::vector<peer> &peers, const std::string &ip) {
  std::string name;
  for (const peer &p : peers) {
    if (p.ip != ip || p.name.empty()) continue;
    // Two different names at one address are ambiguous, so neither is given; repeats of the same
    // name are fine.
    if (!name.empty() && name != p.name) return "";
    name = p.name;
  }
  return name;
}

std::string peer_table(const std::vector<peer> &all_peers, bool all, const known_peers *known) {
  std::vector<peer> peers;
  for (const peer &p : all_peers)
    if (all || p.receiver) peers.push_back(p);
  std::vector<std::string> names;
  // The starting widths are the lengths of "NAME" and "ADDRESS", so the header fits even when
  // every entry is shorter.
  std::size_t name_width = 4, ip_width = 7;
  for (const peer &p : peers) {
    names.push_back(visible(p.name));
    // Measured on the visible form in terminal columns, since the byte length of a UTF-8 name
    // would misalign the rows.
    name_width = std::max(name_width, columns(names.back()));
    ip_width = std::max(ip_width, p.ip.size());
  }
  const std::size_t port_width = all ? 5 : 0;
  std::string out = pad("NAME", name_width) + "  " + pad("ADDRESS", ip_width) + "  " +
                    (all ? pad("PORT", port_width) + "  RECEIVES" : std::string(known ? "PORT " : "PORT")) +
                    (known ? "  KEY\n" : "\n");
  for (std::size_t i = 0; i < peers.size(); ++i) {
    out += pad(names[i], name_width) + "  " + pad(peers[i].ip, ip_width) + "  ";
    out += all ? pad(peers[i].port, port_width) + "  " + pad(peers[i].receiver ? "yes" : "no", 8)
               : pad(peers[i].port, known ? 5 : 0);
    // The last column varies with `all` and `known`, so its padding is trimmed after this rather
    // than avoided in each case.
    if (known) out += std::string("  ") + key_state_word(judge_key(*known, peers[i].name, peers[i].fingerprint).state);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    out += "\n";
  }
  if (peers.empty()) out += all ? "(no peers heard)\n" : "(no receivers heard; 'zarn peers --all' lists every peer)\n";
  return out;
}

}  // namespace zarn_cli
