// SPDX-License-Identifier: MIT
#include "folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fd.h"
#include "text.h"
#include "unpack_check.h"

#ifdef ZARN_CLI_HAVE_ARCHIVE
#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>
#endif

namespace zarn_cli {
namespace {

constexpr uint64_t kBlock = 512;
// A pax header with long names and its ustar header: generous.
constexpr uint64_t kHeaderBound = 3 * kBlock;

std::string sys_error(const std::string &what) { return what + ": " + std::strerror(errno); }

#ifdef ZARN_CLI_HAVE_ARCHIVE
// The components of a relative path, "." and empty ones dropped. False when
// the path is absolute or holds "..".
bool split_relative(const std::string &path, std::vector<std::string> *parts) {
  if (path.empty() || path[0] == '/') return false;
  parts->clear();
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    if (part == "..") return false;
    if (!part.empty() && part != ".") parts->push_back(part);
    start = end + 1;
  }
  return true;
}

std::string join(const std::vector<std::string> &parts, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += (i ? "/" : "") + parts[i];
  return out;
}

#endif

int remove_one(const char *path, const struct stat *, int type, struct FTW *) {
  if (type == FTW_DP)
    rmdir(path);
  else
    unlink(path);
  return 0;
}

void scan(owned_fd dir, const std::string &prefix, pack_plan *plan, std::string *error, bool *ok) {
  std::unique_ptr<DIR, int (*)(DIR *)> d(fdopendir(dir.get()), closedir);
  if (!d) {
    *error = sys_error("cannot read " + quoted(prefix));
    *ok = false;
    return;
  }
  const int dirfd = dir.release();  // closed with the stream
  std::vector<std::string> names;
  while (const dirent *e = readdir(d.get())) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  for (const std::string &name : names) {
    const std::string rel = prefix.empty() ? name : prefix + "/" + name;
    struct stat st {};
    if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      *error = sys_error("cannot read " + quoted(rel));
      *ok = false;
      return;
    }
    if (S_ISREG(st.st_mode)) {
      plan->items.push_back({rel, st.st_mode, static_cast<uint64_t>(st.st_size), ""});
      ++plan->files;
      plan->bytes += static_cast<uint64_t>(st.st_size);
    } else if (S_ISLNK(st.st_mode)) {
      std::string target(4096, '\0');
      const ssize_t n = readlinkat(dirfd, name.c_str(), target.data(), target.size());
      if (n < 0) {
        *error = sys_error("cannot read link " + quoted(rel));
        *ok = false;
        return;
      }
      target.resize(static_cast<std::size_t>(n));
      const std::size_t depth = prefix.empty() ? 0 : std::count(prefix.begin(), prefix.end(), '/') + 1;
      if (!link_target_inside(target, depth)) plan->outward_links.push_back(rel);
      plan->items.push_back({rel, st.st_mode, 0, std::move(target)});
    } else if (S_ISDIR(st.st_mode)) {
      plan->items.push_back({rel, st.st_mode, 0, ""});
      owned_fd sub(openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) {
        *error = sys_error("cannot read " + quoted(rel));
        *ok = false;
        return;
      }
      scan(std::move(sub), rel, plan, error, ok);
      if (!*ok) return;
    } else {
      plan->skipped.push_back(rel);
    }
  }
}

}  // namespace

uint64_t pack_plan::archive_bound() const {
  uint64_t n = 2 * kBlock * 10;  // end of archive, rounded up to a record
  for (const item &i : items) n += kHeaderBound + (i.size + kBlock - 1) / kBlock * kBlock;
  return n;
}

bool plan_folder(const std::string &dir, pack_plan *plan, std::string *error) {
  owned_fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    *error = sys_error("cannot read " + quoted(dir));
    return false;
  }
  bool ok = true;
  *plan = pack_plan{};
  scan(std::move(fd), "", plan, error, &ok);
  return ok;
}

