// SPDX-License-Identifier: MIT
// A receiver's change count, for hosts that block until something happened
// instead of looking at the queue and the records on a timer.
//
// Whoever changes what a host can see (an offer filed or refused as it
// arrived, a transfer started or ended, a batch's file ended, the receiver
// stopped by itself) calls changed() once it made the change visible (a
// batch's file that starts is no change: recv_session.cc); a host
// thread waits with the count it saw last. changed() may be called under the
// receiver lock: this lock is never held while taking that one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace zarn {

class change_signal {
 public:
  // One more change; wakes every waiter.
  void changed() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      ++count_;
    }
    moved_.notify_all();
  }

  // Waits up to `timeout_ms` (<= 0: does not wait) until the count differs
  // from `*seen`, then stores the count in `*seen`. 1 when it differed, 0
  // when the time ran out. The count starts at 1, so a `*seen` of 0 (a
  // thread that never waited) returns 1 at once.
  int wait(uint64_t *seen, int timeout_ms) {
    std::unique_lock<std::mutex> guard(lock_);
    const auto moved = [&] { return count_ != *seen; };
    if (!moved() && timeout_ms > 0) moved_.wait_for(guard, std::chrono::milliseconds(timeout_ms), moved);
    if (!moved()) return 0;
    *seen = count_;
    return 1;
  }

 private:
  std::mutex lock_;
  std::condition_variable moved_;
  uint64_t count_ = 1;  // guarded by lock_
};

}  // namespace zarn
