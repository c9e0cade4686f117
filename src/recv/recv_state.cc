// SPDX-License-Identifier: MIT
#include "recv/recv_state.h"

// std::mutex is constant-initialised, so the lock is usable before any code
// runs; the flag records its first use, exactly once.
recv_state g_recv;
char g_last_file[zarn::kPathSize];
std::atomic<int> g_recv_lock_inited{0};

namespace {
std::once_flag g_recv_lock_once;
}

std::mutex &recv_lock() {
  std::call_once(g_recv_lock_once, [] { g_recv_lock_inited.store(1); });
  return g_recv.lock;
}