void remove_tree(const std::string &path) {
  nftw(path.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
}

#ifdef ZARN_CLI_HAVE_ARCHIVE

namespace {

// libarchive is loaded the first time a folder is packed or an archive
// unpacked, not at every start: with the libraries it brings along it cost
// each run of the program several milliseconds, and most runs (sending
// files, receiving them, listing peers) never touch an archive. Its soname
// has stayed libarchive.so.13 since version 3.0; the declarations are the
// installed headers', so a call that does not match them does not compile.
#define ZARN_CLI_ARCHIVE_CALLS(X) \
  X(archive_entry_copy_hardlink) \
  X(archive_entry_copy_pathname) \
  X(archive_entry_copy_symlink) \
  X(archive_entry_filetype) \
  X(archive_entry_hardlink) \
  X(archive_entry_new) \
  X(archive_entry_free) \
  X(archive_entry_pathname) \
  X(archive_entry_set_gid) \
  X(archive_entry_set_mode) \
  X(archive_entry_set_mtime) \
  X(archive_entry_set_size) \
  X(archive_entry_set_uid) \
  X(archive_entry_size) \
  X(archive_entry_size_is_set) \
  X(archive_entry_symlink) \
  X(archive_error_string) \
  X(archive_read_data_block) \
  X(archive_read_new) \
  X(archive_read_free) \
  X(archive_read_next_header) \
  X(archive_read_open_filename) \
  X(archive_read_support_format_tar) \
  X(archive_write_close) \
  X(archive_write_data) \
  X(archive_write_data_block) \
  X(archive_write_disk_new) \
  X(archive_write_disk_set_options) \
  X(archive_write_fail) \
  X(archive_write_finish_entry) \
  X(archive_write_free) \
  X(archive_write_header) \
  X(archive_write_new) \
  X(archive_write_open_fd) \
  X(archive_write_set_bytes_in_last_block) \
  X(archive_write_set_format_pax)

struct archive_calls {
#define ZARN_CLI_ARCHIVE_POINTER(name) decltype(&::name) name = nullptr;
  ZARN_CLI_ARCHIVE_CALLS(ZARN_CLI_ARCHIVE_POINTER)
#undef ZARN_CLI_ARCHIVE_POINTER
};

// The calls, or null when the library (or one of its calls) is not there;
// looked up once. The library stays loaded until the program ends.
struct archive_library {
  const archive_calls *calls = nullptr;
  std::string error;  // why it is not there
};

const archive_library &loaded_archive() {
  static const archive_library library = [] {
    archive_library l;
    void *handle = dlopen("libarchive.so.13", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char *why = dlerror();
      l.error = why != nullptr ? why : "libarchive.so.13 not found";
      return l;
    }
    static archive_calls found;
#define ZARN_CLI_ARCHIVE_LOOKUP(name)                                        \
  found.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name)); \
  if (found.name == nullptr) {                                              \
    l.error = "libarchive.so.13 has no " #name;                             \
    return l;                                                               \
  }
    ZARN_CLI_ARCHIVE_CALLS(ZARN_CLI_ARCHIVE_LOOKUP)
#undef ZARN_CLI_ARCHIVE_LOOKUP
    l.calls = &found;
    return l;
  }();
  return library;
}

// Only after archive_supported() said yes (each entry point below asks).
const archive_calls &lib() { return *loaded_archive().calls; }

// The entry points' refusal when the library is not there.
bool unavailable(std::string *error) {
  if (archive_supported()) return false;
  *error = archive_unavailable();
  error->append(": folders cannot be packed or unpacked");
  return true;
}

}  // namespace

bool archive_supported() { return loaded_archive().calls != nullptr; }

std::string archive_unavailable() {
  const archive_library &l = loaded_archive();
  if (l.calls != nullptr) return "";
  std::string why = "libarchive could not be loaded (";
  why.append(visible_message(l.error)).append(")");
  return why;
}

