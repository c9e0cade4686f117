// SPDX-License-Identifier: MIT
#include "recv/recv_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/debug.h"
#include "core/text.h"

namespace {

// Attempts at a fresh temporary name before giving up: a clash means someone
// planted files of that shape, which a few tries outrun.
constexpr int kTempNameTries = 64;
constexpr char kTempPrefix[] = ".zarn-";
constexpr char kTempSuffix[] = ".part";
constexpr int kTempRandomChars = 6;
constexpr int kTempPidMaxDigits = 10;
// A leftover of the older form, which names no process, is removed only when
// its data has not changed for this long (a live transfer writes at least
// every stall window) and nobody has it open.
constexpr int kOldLeftoverSeconds = 10 * 60;

// The temporary files of running transfers, of every receiver of the
// process, so that a normal end of the process can remove them. An entry is
// linked in while its file is created and taken out before its worker closes
// the directory descriptor. A forked child inherits the entries of its
// parent; they stay the parent's, so each entry and the list as a whole
// name the process whose transfer made them.
std::mutex g_temp_lock;
temp_file_entry *g_temp = nullptr;     // the list's first entry; guarded by g_temp_lock
// The process whose exit sweep has begun: it creates no file any more. Set
// before the sweep looks at g_temp_owner; the creator (under g_temp_lock)
// sets g_temp_owner before it reads this. With both orders sequentially
// consistent, either the creator sees the sweep begun, or the sweep sees the
// creator's process as an owner and waits for the lock to remove its file.
std::atomic<pid_t> g_exiting_pid{0};
std::atomic<pid_t> g_temp_owner{0};   // the last process that was to make an entry

// This process's id, asked once and again in a forked child: getpid is a
// system call, and the steps of each file ask it more than once.
std::atomic<pid_t> g_pid{0};
pid_t own_pid() {
  static const bool forks_reset = pthread_atfork(nullptr, nullptr, [] { g_pid.store(0); }) == 0;
  pid_t pid = forks_reset ? g_pid.load(std::memory_order_relaxed) : 0;
  if (pid == 0) {
    pid = getpid();
    if (forks_reset) g_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

// Unnamed files open (incoming_file::prefer_unnamed), each holding its
// descriptor until it is linked, and how many may be: a quarter of the
// descriptor limit at the first one, at most 1024.
std::atomic<int> g_unnamed_open{0};
int unnamed_budget() {
  static const int budget = [] {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1024;
    return static_cast<int>(std::min<rlim_t>(limit.rlim_cur / 4, 1024));
  }();
  return budget;
}

// A new unnamed file in the folder `dir`, counted, or -1 (over the bound,
// or the file system cannot make one).
int open_unnamed(int dir) {
  if (g_unnamed_open.fetch_add(1) < unnamed_budget()) {
    const int fd = openat(dir, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0644);
    if (fd >= 0) return fd;
  }
  g_unnamed_open.fetch_sub(1);
  return -1;
}

// How this process links an unnamed file in: by its descriptor
// (linkat(fd, "", ..., AT_EMPTY_PATH), which newer kernels allow the process
// that opened the file and older ones only with CAP_DAC_READ_SEARCH), else
// through its /proc/self/fd name; where neither works (an older kernel
// without /proc) no file is made unnamed. Found out once, by linking a file
// of the temporary files' form and removing it again (see link_method_for).
enum class link_way { unknown, by_descriptor, by_proc, none };
std::atomic<link_way> g_link_way{link_way::unknown};

// Links the unnamed file `fd` as `name` in `dir` the way `way` says.
int link_unnamed(link_way way, int fd, int dir, const char *name) {
  if (way == link_way::by_descriptor) return linkat(fd, "", dir, name, AT_EMPTY_PATH);
  char proc[32];
  format_cut(proc, sizeof proc, "/proc/self/fd/%d", fd);
  return linkat(AT_FDCWD, proc, dir, name, AT_SYMLINK_FOLLOW);
}

// Runs when the process ends normally (or the library is unloaded): removes
// the temporary file of every transfer still running in this process. Its
// worker, if it goes on, fails at its rename. A forked child that ends
// leaves its parent's files alone (and a child that never received takes no
// lock its parent may have held at the fork).
struct exit_sweep {
  ~exit_sweep() {
    const pid_t self = getpid();
    g_exiting_pid.store(self);
    if (g_temp_owner.load() != self) return;
    std::lock_guard<std::mutex> guard(g_temp_lock);
    for (temp_file_entry *e = g_temp; e != nullptr; e = e->next) {
      if (e->used && e->owner == self) unlinkat(e->dir_fd, e->name, 0);
      e->used = false;
    }
  }
} g_exit_sweep;

// Puts `e` first in the list. Under g_temp_lock.
void link_entry(temp_file_entry *e) {
  e->prev = nullptr;
  e->next = g_temp;
  if (g_temp != nullptr) g_temp->prev = e;
  g_temp = e;
}

// Takes `e` out of the list, no longer ours to remove. Under g_temp_lock.
void unlink_entry(temp_file_entry *e) {
  e->used = false;
  if (e->prev != nullptr) e->prev->next = e->next;
  if (e->next != nullptr) e->next->prev = e->prev;
  if (g_temp == e) g_temp = e->next;
  e->prev = e->next = nullptr;
}

// The process a name of the temporary form records: its pid for
// ".zarn-PID-XXXXXX.part", 0 for the older ".zarn-XXXXXX.part" (which names
// none), -1 for any other name. XXXXXX is six letters or digits, PID one to
// ten digits. No stored file gets a name of either form, so that whatever has
// one is known to be partial: an offer of that name is stored as NAME.1 on.
long temporary_owner(const char *name) {
  const std::size_t prefix = sizeof kTempPrefix - 1;
  const std::size_t suffix = sizeof kTempSuffix - 1;
  const std::size_t len = std::strlen(name);
  if (len < prefix + kTempRandomChars + suffix || std::strncmp(name, kTempPrefix, prefix) != 0) return -1;
  if (std::strcmp(name + len - suffix, kTempSuffix) != 0) return -1;
  const char *letters = name + len - suffix - kTempRandomChars;
  for (int i = 0; i < kTempRandomChars; ++i)
    if (!std::isalnum(static_cast<unsigned char>(letters[i]))) return -1;
  const char *pid = name + prefix;
  if (pid == letters) return 0;
  const std::size_t digits = static_cast<std::size_t>(letters - 1 - pid);
  if (letters[-1] != '-' || digits == 0 || digits > kTempPidMaxDigits) return -1;
  long owner = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(pid[i]))) return -1;
    owner = owner * 10 + (pid[i] - '0');
  }
  return owner;
}

