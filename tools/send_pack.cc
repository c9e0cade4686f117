// SPDX-License-Identifier: MIT
// What the batch sends for each operand: standard input or the text
// spooled, a file as it is, a folder packed into a tar archive.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "folders.h"
#include "offers.h"
#include "send_batch.h"
#include "spool.h"

namespace zarn_cli::sending {

std::string folder_name(const std::string &dir) {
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

namespace {

// Why `tmp` has no room for the archive of `plan`, or "" (also when its
// room cannot be told).
std::string room_to_pack(const std::string &tmp, const std::string &folder, const pack_plan &plan) {
  struct statvfs vfs {};
  if (statvfs(tmp.c_str(), &vfs) != 0) return "";
  const uint64_t free_bytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  if (free_bytes >= plan.archive_bound()) return "";
  return "not enough space in " + quoted(tmp) + " to pack " + quoted(folder) + ": " +
         std::to_string(plan.archive_bound()) + " bytes needed, " + std::to_string(free_bytes) + " free";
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
    j->offered = base_name(f.path);
    return true;
  }
  if (!j->looked) look_at(j);
  if (j->folder) return true;
  // Anything else goes to the library as it is: it reports missing and
  // irregular files itself.
  j->path = j->operand;
  j->offered = base_name(j->operand);
  return true;
}

// One look, kept for the checks of a batch: the file is opened only by the
// library, as it sends it. Touches `j` alone, so that the looks at many
// operands can be taken at once.
void look_at(job *j) {
  static const uid_t self = geteuid();
  struct stat st {};
  const bool there = stat(j->operand.c_str(), &st) == 0;
  j->looked = true;
  j->stat_error = there ? 0 : errno;
  j->folder = there && S_ISDIR(st.st_mode);
  if (j->folder) return;
  j->regular = there && S_ISREG(st.st_mode);
  j->own_readable = there && st.st_uid == self && (st.st_mode & S_IRUSR) != 0;
  j->size = there ? static_cast<uint64_t>(st.st_size) : 0;
}

void look_at_all(std::vector<job> *jobs) {
  // Operands before one look of its own helps, and the most looks at once:
  // a path lookup each is most of what many operands cost before the first
  // byte can go.
  constexpr std::size_t kPerThread = 512, kMaxThreads = 4;
  const std::size_t n = jobs->size();
  const std::size_t parts = std::max<std::size_t>(1, std::min(kMaxThreads, n / kPerThread));
  if (parts == 1) return;  // prepare() looks, one at a time
  const auto look_range = [jobs](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) {
      job &j = (*jobs)[k];
      if (!j.text && !j.from_stdin) look_at(&j);
    }
  };
  std::vector<std::thread> helpers;
  for (std::size_t i = 1; i < parts; ++i) {
    try {
      helpers.emplace_back(look_range, n * i / parts, n * (i + 1) / parts);
    } catch (const std::system_error &) {
      look_range(n * i / parts, n * (i + 1) / parts);  // no thread to be had: this one does its share
    }
  }
  look_range(0, n / parts);
  for (std::thread &t : helpers) t.join();
}

// What a folder holds that does not travel as a receiver would unpack it.
void batch::warn_of(const job &j, const pack_plan &plan) {
  for (const std::string &s : plan.skipped)
    note("zarn: warning: skipping " + quoted(j.operand + "/" + s) + ": not a file, folder or link");
  for (const std::string &s : plan.outward_links)
    note("zarn: warning: " + quoted(j.operand + "/" + s) +
         " is a symbolic link out of the folder: a receiver that unpacks refuses the whole archive");
}

// "packing N files (SIZE)…", then on a terminal its share done. Packing runs
// outside the main loop's waits, so it looks for a stop signal itself: a
// large folder must not hold up Ctrl-C until it is packed.
std::function<bool(uint64_t)> batch::pack_progress(const pack_plan &plan) {
  const std::string what = "packing " + std::to_string(plan.files) + " file" + (plan.files == 1 ? "" : "s") +
                           " (" + human_size(plan.bytes) + ")" + (ascii_ ? "..." : "\xe2\x80\xa6");
  if (!quiet_) note("zarn: " + what);
  const uint64_t bytes = plan.bytes;
  return [this, what, bytes, last = clock_type::now()](uint64_t done) mutable {
    signals_.wait(-1, 0);
    if (signals_.requested()) return false;
    if (!tty_ || seconds_since(last) * 1000 < kRedrawMs) return true;
    last = clock_type::now();
    const int pct = bytes ? static_cast<int>(done * 100 / bytes) : 100;
    err_text("\r\x1b[K" + what + " " + (pct < 10 ? "  " : pct < 100 ? " " : "") + std::to_string(pct) + "%");
    line_shown_ = true;
    return true;
  };
}

bool batch::pack(job *j) {
  if (!archive_supported()) {
    j->reason = quoted(j->operand) + " is a folder, and " + archive_unavailable() + ": folders cannot be sent";
    return false;
  }
  pack_plan plan;
  std::string error;
  if (!plan_folder(j->operand, &plan, &error)) {
    j->reason = error;
    return false;
  }
  if (!quiet_) warn_of(*j, plan);
  const char *tmp_env = std::getenv("TMPDIR");
  const std::string tmp = tmp_env && *tmp_env ? tmp_env : "/tmp";
  if (const std::string why = room_to_pack(tmp, j->operand, plan); !why.empty()) {
    j->reason = why;
    return false;
  }
  std::string dir = tmp + "/zarn-pack-XXXXXX";
  if (!mkdtemp(dir.data())) {
    j->reason = "cannot create a folder in " + quoted(tmp) + ": " + std::strerror(errno);
    return false;
  }
  j->pack_dir = dir;
  j->path = dir + "/" + folder_name(j->operand) + ".tar";
  j->offered = folder_name(j->operand) + ".tar";
  const bool ok = write_folder_archive(j->operand, plan, j->path, pack_progress(plan), &error);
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
