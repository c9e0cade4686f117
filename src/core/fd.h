// SPDX-License-Identifier: MIT
// Owners that release what they hold on every path.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <utility>

// Owns one file descriptor; closes it when destroyed. -1 means none.
class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  unique_fd(unique_fd &&other) noexcept : fd_(other.release()) {}
  unique_fd &operator=(unique_fd &&other) noexcept {
    reset(other.release());
    return *this;
  }
  unique_fd(const unique_fd &) = delete;
  unique_fd &operator=(const unique_fd &) = delete;
  ~unique_fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and takes `fd`.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Owns a block from malloc; frees it when destroyed. malloc (not new) so that
// an allocation failure is a null result the caller handles.
struct free_deleter {
  void operator()(void *p) const { std::free(p); }
};
