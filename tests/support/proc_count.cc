// SPDX-License-Identifier: MIT
#include "support/proc_count.h"

#include <dirent.h>

namespace {

int count_entries(const char *dir) {
  DIR *d = opendir(dir);
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

}  // namespace

// Less the descriptor of the directory stream itself.
int count_fds() { return count_entries("/proc/self/fd") - 1; }
int count_threads() { return count_entries("/proc/self/task"); }
