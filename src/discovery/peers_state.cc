// SPDX-License-Identifier: MIT
#include "discovery/peers_state.h"

// std::mutex is constant-initialised, so the lock is usable before any code
// runs; the flag records its first use, exactly once.
peers_state g_peers;
std::atomic<int> g_peers_lock_inited{0};

namespace {
std::once_flag g_peers_lock_once;
}

std::mutex &peers_lock() {
  std::call_once(g_peers_lock_once, [] { g_peers_lock_inited.store(1); });
  return g_peers.lock;
}
