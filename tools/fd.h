// SPDX-License-Identifier: MIT
// An owner of a file descriptor, so that every path of the program releases
// the descriptors it took.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace zarn_cli {

// Owns one file descriptor; closes it when destroyed. -1 means none.
class owned_fd {
 public:
  owned_fd() = default;
  explicit owned_fd(int fd) : fd_(fd) {}
  owned_fd(owned_fd &&other) noexcept : fd_(other.release()) {}
  owned_fd &operator=(owned_fd &&other) noexcept {
    reset(other.release());
    return *this;
  }
  owned_fd(const owned_fd &) = delete;
  owned_fd &operator=(const owned_fd &) = delete;
  ~owned_fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and takes `fd`.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now, for a caller that must learn whether the last writes failed:
  // close()'s result (0 when none was held).
  int close() { return fd_ >= 0 ? ::close(release()) : 0; }

 private:
  int fd_ = -1;
};

// A new pipe (close-on-exec) into its two ends; false, errno set, when none
// could be made.
inline bool make_pipe(owned_fd *read_end, owned_fd *write_end) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end->reset(fds[0]);
  write_end->reset(fds[1]);
  return true;
}

}  // namespace zarn_cli