bool looks_temporary(const char *name) { return temporary_owner(name) >= 0; }

void random_temp_name(char out[zarn::kTempNameSize], pid_t self) {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static std::atomic<uint64_t> counter{0};
  // Random bytes are fetched for many names at once.
  thread_local unsigned char pool[kTempRandomChars * 64];
  thread_local std::size_t pool_at = sizeof pool;
  thread_local pid_t pool_pid = 0;
  if (pool_at + kTempRandomChars > sizeof pool || pool_pid != self) {
    if (getrandom(pool, sizeof pool, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof pool)) {
      // No entropy yet: a clock and a counter still make clashes rare, and
      // creation is exclusive anyway.
      uint64_t x = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                   (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
      for (unsigned char &b : pool) {
        b = static_cast<unsigned char>(x);
        x = (x >> 8) | (x << 56);
        x ^= x * 0x2545F4914F6CDD1Dull;
      }
    }
    pool_at = 0;
    pool_pid = self;  // a forked child draws its own
  }
  const unsigned char *bytes = pool + pool_at;
  pool_at += kTempRandomChars;
  char letters[kTempRandomChars + 1];
  for (int i = 0; i < kTempRandomChars; ++i) letters[i] = alphabet[bytes[i] % (sizeof alphabet - 1)];
  letters[kTempRandomChars] = '\0';
  format_cut(out, zarn::kTempNameSize, "%s%ld-%s%s", kTempPrefix, static_cast<long>(self), letters,
             kTempSuffix);
}

void format_name(char *out, std::size_t size, const char *base, int n) {
  if (n == 0)
    format_cut(out, size, "%s", base);
  else
    format_cut(out, size, "%s.%d", base, n);
}

void format_path(char out[zarn::kPathSize], const char *save_dir, const char *name) {
  if (save_dir[0] != '\0')
    format_cut(out, zarn::kPathSize, "%s/%s", save_dir, name);
  else
    format_cut(out, zarn::kPathSize, "%s", name);
}

void set_reason_errno(char reason[zarn::kReasonSize], const char *what, int error) {
  format_cut(reason, zarn::kReasonSize, "%s: %s", what, std::strerror(error));
}

// The bytes that the transfers of this process already under way on the
// file system `dev` will still take: for each, what it offered less what its
// file already holds (its data and the room reserved ahead of it, which the
// free space no longer counts). Under g_temp_lock.
uint64_t still_to_come(dev_t dev, const temp_file_entry *own, const temp_file_entry *own_claim, pid_t self) {
  uint64_t total = 0;
  for (const temp_file_entry *p = g_temp; p != nullptr; p = p->next) {
    const temp_file_entry &e = *p;
    if (e.claim) {
      if (e.owner == self && p != own_claim && e.dev == dev) total += e.size;
      continue;
    }
    // A file whose data is all written (size 0 from then on) takes no more.
    if ((!e.used && e.fd < 0) || e.owner != self || p == own || e.size == 0) continue;
    if (e.written != nullptr) {
      const uint64_t written = e.written->load(std::memory_order_relaxed);
      if (e.dev == dev && written < e.size) total += e.size - written;
      continue;
    }
    struct stat st;
    const int looked = e.fd >= 0 ? fstat(e.fd, &st) : fstatat(e.dir_fd, e.name, &st, AT_SYMLINK_NOFOLLOW);
    if (looked != 0 || st.st_dev != dev) continue;
    const uint64_t held = static_cast<uint64_t>(st.st_blocks) * 512;
    if (held < e.size) total += e.size - held;
  }
  return total;
}

// True when `size` bytes fit in the directory `dir_fd`'s file system (`dev`
// when known, else 0) beside what the transfers under way will still take
// (see still_to_come), else false with `reason`. Under g_temp_lock.
bool fits(int dir_fd, dev_t dev, const temp_file_entry *own, const temp_file_entry *own_claim, pid_t self,
          uint64_t size, char reason[zarn::kReasonSize]) {
  if (dev == 0) {
    struct stat dir_st;
    if (fstat(dir_fd, &dir_st) != 0) return true;  // nothing to judge by: the writes will tell
    dev = dir_st.st_dev;
  }
  // The others first, the free space after: data written in between then
  // counts as still to come and as taken, never as neither.
  const uint64_t promised = still_to_come(dev, own, own_claim, self);
  // A file system that reports no size at all (some virtual and network
  // ones) tells nothing about its room; the writes will.
  struct statvfs fs;
  if (fstatvfs(dir_fd, &fs) != 0 || fs.f_blocks == 0) return true;
  const uint64_t free_bytes = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
  if (promised < free_bytes && size <= free_bytes - promised) return true;
  const auto u64 = [](uint64_t n) { return static_cast<unsigned long long>(n); };
  if (promised == 0)
    format_cut(reason, zarn::kReasonSize, "not enough space: %llu bytes offered, %llu free", u64(size),
               u64(free_bytes));
  else
    format_cut(reason, zarn::kReasonSize,
               "not enough space: %llu bytes offered, %llu free, %llu of them still to come for transfers "
               "under way",
               u64(size), u64(free_bytes), u64(promised));
  return false;
}

// True when some process holds a lock on the open file `fd` (as a running
// receiver does on its temporary file); false also where locks cannot be
// asked about.
bool locked_by_anyone(int fd) {
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  return fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

// True when no descriptor anywhere has the open file `fd` open besides
// `fd` itself: a write lease can be had only then. Needs the file to be ours
// (or the right to take leases); false otherwise, and where leases are not
// supported.
bool open_nowhere_else(int fd) {
  if (fcntl(fd, F_SETLEASE, F_WRLCK) != 0) return false;
  fcntl(fd, F_SETLEASE, F_UNLCK);
  return true;
}

// Whether the temporary file `name` in `dir_fd`, which records `owner`, is a
// leftover that may go: a regular file whose process no longer exists and
// that nobody holds a lock on; of the older form (owner 0), one unchanged for
// kOldLeftoverSeconds that nobody has open.
bool is_leftover(int dir_fd, const char *name, long owner) {
  unique_fd fd(openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (owner == 0) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec - st.st_mtim.tv_sec >= kOldLeftoverSeconds && open_nowhere_else(fd.get());
  }
  // This process's own pid: left by an earlier process that had it (a start
  // runs no transfer of its own yet).
  const bool gone = owner == getpid() || (kill(static_cast<pid_t>(owner), 0) != 0 && errno == ESRCH);
  return gone && !locked_by_anyone(fd.get());
}

// How this process links unnamed files (g_link_way), found out at the
// first need with a file made in `dir`, which must allow unnamed files:
// where it does not, nothing is learnt and `none` is answered for now.
// Under g_temp_lock (the probe's name is of the temporary files' form, so
// that a receiver killed meanwhile leaves a leftover that is removed).
link_way link_method_for(int dir, pid_t self) {
  const link_way known = g_link_way.load();
  if (known != link_way::unknown) return known;
  unique_fd probe(openat(dir, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0600));
  if (!probe) return link_way::none;
  char name[zarn::kTempNameSize];
  for (const link_way way : {link_way::by_descriptor, link_way::by_proc}) {
    for (int tries = 0; tries < kTempNameTries; ++tries) {
      random_temp_name(name, self);
      if (link_unnamed(way, probe.get(), dir, name) == 0) {
        unlinkat(dir, name, 0);
        g_link_way.store(way);
        return way;
      }
      if (errno != EEXIST) break;
    }
    if (errno != ENOENT && errno != EPERM && errno != EEXIST) return link_way::none;  // the folder's, not the way's
  }
  g_link_way.store(link_way::none);
  return link_way::none;
}

}  // namespace

void set_link_way_for_testing(int way) {
  g_link_way.store(way == 0 ? link_way::unknown : way == 1 ? link_way::by_proc : link_way::none);
}

int remove_leftover_files(const char *save_dir) {
  unique_fd dir_fd(open(save_dir[0] != '\0' ? save_dir : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return 0;
  unique_fd listing(fcntl(dir_fd.get(), F_DUPFD_CLOEXEC, 0));
  DIR *dir = listing ? fdopendir(listing.get()) : nullptr;
  if (dir == nullptr) return 0;
  listing.release();  // closedir closes it
  int removed = 0;
  while (const dirent *entry = readdir(dir)) {
    const long owner = temporary_owner(entry->d_name);
    if (owner < 0 || owner > INT32_MAX) continue;
    if (is_leftover(dir_fd.get(), entry->d_name, owner) && unlinkat(dir_fd.get(), entry->d_name, 0) == 0)
      ++removed;
  }
  closedir(dir);
  return removed;
}

space_claim::~space_claim() {
  if (!linked_) return;
  std::lock_guard<std::mutex> guard(g_temp_lock);
  unlink_entry(&entry_);
}

void space_claim::set(dev_t dev, uint64_t bytes) {
  std::lock_guard<std::mutex> guard(g_temp_lock);
  entry_.dev = dev;
  entry_.size = bytes;
  if (linked_) return;
  entry_.claim = true;
  entry_.owner = own_pid();
  link_entry(&entry_);
  linked_ = true;
}

incoming_file::~incoming_file() { discard(); }

void incoming_file::discard() {
  if (registered_) {
    std::lock_guard<std::mutex> guard(g_temp_lock);
    if (entry_.used) unlinkat(entry_.dir_fd, entry_.name, 0);  // not when an exit sweep took it already
    unlink_entry(&entry_);
    registered_ = false;
  }
  // Closed once out of the list, whose room checks look at an unnamed
  // file by its descriptor.
  close_unnamed();
  file_.reset();
}

void incoming_file::close_unnamed() {
  if (!unnamed_ || !file_) return;
  file_.reset();
  g_unnamed_open.fetch_sub(1);
}

bool incoming_file::prepare(const char *save_dir, const char *base, uint64_t size, char path[zarn::kPathSize],
                            char reason[zarn::kReasonSize]) {
  return prepare_in(save_dir, -1, unique_fd(), save_dir, base, size, path, reason);
}

bool incoming_file::prepare_in(const char *save_dir, int save_dir_fd, unique_fd folder, const char *shown_folder,
                               const char *base, uint64_t size, char path[zarn::kPathSize],
                               char reason[zarn::kReasonSize]) {
  save_dir_ = shown_folder;
  base_ = base;
  target_ = std::move(folder);
  char name[zarn::kSlotNameSize + 8];
  format_name(name, sizeof name, base, 0);
  if (path != nullptr) format_path(path, shown_folder, name);

  if (save_dir_fd < 0) {
    own_dir_.reset(open(save_dir[0] != '\0' ? save_dir : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    save_dir_fd = own_dir_.get();
  }
  dir_ = save_dir_fd;
  if (dir_ < 0) {
    set_reason_errno(reason, "cannot create", errno);
    return false;
  }

  // The name the file is meant to get. It is only a forecast: the rename at
  // the end takes whichever is free then, and never replaces one taken since.
  // Without `path` none is looked for: the rename finds it (or finds none).
  bool found = path == nullptr;
  for (int n = 0; n <= zarn::kMaxAlternative && !found; ++n) {
    format_name(name, sizeof name, base, n);
    if (looks_temporary(name)) continue;
    struct stat st;
    if (fstatat(dir_fd(), name, &st, AT_SYMLINK_NOFOLLOW) == 0) continue;  // taken, also by a link
    if (errno != ENOENT) {
      format_path(path, shown_folder, name);
      set_reason_errno(reason, "cannot create", errno);
      return false;
    }
    found = true;
  }
  if (path != nullptr) format_path(path, shown_folder, name);
  if (!found) {
    format_cut(reason, zarn::kReasonSize, "no free name");
    return false;
  }

  // Checked, created and registered under one lock, so that an exit sweep
  // either finds the file or stops it from being created, and so that two
  // offers checked at once each count the other.
  std::lock_guard<std::mutex> guard(g_temp_lock);
  const pid_t self = own_pid();
  // The owner first, then the sweep's flag (the sweep does the reverse), so
  // that one of the two always sees the other.
  g_temp_owner.store(self);
  if (g_exiting_pid.load() == self) {
    format_cut(reason, zarn::kReasonSize, "receiver stopped");
    return false;
  }
  if (!fits(dir_, known_dev_, &entry_, own_claim_, self, size, reason)) return false;
  entry_.owner = self;
  entry_.dir_fd = dir_;
  entry_.size = size;
  if (prefer_unnamed_ && link_method_for(dir_fd(), self) != link_way::none) {
    if (pool_ != nullptr && pool_key_ != nullptr) file_.reset(pool_->take(*pool_key_, dir_fd()));
    if (!file_) file_.reset(open_unnamed(dir_fd()));
  }
  if (file_) {
    unnamed_ = true;
    entry_.fd = file_.get();
    link_entry(&entry_);
    registered_ = true;
    return true;
  }
  int error = EEXIST;
  for (int tries = 0; tries < kTempNameTries && error == EEXIST; ++tries) {
    random_temp_name(temp_name_, self);
    file_.reset(openat(dir_, temp_name_, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    error = file_ ? 0 : errno;
  }
  if (error != 0) {
    set_reason_errno(reason, "cannot create", error);
    return false;
  }
  // Held while the file is open: a receiver starting beside this one sees
  // the file is in use even where pids say nothing (another pid namespace).
  // A file system without such locks has the pid in the name alone.
  struct flock held {};
  held.l_type = F_WRLCK;
  held.l_whence = SEEK_SET;
  fcntl(file_.get(), F_OFD_SETLK, &held);
  entry_.used = true;
  format_cut(entry_.name, sizeof entry_.name, "%s", temp_name_);
  link_entry(&entry_);
  registered_ = true;
  return true;
}

bool incoming_file::rename_to_free_name(char name[zarn::kSlotNameSize + 8], char reason[zarn::kReasonSize]) {
  bool use_link = link_rename_;
  for (int n = 0; n <= zarn::kMaxAlternative; ++n) {
    format_name(name, zarn::kSlotNameSize + 8, base_, n);
    if (looks_temporary(name)) continue;
    if (unnamed_) {
      // A link never replaces a name.
      if (link_unnamed(g_link_way.load(), file_.get(), dir_fd(), name) == 0) return true;
      if (errno == EEXIST) continue;
      set_reason_errno(reason, "cannot create", errno);
      return false;
    }
    if (!use_link) {
      if (renameat2(dir_, temp_name_, dir_fd(), name, RENAME_NOREPLACE) == 0) return true;
      if (errno == EEXIST) continue;
      if (errno != EINVAL && errno != ENOSYS) {
        set_reason_errno(reason, "cannot create", errno);
        return false;
      }
      use_link = true;  // the file system cannot refuse to replace: link, which never does
    }
    if (linkat(dir_, temp_name_, dir_fd(), name, 0) == 0) {
      unlinkat(dir_, temp_name_, 0);
      return true;
    }
    if (errno == EEXIST) continue;
    set_reason_errno(reason, "cannot create", errno);
    return false;
  }
  format_cut(reason, zarn::kReasonSize, "no free name");
  return false;
}

bool incoming_file::flush(char reason[zarn::kReasonSize]) {
  if (fdatasync(file_.get()) != 0) {
    set_reason_errno(reason, "write failed", errno);
    return false;
  }
  if (unnamed_) return true;  // linked by its descriptor, closed after
  // A failed close can mean lost data (some file systems report write-back
  // errors only here); on Linux the descriptor is gone either way.
  if (close(file_.release()) != 0 && errno != EINTR) {
    set_reason_errno(reason, "write failed", errno);
    return false;
  }
  return true;
}

void incoming_file::data_complete() {
  std::lock_guard<std::mutex> guard(g_temp_lock);
  entry_.size = 0;
}

bool incoming_file::close_data(char reason[zarn::kReasonSize]) {
  if (unnamed_) return true;  // linked by its descriptor: kept until then
  if (close(file_.release()) != 0 && errno != EINTR) {
    set_reason_errno(reason, "write failed", errno);
    return false;
  }
  return true;
}

bool incoming_file::take_name(char path[zarn::kPathSize], char reason[zarn::kReasonSize]) {
  if (!rename_into_place(path, reason)) return false;
  incoming_file *self = this;
  give_up_temp_names(&self, 1);
  return true;
}

bool incoming_file::rename_into_place(char path[zarn::kPathSize], char reason[zarn::kReasonSize]) {
  char name[zarn::kSlotNameSize + 8];
  if (!rename_to_free_name(name, reason)) return false;
  final_name_ = name;
  format_path(path, save_dir_, name);
  return true;
}

void incoming_file::give_up_temp_names(incoming_file *const *files, std::size_t n) {
  // The temporary name stopped being ours the moment the rename succeeded:
  // the sweep and discard() must not remove it.
  // (An unnamed file keeps its descriptor for the flush of its link count:
  // the round closes it after that, close_linked.)
  std::lock_guard<std::mutex> guard(g_temp_lock);
  for (std::size_t i = 0; i < n; ++i) {
    unlink_entry(&files[i]->entry_);
    files[i]->registered_ = false;
  }
}

void incoming_file::drop_name() {
  if (!final_name_.empty()) unlinkat(dir_fd(), final_name_.c_str(), 0);
}

namespace {
// Files a pool keeps made ahead: enough that the worker never waits for
// one in a batch of small files. A folder's first files are the worker's
// own, and the pool makes at most twice as many ahead as that folder has
// taken so far, so that files whose folders alternate, or folders of few
// files, throw little away when the folder changes.
constexpr std::size_t kPoolFiles = 64;

std::size_t pool_room(std::size_t taken) { return std::min(kPoolFiles, 2 * taken); }
}  // namespace

bool unnamed_pool::start() { return thread_.create(main, this) == 0; }

void unnamed_pool::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  work_.notify_one();
  thread_.join();
  std::vector<int> left;
  {
    std::lock_guard<std::mutex> guard(lock_);
    left.swap(ready_);
    folder_.reset();
  }
  close_ready(&left);
}

void unnamed_pool::close_ready(std::vector<int> *fds) {
  for (int fd : *fds) {
    close(fd);
    g_unnamed_open.fetch_sub(1);
  }
  fds->clear();
}

int unnamed_pool::take(const std::string &key, int folder) {
  std::vector<int> stale;
  int fd = -1;
  bool wake = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!thread_.joinable() || stopping_) return -1;
    if (key != key_ || !folder_) {
      // Another folder: made ahead for it from now on.
      stale.swap(ready_);
      key_ = key;
      folder_.reset(fcntl(folder, F_DUPFD_CLOEXEC, 0));
      ++generation_;
      taken_ = 0;
    } else if (!ready_.empty()) {
      fd = ready_.back();
      ready_.pop_back();
    }
    ++taken_;
    // The thread is woken once half of what it may make is gone, not for
    // every one.
    wake = waiting_ && ready_.size() <= pool_room(taken_) / 2;
  }
  if (wake) work_.notify_one();
  close_ready(&stale);
  return fd;
}

void *unnamed_pool::main(void *arg) {
  static_cast<unnamed_pool *>(arg)->loop();
  return nullptr;
}

void unnamed_pool::loop() {
  std::vector<int> made;
  std::unique_lock<std::mutex> guard(lock_);
  uint64_t failed_for = 0;  // the folder nothing could be made for (0: none)
  for (;;) {
    waiting_ = true;
    work_.wait(guard, [&] {
      return stopping_ || (folder_ && generation_ != failed_for && ready_.size() <= pool_room(taken_) / 2 &&
                           ready_.size() < pool_room(taken_));
    });
    waiting_ = false;
    if (stopping_) return;
    const uint64_t generation = generation_;
    const std::size_t want = pool_room(taken_) - ready_.size();
    unique_fd folder(fcntl(folder_.get(), F_DUPFD_CLOEXEC, 0));
    guard.unlock();
    for (std::size_t i = 0; i < want && folder; ++i) {
      const int fd = open_unnamed(folder.get());
      if (fd < 0) break;
      made.push_back(fd);
    }
    // Nothing could be made (no room for descriptors, a file system that
    // cannot): the worker makes its own until the folder changes.
    if (made.empty()) failed_for = generation;
    guard.lock();
    if (generation == generation_ && !stopping_) {
      ready_.insert(ready_.end(), made.begin(), made.end());
      made.clear();
    }
    if (!made.empty()) {
      guard.unlock();
      close_ready(&made);  // made for a folder asked for no more
      guard.lock();
    }
  }
}
