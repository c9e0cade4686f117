// SPDX-License-Identifier: MIT
// What the batch sends for each operand: standard input or the text
// spooled, a file as it is, a folder packed into a tar archive.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "folders.h"
#include "send_batch.h"
#include "spool.h"

namespace zarn_cli::sending {

namespace {

std::string base_name_of(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string folder_base(const std::string &dir) {
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  std::string base = d.substr(d.rfind('/') == std::string::npos ? 0 : d.rfind('/') + 1);
  if (base.empty() || base == "." || base == ".." || base == "/") {
    char *real = realpath(dir.c_str(), nullptr);
    if (real) {
      const std::string r = real;
      std::free(real);
      base = r == "/" ? "root" : r.substr(r.rfind('/') + 1);
    } else {
      base = "folder";
    }
  }
  return base;
}

}  // namespace

// False when the job ended here (its reason set), or a stop came.
bool batch::prepare(job *j) {
  if (j->text || j->from_stdin) {
    spooled_file f;
    const std::string name = opts_.name.empty() ? (j->text ? "text" : "stdin") : opts_.name;
    if (j->from_stdin && !quiet_ && isatty(STDIN_FILENO)) note("zarn: reading standard input; Ctrl-D ends it");
    const bool ok = j->text ? spool_text(name, opts_.text, &f, &j->reason)
                            : spool_stdin(name, signals_, &f, &j->reason);
    if (!ok) return false;
    j->pack_dir = f.dir;
    j->path = f.path;
    j->size = f.size;
    j->offered = base_name_of(f.path);
    return true;
  }
  struct stat st {};
  if (stat(j->operand.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    j->folder = true;
    return true;
  }
  // Anything else goes to the library as it is: it reports missing and
  // irregular files itself.
  j->path = j->operand;
  j->offered = base_name_of(j->operand);
  j->size = stat(j->operand.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return true;
}

bool batch::pack(job *j) {
  if (!archive_supported()) {
    j->reason = "'" + visible(j->operand) + "' is a folder, and this zarn was built without libarchive: "
                "folders cannot be sent";
    return false;
  }
  pack_plan plan;
  std::string error;
  if (!plan_folder(j->operand, &plan, &error)) {
    j->reason = error;
    return false;
  }
  for (const std::string &s : plan.skipped)
    if (!quiet_) note("zarn: warning: skipping " + quoted(j->operand + "/" + s) + ": not a file, folder or link");
  for (const std::string &s : plan.outward_links)
    if (!quiet_)
      note("zarn: warning: " + quoted(j->operand + "/" + s) +
           " is a symbolic link out of the folder: a receiver that unpacks refuses the whole archive");
  const char *tmp_env = std::getenv("TMPDIR");
  const std::string tmp = tmp_env && *tmp_env ? tmp_env : "/tmp";
  struct statvfs vfs {};
  if (statvfs(tmp.c_str(), &vfs) == 0) {
    const uint64_t free_bytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    if (free_bytes < plan.archive_bound()) {
      j->reason = "not enough space in " + quoted(tmp) + " to pack " + quoted(j->operand) + ": " +
                  std::to_string(plan.archive_bound()) + " bytes needed, " + std::to_string(free_bytes) + " free";
      return false;
    }
  }
  std::string dir = tmp + "/zarn-pack-XXXXXX";
  if (!mkdtemp(dir.data())) {
    j->reason = "cannot create a folder in " + quoted(tmp) + ": " + std::strerror(errno);
    return false;
  }
  j->pack_dir = dir;
  j->path = dir + "/" + folder_base(j->operand) + ".tar";
  j->offered = folder_base(j->operand) + ".tar";
  const std::string what = "packing " + std::to_string(plan.files) + " file" + (plan.files == 1 ? "" : "s") +
                           " (" + human_size(plan.bytes) + ")" + (ascii_ ? "..." : "\xe2\x80\xa6");
  if (!quiet_) note("zarn: " + what);
  auto last = clock_type::now();
  // Packing runs outside the main loop's waits, so it looks for a stop
  // signal itself: a large folder must not hold up Ctrl-C until it is packed.
  const auto progress = [&](uint64_t done) {
    signals_.wait(-1, 0);
    if (signals_.requested()) return false;
    if (!tty_ || seconds_since(last) * 1000 < kRedrawMs) return true;
    last = clock_type::now();
    const int pct = plan.bytes ? static_cast<int>(done * 100 / plan.bytes) : 100;
    err_text("\r\x1b[K" + what + " " + (pct < 10 ? "  " : pct < 100 ? " " : "") + std::to_string(pct) + "%");
    line_shown_ = true;
    return true;
  };
  const bool ok = write_folder_archive(j->operand, plan, j->path, progress, &error);
  clear_line();
  if (!ok) {
    j->reason = error;
    return false;
  }
  struct stat st {};
  j->size = stat(j->path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return true;
}

}  // namespace zarn_cli::sending
