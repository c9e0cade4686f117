// SPDX-License-Identifier: MIT
// The one owner of a thread that the library's subsystems use.
#pragma once

#include <pthread.h>

#include <utility>

namespace zarn {

// Owns one POSIX thread from its creation until it is joined. Empty when
// default-constructed, after join(), after a failed create() and once moved
// from. Move-only.
//
// A joinable thread is never left behind: destroying or assigning over an
// owner joins the thread it holds, so whoever owns it must first make it
// end (a stop flag, a closed socket). The one exception is a thread that
// joins or destroys its own owner: it cannot wait for itself, so it is
// detached instead, and its resources go back when it returns.
//
// Not itself thread-safe: one thread at a time calls an owner's functions
// (the lock that guards the object holding it, or a single controlling
// thread).
class thread {
 public:
  using entry_fn = void *(*)(void *);

  thread() = default;
  thread(thread &&other) noexcept
      : handle_(other.handle_), joinable_(std::exchange(other.joinable_, false)) {}
  thread &operator=(thread &&other) noexcept {
    if (this != &other) {
      join();
      handle_ = other.handle_;
      joinable_ = std::exchange(other.joinable_, false);
    }
    return *this;
  }
  thread(const thread &) = delete;
  thread &operator=(const thread &) = delete;
  ~thread() { join(); }

  // Runs fn(arg) on a new thread with default attributes. Returns 0, or the
  // errno-style code from pthread_create (EAGAIN: out of threads), and then
  // stays empty. Joins the thread held before, if any.
  int create(entry_fn fn, void *arg) {
    join();
    pthread_t handle;
    const int rc = pthread_create(&handle, nullptr, fn, arg);
    if (rc != 0) return rc;
    handle_ = handle;
    joinable_ = true;
    return 0;
  }

  bool joinable() const { return joinable_; }

  // True when called on the thread held.
  bool is_current() const { return joinable_ && pthread_equal(handle_, pthread_self()) != 0; }

  // Waits for the thread to end and leaves the owner empty; does nothing
  // when empty. Called on the thread held, detaches it (see above).
  void join() {
    if (!joinable_) return;
    joinable_ = false;
    if (pthread_equal(handle_, pthread_self()) != 0) {
      pthread_detach(handle_);
      return;
    }
    pthread_join(handle_, nullptr);
  }

 private:
  pthread_t handle_{};
  bool joinable_ = false;
};

}  // namespace zarn