namespace {

using archive_ptr = std::unique_ptr<struct archive, int (*)(struct archive *)>;
using entry_ptr = std::unique_ptr<struct archive_entry, void (*)(struct archive_entry *)>;

// A warning still means the entry was written or read: a name that the
// locale cannot spell (any name beyond ASCII in the C locale, a name that is
// no UTF-8) is kept as the bytes it is, which is what a file name is here.
// libarchive's complaint, made safe to print: it quotes entry names, which
// come from the network.
std::string complaint(struct archive *a) {
  const char *text = lib().archive_error_string(a);
  return text ? visible_message(text) : "unknown error";
}

bool went_well(int rc) { return rc == ARCHIVE_OK || rc == ARCHIVE_WARN; }

}  // namespace

namespace {

// The data of the regular file `fd` into the archive's entry: `size` bytes,
// `*done` counting all bytes packed so far for `progress`.
bool pack_data(struct archive *a, int fd, const std::string &path, uint64_t size, std::vector<char> &buf,
               uint64_t *done, const std::function<bool(uint64_t)> &progress, std::string *error) {
  uint64_t left = size;
  while (left > 0) {
    const ssize_t n = read(fd, buf.data(), static_cast<std::size_t>(std::min<uint64_t>(left, buf.size())));
    if (n <= 0) {
      *error = n < 0 ? sys_error("cannot read " + quoted(path)) : quoted(path) + " changed while packing";
      return false;
    }
    if (lib().archive_write_data(a, buf.data(), static_cast<std::size_t>(n)) != n) {
      *error = "cannot write the archive: " + complaint(a);
      return false;
    }
    left -= static_cast<uint64_t>(n);
    *done += static_cast<uint64_t>(n);
    if (!progress(*done)) {
      *error = "interrupted";
      return false;
    }
  }
  return true;
}

// One item of the plan, as it is now below `root`, into the archive.
bool pack_item(struct archive *a, int root, const pack_plan::item &i, std::vector<char> &buf, uint64_t *done,
               const std::function<bool(uint64_t)> &progress, std::string *error) {
  struct stat st {};
  if (fstatat(root, i.path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || (st.st_mode & S_IFMT) != (i.mode & S_IFMT)) {
    *error = quoted(i.path) + " changed while packing";
    return false;
  }
  entry_ptr e(lib().archive_entry_new(), lib().archive_entry_free);
  lib().archive_entry_copy_pathname(e.get(), i.path.c_str());
  lib().archive_entry_set_mode(e.get(), st.st_mode & (S_IFMT | 0777));
  lib().archive_entry_set_mtime(e.get(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  owned_fd fd;
  if (S_ISREG(st.st_mode)) {
    fd.reset(openat(root, i.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
      *error = sys_error("cannot read " + quoted(i.path));
      return false;
    }
    lib().archive_entry_set_size(e.get(), static_cast<la_int64_t>(i.size));
  } else if (S_ISLNK(st.st_mode)) {
    lib().archive_entry_copy_symlink(e.get(), i.target.c_str());
  }
  if (!went_well(lib().archive_write_header(a, e.get()))) {
    *error = "cannot write the archive: " + complaint(a);
    return false;
  }
  if (fd && !pack_data(a, fd.get(), i.path, i.size, buf, done, progress, error)) return false;
  // An entry without data has had no look at the stop in pack_data.
  if (i.size == 0 && !progress(*done)) {
    *error = "interrupted";
    return false;
  }
  return true;
}

// Ends the archive in `out_fd`, which is closed: `ok` as far as all went well.
bool finish_archive(struct archive *a, owned_fd out_fd, bool ok, std::string *error) {
  // Closing pads an entry cut short to its declared size: after a failure
  // (or a stop) that could be gigabytes of zeros, written for nothing.
  if (!ok) lib().archive_write_fail(a);
  if (lib().archive_write_close(a) != ARCHIVE_OK && ok) {
    *error = "cannot write the archive: " + complaint(a);
    ok = false;
  }
  if (ok && fsync(out_fd.get()) != 0 && errno != EINVAL) {
    *error = sys_error("cannot write the archive");
    ok = false;
  }
  if (out_fd.close() != 0 && ok) {
    *error = sys_error("cannot write the archive");
    ok = false;
  }
  return ok;
}

}  // namespace

bool write_folder_archive(const std::string &dir, const pack_plan &plan, const std::string &out,
                          const std::function<bool(uint64_t)> &progress, std::string *error) {
  if (unavailable(error)) return false;
  owned_fd out_fd(open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out_fd) {
    *error = sys_error("cannot create " + quoted(out));
    return false;
  }
  archive_ptr a(lib().archive_write_new(), lib().archive_write_free);
  lib().archive_write_set_format_pax(a.get());
  lib().archive_write_set_bytes_in_last_block(a.get(), 1);
  if (lib().archive_write_open_fd(a.get(), out_fd.get()) != ARCHIVE_OK) {
    *error = "cannot write the archive: " + complaint(a.get());
    return false;
  }
  const owned_fd root(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<char> buf(256 * 1024);
  uint64_t done = 0;
  bool ok = static_cast<bool>(root);
  if (!ok) *error = sys_error("cannot read " + quoted(dir));
  for (const pack_plan::item &i : plan.items) {
    if (!ok) break;
    ok = pack_item(a.get(), root.get(), i, buf, &done, progress, error);
  }
  return finish_archive(a.get(), std::move(out_fd), ok, error);
}

namespace {

archive_ptr open_tar(const std::string &path, std::string *error) {
  archive_ptr a(lib().archive_read_new(), lib().archive_read_free);
  lib().archive_read_support_format_tar(a.get());
  if (lib().archive_read_open_filename(a.get(), path.c_str(), 256 * 1024) != ARCHIVE_OK) {
    *error = "cannot read the archive: " + complaint(a.get());
    return archive_ptr(nullptr, lib().archive_read_free);
  }
  return a;
}

// The process's file mode mask, read without setting it (umask() would
// change it for the receiver's threads meanwhile); 077 when it cannot be
// read.
mode_t process_umask() {
  std::unique_ptr<FILE, int (*)(FILE *)> f(std::fopen("/proc/self/status", "re"), std::fclose);
  char line[256];
  unsigned mask = 077;
  while (f && std::fgets(line, sizeof line, f.get()))
    if (std::sscanf(line, "Umask: %o", &mask) == 1) break;
  return static_cast<mode_t>(mask & 0777);
}

// The folder an archive is unpacked into first, below the receiving folder.
constexpr char kUnpackName[] = "/.zarn-extract-XXXXXX";

// Removes the private folder `path` of a failed unpacking and everything
// below it, links not followed, making each folder writable and readable
// first (an archive's folder may be of mode 0555 or 0). By path, one folder
// open at a time, since folders may nest thousands deep; the folder is ours
// (mode 0700) and nobody else can change what lies in it.
void remove_unpacked(const std::string &path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    unlink(path.c_str());
    return;
  }
  if ((st.st_mode & 0700) != 0700) chmod(path.c_str(), (st.st_mode & 0777) | 0700);
  std::vector<std::string> names;
  if (const std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(path.c_str()), closedir); d) {
    while (const dirent *e = readdir(d.get()))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  for (const std::string &name : names) remove_unpacked(path + "/" + name);
  rmdir(path.c_str());
}

// What the checker needs of an entry.
entry_facts facts_of(struct archive_entry *e) {
  entry_facts f;
  const char *path = lib().archive_entry_pathname(e);
  f.path = path ? path : "";
  if (const char *hard = lib().archive_entry_hardlink(e)) {
    f.type = entry_facts::kind::hardlink;
    f.target = hard;
    return f;
  }
  switch (lib().archive_entry_filetype(e)) {
    case AE_IFREG:
      f.type = entry_facts::kind::file;
      f.size = lib().archive_entry_size_is_set(e) && lib().archive_entry_size(e) > 0 ? static_cast<uint64_t>(lib().archive_entry_size(e)) : 0;
      break;
    case AE_IFDIR:
      f.type = entry_facts::kind::folder;
      break;
    case AE_IFLNK: {
      f.type = entry_facts::kind::symlink;
      const char *target = lib().archive_entry_symlink(e);
      f.target = target ? target : "";
      break;
    }
    case AE_IFCHR:
    case AE_IFBLK:
      f.type = entry_facts::kind::device;
      break;
    default:
      f.type = entry_facts::kind::other;
      break;
  }
  return f;
}

// The first pass over the archive: every entry checked before anything is
// written, its entries counted, and the room for what it holds asked for.
bool check_archive(const std::string &archive, std::size_t tmp_size, const std::function<bool()> &keep_going,
                   const std::function<std::string(uint64_t)> &room_for, uint64_t *entries, std::string *error) {
  archive_ptr a = open_tar(archive, error);
  if (!a) return false;
  // Its path below the folder may take `room` bytes: the unpacker changes
  // the working directory of the whole process for a longer one, and the
  // receiver's threads resolve a relative receiving folder against it
  // meanwhile.
  archive_checker checker(PATH_MAX > tmp_size + 1 ? PATH_MAX - tmp_size - 1 : 0);
  struct archive_entry *e;
  int rc;
  while (went_well(rc = lib().archive_read_next_header(a.get(), &e))) {
    if (!keep_going()) {
      *error = "interrupted";
      return false;
    }
    const std::string why = checker.check(facts_of(e));
    if (!why.empty()) {
      *error = "unsafe archive: " + why;
      return false;
    }
  }
  if (rc != ARCHIVE_EOF) {
    *error = "cannot read the archive: " + complaint(a.get());
    return false;
  }
  *entries = checker.entries();
  const std::string no_room = room_for(checker.bytes());
  if (!no_room.empty()) {
    *error = no_room;
    return false;
  }
  return true;
}

// The entry `e`, read from `a`, written below `tmp` by `disk`.
bool unpack_entry(struct archive *a, struct archive *disk, struct archive_entry *e, const std::string &tmp,
                  const std::function<bool()> &keep_going, std::string *error) {
  std::vector<std::string> parts;
  split_relative(lib().archive_entry_pathname(e), &parts);
  lib().archive_entry_copy_pathname(e, (tmp + "/" + join(parts, parts.size())).c_str());
  if (const char *hard = lib().archive_entry_hardlink(e)) {
    std::vector<std::string> target;
    split_relative(hard, &target);
    lib().archive_entry_copy_hardlink(e, (tmp + "/" + join(target, target.size())).c_str());
  }
  lib().archive_entry_set_uid(e, getuid());
  lib().archive_entry_set_gid(e, getgid());
  if (!went_well(lib().archive_write_header(disk, e))) {
    *error = "cannot unpack: " + complaint(disk);
    return false;
  }
  const void *block;
  size_t size;
  la_int64_t offset;
  int rc;
  while ((rc = lib().archive_read_data_block(a, &block, &size, &offset)) == ARCHIVE_OK) {
    if (!went_well(lib().archive_write_data_block(disk, block, size, offset))) {
      *error = "cannot unpack: " + complaint(disk);
      return false;
    }
    if (!keep_going()) {
      *error = "interrupted";
      return false;
    }
  }
  if (rc != ARCHIVE_EOF) {
    *error = "cannot read the archive: " + complaint(a);
    return false;
  }
  if (!went_well(lib().archive_write_finish_entry(disk))) {
    *error = "cannot unpack: " + complaint(disk);
    return false;
  }
  return true;
}

// The second pass: every entry of the archive below the private folder
// `tmp`, by `disk`.
bool unpack_all(const std::string &archive, struct archive *disk, const std::string &tmp,
                const std::function<bool()> &keep_going, std::string *error) {
  archive_ptr a = open_tar(archive, error);
  if (!a) return false;
  struct archive_entry *e;
  int rc;
  while (went_well(rc = lib().archive_read_next_header(a.get(), &e))) {
    if (!keep_going()) {
      *error = "interrupted";
      return false;
    }
    if (!unpack_entry(a.get(), disk, e, tmp, keep_going, error)) return false;
  }
  if (rc != ARCHIVE_EOF) {
    *error = "cannot read the archive: " + complaint(a.get());
    return false;
  }
  if (!went_well(lib().archive_write_close(disk))) {
    *error = "cannot unpack: " + complaint(disk);
    return false;
  }
  return true;
}

// The filled private folder `tmp` under its name in the receiving folder:
// `base`, or `base`.1 and on when that is taken.
bool name_unpacked(const std::string &tmp, const std::string &save_dir, const std::string &base,
                   std::string *folder, std::string *error) {
  // The folder was private while it was filled; once whole it gets the
  // mode of any folder made here.
  chmod(tmp.c_str(), 0777 & ~process_umask());
  const std::string dir = save_dir.empty() ? "." : save_dir;
  for (int n = 0; n <= 999; ++n) {
    std::string name = dir + "/" + base;
    if (n != 0) name.append(".").append(std::to_string(n));
    int rc = renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && errno == EINVAL) {
      // A file system without RENAME_NOREPLACE: a plain rename, which
      // replaces only an empty folder, after a look.
      struct stat st {};
      errno = EEXIST;
      if (lstat(name.c_str(), &st) != 0) rc = rename(tmp.c_str(), name.c_str());
    }
    if (rc == 0) {
      *folder = name;
      return true;
    }
    if (errno != EEXIST && errno != ENOTEMPTY) {
      *error = sys_error("cannot name the folder " + quoted(name));
      return false;
    }
  }
  if (error->empty()) *error = "no free name for the folder " + quoted(base);
  return false;
}

}  // namespace

bool extract_archive(const std::string &archive, const std::string &save_dir, const std::string &base,
                     const std::function<bool()> &keep_going, const std::function<std::string(uint64_t)> &room_for,
                     std::string *folder, uint64_t *entries, std::string *error) {
  *entries = 0;
  if (unavailable(error)) return false;
  char *real = realpath(save_dir.empty() ? "." : save_dir.c_str(), nullptr);
  if (!real) {
    *error = sys_error("cannot use " + quoted(save_dir));
    return false;
  }
  std::string tmp = std::string(real) + kUnpackName;
  std::free(real);
  if (!check_archive(archive, tmp.size(), keep_going, room_for, entries, error)) return false;

  if (!mkdtemp(tmp.data())) {
    *error = sys_error("cannot create a folder in " + quoted(save_dir));
    return false;
  }
  archive_ptr disk(lib().archive_write_disk_new(), lib().archive_write_free);
  lib().archive_write_disk_set_options(disk.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                 ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_NO_OVERWRITE);
  const bool ok = unpack_all(archive, disk.get(), tmp, keep_going, error) &&
                  name_unpacked(tmp, save_dir, base, folder, error);
  if (!ok) {
    // Closing frees what the unpacker kept for the end (the times and modes
    // of folders), which nothing else frees; it sets them inside the private
    // folder, which goes right after, whatever modes they gave its folders.
    lib().archive_write_close(disk.get());
    remove_unpacked(tmp);
  }
  return ok;
}

#else  // no libarchive

constexpr const char *kNoArchive = "this zarn was built without libarchive: folders cannot be packed or unpacked";

bool archive_supported() { return false; }

std::string archive_unavailable() { return "this zarn was built without libarchive"; }

bool write_folder_archive(const std::string &, const pack_plan &, const std::string &,
                          const std::function<bool(uint64_t)> &, std::string *error) {
  *error = kNoArchive;
  return false;
}

bool extract_archive(const std::string &, const std::string &, const std::string &, const std::function<bool()> &,
                     const std::function<std::string(uint64_t)> &, std::string *, uint64_t *, std::string *error) {
  *error = kNoArchive;
  return false;
}

#endif

}  // namespace zarn_cli
