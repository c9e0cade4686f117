// SPDX-License-Identifier: MIT
// What the kernel's page cache says of a file: whether its data is on disk.
#pragma once

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

#include "core/fd.h"

namespace recv_test {

// The pages of `name` in `dir_fd` that are dirty or under write-back, by the
// kernel's page-cache account (cachestat); -1 where it cannot say (an older
// kernel, a tmpfs, whose pages are never written anywhere).
inline long unwritten_pages(int dir_fd, const char *name) {
#ifdef SYS_cachestat
  const long nr = SYS_cachestat;
#else
  const long nr = 451;  // the same on every architecture
#endif
  struct {
    uint64_t off, len;
  } range{0, 0};
  struct {
    uint64_t cache, dirty, writeback, evicted, recently_evicted;
  } stat{};
  struct statfs fs {};
  if (fstatfs(dir_fd, &fs) != 0 || fs.f_type == TMPFS_MAGIC) return -1;
  unique_fd fd(openat(dir_fd, name, O_RDONLY | O_CLOEXEC));
  if (!fd || syscall(nr, fd.get(), &range, &stat, 0) != 0) return -1;
  return static_cast<long>(stat.dirty + stat.writeback);
}

}  // namespace recv_test
