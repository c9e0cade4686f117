// SPDX-License-Identifier: MIT
// Waiting on a condition instead of a fixed time: polls `done` until it holds
// or `timeout` passes, so a test is as fast as the code it watches and fails
// (instead of passing without testing anything) when the condition never
// comes.
#pragma once

#include <chrono>
#include <thread>

namespace test_wait {

// Polls `done` every `every` until it holds (true) or `timeout` passes
// (false). `done` is called once more at the deadline.
template <typename Pred>
bool wait_until(Pred &&done, std::chrono::milliseconds timeout,
                std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(every);
  }
}

}  // namespace test_wait
