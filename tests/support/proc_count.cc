// SPDX-License-Identifier: MIT
#include "support/proc_count.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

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

double named_threads_cpu_seconds(const char *name) {
  DIR *d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  double seconds = -1;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + e->d_name;
    std::string comm;
    std::getline(std::ifstream(task + "/comm"), comm);
    if (comm != name) continue;
    // The fields after the name, which is in parentheses: utime and stime
    // are the 12th and 13th of them, in clock ticks.
    std::string stat;
    std::getline(std::ifstream(task + "/stat"), stat);
    const std::size_t end = stat.rfind(')');
    if (end == std::string::npos) continue;
    std::istringstream fields(stat.substr(end + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;
    long long utime = 0, stime = 0;
    if (!(fields >> utime >> stime)) continue;
    seconds = (seconds < 0 ? 0 : seconds) + static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  closedir(d);
  return seconds;
}
