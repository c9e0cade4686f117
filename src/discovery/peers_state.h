// SPDX-License-Identifier: MIT
// The discovery record: the service's switches, its UDP socket and thread, the
// discovery lock and the table of up to 32 peers. Each zarn::Discovery
// (discovery.h) holds one.
//
// Locking rule: `lock` guards `peers` and nothing else. The switches and
// small fields above it are written by host threads (start, stop, and
// set_advertised_port, which the receiver calls) while the discovery thread
// reads them, so they are atomic and never need the lock. `thread` is
// touched by start and stop alone, never by the thread it holds.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

#include "core/thread.h"

inline constexpr int MAX_PEERS = 32;
inline constexpr int DISCOVERY_PORT = 9877;

namespace zarn {
inline constexpr std::size_t kPeerNameSize = 256;  // at most 255 characters
inline constexpr std::size_t kPeerIpSize = 16;     // dotted IPv4
inline constexpr std::size_t kPeerOsSize = 32;     // at most 31 characters
inline constexpr std::size_t kPeerFingerprintSize = 51;  // "SHA256:" and 43 characters
// An entry not heard from for longer than this is freed by the expiry pass.
inline constexpr double kPeerTimeoutSeconds = 6.0;
}  // namespace zarn

struct peer_entry {
  char name[zarn::kPeerNameSize];  // device name as last received
  char ip[zarn::kPeerIpSize];      // source address of its datagrams; the key
  int port;                        // TCP transfer port; DEFAULT_PORT when none
  char os[zarn::kPeerOsSize];      // "unknown" when the datagram carried none
  double last_seen;                // steady_seconds() of the last datagram
  int in_use;                      // the slot holds a live peer
  double last_advertised;          // of the last advertisement with a port; 0 if none
  char fingerprint[zarn::kPeerFingerprintSize];  // of its last advertisement; "" for none
};

struct peers_state {
  std::atomic<int> running{0};       // 1 while the service runs
  std::atomic<int> port{0};          // UDP port bound; destination of every datagram
  std::atomic<int> advertise{0};     // 1 while advertising and answering probes
  std::atomic<int> advertise_port{0};  // the TCP port advertised while advertise is 1
  std::atomic<int> udp_fd{-1};       // the UDP socket; -1 when none
  std::atomic<int> udp_open{0};      // 1 while the socket is open
  zarn::thread thread;               // the discovery thread; empty when none to join
  std::mutex lock;                   // the discovery lock; never held with another lock
  peer_entry peers[MAX_PEERS] = {};  // guarded by lock
};
