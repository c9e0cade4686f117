// SPDX-License-Identifier: MIT
#include "spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "console.h"
#include "fd.h"
#include "folders.h"
#include "text.h"

namespace zarn_cli {
namespace {

// Upper limit of one wait on standard input in spool_stdin(); reaching it only leads to another
// look at the stop request and a new wait.
constexpr int kStdinWaitMs = 200;

// One write() may take only part of the data, so the loop moves on by what was taken until nothing
// is left; n of 0 succeeds without a call.
bool write_all(int fd, const char *p, std::size_t n) {
  while (n > 0) {
    const ssize_t k = write(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

// The spooled folder removed: nothing of it is left to send.
void drop(spooled_file *out) {
  remove_tree(out->dir);
  out->dir.clear();
}

// A private folder under $TMPDIR and the file `name` in it, open for writing
// (none held when it cannot be made).
owned_fd make_spool(const std::string &name, spooled_file *out, std::string *error) {
  const char *tmp_env = std::getenv("TMPDIR");
  const std::string tmp = tmp_env && *tmp_env ? tmp_env : "/tmp";
  // mkdtemp() replaces the six X's in place, which is why dir is a writable string of its own and
  // is stored only afterwards.
  std::string dir = tmp + "/zarn-spool-XXXXXX";
  if (!mkdtemp(dir.data())) {
    *error = "cannot create a folder in '" + visible(tmp) + "': " + std::strerror(errno);
    return owned_fd();
  }
  out->dir = dir;
  out->path = dir + "/" + name;
  // O_EXCL refuses a file that already exists, and O_CLOEXEC keeps the descriptor out of programs
  // executed later.
  owned_fd fd(open(out->path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) {
    *error = "cannot create '" + visible(out->path) + "': " + std::strerror(errno);
    drop(out);
  }
  return fd;
}

// The file closed, its writes judged with those before (`err`, 0 for none).
bool finish(owned_fd *fd, spooled_file *out, std::string *error, int err) {
  // close() can report a write error that came late, so it runs even after a failure; an earlier
  // err is kept because it names the first cause.
  if (fd->close() != 0 && err == 0) err = errno;
  if (err == 0) return true;
  *error = "cannot write '" + visible(out->path) + "': " + std::strerror(err);
  drop(out);
  return false;
}

}  // namespace

std::string text_offer_name(const std::string &name) { return name + kTextSuffix; }

std::string text_offer_base(const std::string &offered, uint64_t size) {
  const std::size_t n = std::strlen(kTextSuffix);
  // "note.zarn-text" has 14 bytes and the suffix 10, so the comparison starts at 4 and "note" is
  // returned. The suffix alone gives "", as nothing would be left for the name.
  if (size > kMaxTextBytes || offered.size() <= n || offered.compare(offered.size() - n, n, kTextSuffix) != 0)
    return "";
  return offered.substr(0, offered.size() - n);
}

std::string send_name_problem(const std::string &name) {
  if (name.empty()) return "an empty name";
  if (name == "." || name == "..") return "'" + name + "' is no file name";
  // make_spool() appends the name to its folder after a slash, so a slash within it would point to
  // another folder.
  if (name.find('/') != std::string::npos) return "'" + visible(name) + "' is a path, not a name";
  if (name.size() > 255) return "a name longer than 255 bytes";
  return "";
}

bool spool_stdin(const std::string &name, const stop_signals &signals, spooled_file *out, std::string *error) {
  error->clear();
  owned_fd fd = make_spool(name, out, error);
  if (!fd) return false;
  char buf[65536];
  int err = 0;
  while (true) {
    // Waits stay interruptible: a stop signal ends the reading at once.
    if (!signals.wait(STDIN_FILENO, kStdinWaitMs)) {
      if (signals.requested()) break;
      continue;
    }
    const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      // Saved first, because closing and removing the folder can overwrite errno.
      const int e = errno;
      fd.reset();
      drop(out);
      *error = std::string("cannot read standard input: ") + std::strerror(e);
      return false;
    }
    if (n == 0) break;
    if (!write_all(fd.get(), buf, static_cast<std::size_t>(n))) {
      // finish() takes 0 for success, so a failed write that left errno at 0 is turned into EIO.
      err = errno ? errno : EIO;
      break;
    }
    // The count adds to what is there, so `out` has to come in with its size at 0.
    out->size += static_cast<uint64_t>(n);
  }
  // Checked again after the loop, so a stop that arrives with the last bytes also discards the
  // spool; `error` is still empty here, which tells a stop from a failure.
  if (signals.requested()) {
    fd.reset();
    drop(out);
    return false;
  }
  return finish(&fd, out, error, err);
}

bool spool_text(const std::string &name, const std::string &text, spooled_file *out, std::string *error) {
  error->clear();
  owned_fd fd = make_spool(text_offer_name(name), out, error);
  if (!fd) return false;
  const int err = write_all(fd.get(), text.data(), text.size()) ? 0 : (errno ? errno : EIO);
  out->size = text.size();
  return finish(&fd, out, error, err);
}

}  // namespace zarn_cli
