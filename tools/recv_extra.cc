// SPDX-License-Identifier: MIT
#include "recv_extra.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fd.h"

namespace zarn_cli {
namespace {

constexpr int kMaxNumberedNames = 999;

// rename() that refuses to replace anything; link and unlink where the file
// system has no such rename.
int rename_no_replace(const std::string &from, const std::string &to) {
  // A taken target fails with EEXIST, and errno reaches move_to_free_name, which uses it to decide
  // whether to try the next number.
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // link also fails with EEXIST when the target exists, so this way keeps the same promise as the
  // rename. Checking for the name first and then renaming would leave a gap in which another
  // process could create it.
  if (link(from.c_str(), to.c_str()) != 0) return -1;
  unlink(from.c_str());
  return 0;
}

}  // namespace

std::string store_folder_problem(const std::string &dir) {
  const std::string path = dir.empty() ? "." : dir;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT && !dir.empty()) return "";  // made at start
    return std::strerror(errno);
  }
  if (!S_ISDIR(st.st_mode)) return "not a folder";
  // Creating an entry in a folder takes both write and search permission on it.
  if (access(path.c_str(), W_OK | X_OK) != 0) return std::strerror(errno);
  return "";
}

bool fits_free_space(const std::string &dir, uint64_t size) {
  struct statvfs vfs {};
  if (statvfs(dir.empty() ? "." : dir.c_str(), &vfs) != 0) return true;
  return size <= static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

bool read_small_file(const std::string &path, uint64_t max, std::string *out, std::string *error) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, so the text
  // read is never that of a link's target.
  const owned_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    *error = std::strerror(errno);
    return false;
  }
  out->clear();
  char buf[8192];
  while (true) {
    const ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = std::strerror(errno);
      return false;
    }
    if (n == 0) return true;
    out->append(buf, static_cast<std::size_t>(n));
    // Checked after each chunk, so a file that grows while being read is still stopped, with at
    // most one buffer beyond the limit in memory. Exactly `max` bytes pass.
    if (out->size() > max) {
      *error = "larger than " + std::to_string(max) + " bytes";
      return false;
    }
  }
}

std::string move_to_free_name(const std::string &path, const std::string &name, std::string *error) {
  // The slash stays in the folder part: "in/a" gives "in/", and a bare "a" gives "", which keeps
  // the move in the current folder.
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  for (int n = 0; n <= kMaxNumberedNames; ++n) {
    const std::string to = dir + name + (n == 0 ? "" : "." + std::to_string(n));
    if (rename_no_replace(path, to) == 0) return to;
    // Only a taken name is worth another number; any other error would likely meet each of them.
    if (errno != EEXIST) {
      *error = std::strerror(errno);
      return "";
    }
  }
  *error = "no free name";
  return "";
}

}  // namespace zarn_cli
