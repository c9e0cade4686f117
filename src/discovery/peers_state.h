// SPDX-License-Identifier: MIT
// The discovery record: the service's switches, its UDP socket and thread, the
// discovery lock and the table of up to 32 peers.
//
// Locking rule: `lock` guards `peers` and nothing else. The switches and
// small fields above it are written by host threads (start, stop, and
// set_advertised_port, which the receiver calls) while the discovery thread
// reads them, so they are atomic and never need the lock.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <mutex>

inline constexpr int MAX_PEERS = 32;
inline constexpr int DISCOVERY_PORT = 9877;

namespace zarn {
inline constexpr std::size_t kPeerNameSize = 256;  // at most 255 characters
inline constexpr std::size_t kPeerIpSize = 16;     // dotted IPv4
inline constexpr std::size_t kPeerOsSize = 32;     // at most 31 characters
inline constexpr std::size_t kPeerFingerprintSize = 51;  // "SHA256:" and 43 characters
// An entry not heard from for longer than this is freed by peers_expire.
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
  std::atomic<int> running;      // 1 while the service runs
  std::atomic<int> port;         // UDP port bound; destination of every datagram
  std::atomic<int> advertise;    // 1 while advertising and answering probes
  std::atomic<int> advertise_port;  // the TCP port advertised while advertise is 1
  std::atomic<int> udp_fd;       // the UDP socket; -1 after a stop
  std::atomic<int> udp_open;     // 1 while the socket is open
  std::atomic<pthread_t> thread; // the discovery thread; 0 when none to join
  std::mutex lock;               // the discovery lock; see peers_lock()
  peer_entry peers[MAX_PEERS];   // guarded by lock
};

extern peers_state g_peers;
// 1 once the discovery lock has been initialised.
extern std::atomic<int> g_peers_lock_inited;

// The discovery lock, initialised exactly once on first use from any thread.
// Usable before the service ever starts (the thread's expiry pass may be its
// first user). Never held together with the receiver lock.
std::mutex &peers_lock();
