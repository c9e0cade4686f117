// SPDX-License-Identifier: MIT
// Storing one received file: the data goes into a temporary file of the
// worker's own in the save directory, and only a verified, flushed file is
// moved to its final name, with a rename that never replaces anything. So a
// real name never holds unverified data, and no existing file nor a symbolic
// link planted in the directory is ever written through or replaced.
//
// Temporary files are named ".zarn-PID-XXXXXX.part" (the pid of the process
// that makes it, six random letters and digits), created exclusively, and
// locked while open. A failure removes its temporary file; so does a normal
// end of the process (exit, a return from main) for the transfers still
// running. Only a process killed outright leaves them behind, and the next
// receiver start in that folder removes them (remove_leftover_files).
//
// A session's file has no name at all while under way, where the file
// system can make such files (prefer_unnamed): it is linked under its
// final name at the end, and vanishes with the process whatever ends it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/fd.h"
#include "core/thread.h"
#include "recv/recv_records.h"
#include "recv/recv_state.h"

namespace zarn {
// Numbered alternatives tried after the plain name: name.1 to name.999.
inline constexpr int kMaxAlternative = 999;
inline constexpr std::size_t kTempNameSize = 40;
}  // namespace zarn

// A temporary file of a running transfer, in the process's list of them
// (recv_store.cc), so that a normal end of the process can remove it and an
// offer's room is judged beside the others under way, whichever receiver of
// the process runs them.
struct temp_file_entry {
  temp_file_entry *prev = nullptr;
  temp_file_entry *next = nullptr;
  bool used = false;  // in the list, the file ours to remove
  pid_t owner = 0;
  int dir_fd = -1;
  uint64_t size = 0;  // the offered size: what the file will hold once whole
  char name[zarn::kTempNameSize] = "";
  // An unnamed file's descriptor (incoming_file::prefer_unnamed), by which
  // its room is looked at; it has no name, so nothing to remove (`used` is
  // false). -1 for a named one.
  int fd = -1;
  // A claim of room without a file (space_claim): `size` bytes still to
  // come on the file system `dev`; never a file to remove.
  bool claim = false;
  dev_t dev = 0;
  // Set for a file whose writer counts the bytes it wrote (a session's):
  // what it will still take is looked at here instead of in the file, which
  // is then on the file system `dev`.
  const std::atomic<uint64_t> *written = nullptr;
};

// Room that a session's files not yet begun will take (their whole
// remaining size), counted as still to come when any other transfer of the
// process is judged, as the temporary file of a transfer under way counts
// what its file does not hold yet. Not counted for the session's own files
// (incoming_file::set_own_claim).
class space_claim {
 public:
  space_claim() = default;
  ~space_claim();
  space_claim(const space_claim &) = delete;
  space_claim &operator=(const space_claim &) = delete;
  // Claims `bytes` on the file system `dev` from now on, in place of what
  // was claimed before.
  void set(dev_t dev, uint64_t bytes);
  const temp_file_entry *entry() const { return &entry_; }

 private:
  temp_file_entry entry_;
  bool linked_ = false;
};

// Unnamed files (incoming_file::prefer_unnamed) made ahead by a thread of
// their own, in the folder a session's files go into now, so that the
// session's worker, which bounds a batch of small files, spends no time on
// making them: a file system makes one in about as long as it takes to
// write a small file's data, or longer. Each counts against the process's bound of unnamed
// files from the moment it is made; those not taken are closed (and so
// gone) when the folder changes or the pool stops.
class unnamed_pool {
 public:
  unnamed_pool() = default;
  ~unnamed_pool() { stop(); }
  unnamed_pool(const unnamed_pool &) = delete;
  unnamed_pool &operator=(const unnamed_pool &) = delete;

  // Starts the thread; false (and nothing made ahead) when it cannot.
  bool start();
  void stop();
  // An unnamed file made ahead in `folder`, which the caller names `key`
  // (the same key for the same folder), open for writing and already
  // counted; -1 when none is ready. A new key starts making files for that
  // folder, and the ones made for the last go.
  int take(const std::string &key, int folder);

 private:
  static void *main(void *arg);
  void loop();
  void close_ready(std::vector<int> *fds);

  std::mutex lock_;
  std::condition_variable work_;
  std::string key_;          // guarded by lock_
  unique_fd folder_;         // guarded by lock_
  uint64_t generation_ = 0;  // guarded by lock_: counts the folders asked for
  std::size_t taken_ = 0;    // guarded by lock_: files asked for in this folder
  std::vector<int> ready_;   // guarded by lock_
  bool stopping_ = false;    // guarded by lock_
  bool waiting_ = false;     // guarded by lock_: the thread waits for work
  zarn::thread thread_;
};

// One file being received, from the checks before the data to its final name.
// Each step returns false with `reason` (kReasonSize bytes) set when the
// transfer must end; the destructor then removes the temporary file.
class incoming_file {
 public:
  // With `link_rename`, the final rename takes the path for file systems
  // without a rename that refuses to replace (link, then unlink) everywhere.
  explicit incoming_file(bool link_rename = false) : link_rename_(link_rename) {}
  ~incoming_file();
  incoming_file(const incoming_file &) = delete;
  incoming_file &operator=(const incoming_file &) = delete;

  // Before any data: opens the save directory ("" = current directory),
  // finds the first free of base, base.1 ... base.999 (`path` becomes
  // save_dir/name, the path the file is meant to get), checks that `size`
  // bytes fit in the free space that the transfers already under way leave
  // (what each offered less what its file already holds), and creates the
  // temporary file. Reasons: "cannot create: %s", "no free name", "not enough
  // space: N bytes offered, M free" (and, when transfers under way count,
  // ", K of them still to come for transfers under way").
  bool prepare(const char *save_dir, const char *base, uint64_t size, char path[zarn::kPathSize],
               char reason[zarn::kReasonSize]);
  // The same for a file whose name goes into `folder`, a folder under the
  // save directory opened by the caller (an empty owner: the save
  // directory itself), shown in paths as `shown_folder` (which must outlive
  // this object). The temporary file stays in the save directory, where
  // leftovers are looked for; the final rename moves it into the folder.
  // `save_dir_fd`, when not -1, is the save directory already open: the
  // caller's, which must stay open as long as this object. A null `path`
  // looks for no free name ahead: the final rename alone finds it (or fails
  // with "no free name"), which spares a lookup per file where the path is
  // not shown before the end.
  bool prepare_in(const char *save_dir, int save_dir_fd, unique_fd folder, const char *shown_folder,
                  const char *base, uint64_t size, char path[zarn::kPathSize], char reason[zarn::kReasonSize]);

  // Before prepare: the data may go into a file without a name (O_TMPFILE),
  // made in the final name's folder and linked under its name at the end,
  // where the file system makes that possible. Such a file needs no lock,
  // no sweep and no folder lookup before its data (it vanishes with the
  // process, whatever ends it), its creation does not wait on the folder
  // while other files are renamed or linked into it, and the folder is
  // searched once for it (the link) instead of three times (the temporary
  // name's create, and the rename's two names). Its data is flushed before
  // the link as a renamed file's is; after the link, the file's new link
  // count is made durable with the name (needs_link_flush: a file system
  // without a journal writes an inode's link count apart from the folder,
  // and a name whose file still says it has no link would be taken for
  // unused). It keeps its descriptor until linked: a process holds only a
  // bounded number of them (a quarter of its descriptor limit, at most
  // 1024); beyond that, and where the file system cannot make one, the
  // file gets a temporary name as others do.
  // With `pool`, a file it made ahead for the folder named `key` is taken
  // when there is one (both must outlive prepare).
  // `volatile_fs`: the file system keeps nothing across a restart (a
  // tmpfs), so a link needs no flush.
  void prefer_unnamed(bool volatile_fs, unnamed_pool *pool = nullptr, const std::string *key = nullptr) {
    prefer_unnamed_ = true;
    volatile_fs_ = volatile_fs;
    pool_ = pool;
    pool_key_ = key;
  }
  // Whether, once linked, the file's link count must be flushed before the
  // sender hears ACK (beside its folder's flush).
  bool needs_link_flush() const { return unnamed_ && !volatile_fs_; }
  // Once an unnamed file is linked (and its link count flushed): its
  // descriptor goes, on the thread that linked it.
  void close_linked() { close_unnamed(); }
  // Before prepare: the save directory's file system, where the caller
  // knows it (spares the room check a look at the directory).
  void set_device(dev_t dev) { known_dev_ = dev; }
  // Before prepare_in: the file's room still to come is `size` less what
  // `written` counts (the writer's), on `dev`, where its folder is.
  void count_written_by(const std::atomic<uint64_t> *written, dev_t dev) {
    entry_.written = written;
    entry_.dev = dev;
  }

  // Before prepare: the claim of the session this file belongs to, which
  // its own room check leaves out.
  void set_own_claim(const space_claim *claim) { own_claim_ = claim != nullptr ? claim->entry() : nullptr; }

  // The temporary file, for the data.
  int fd() const { return file_.get(); }

  // The folder the final name goes into (the save directory unless
  // prepare_in named another), open since prepare().
  int dir_fd() const { return target_ ? target_.get() : dir_; }

  // After the data was verified, the steps that make the file durable under
  // its name, in this order (the commit group of recv_commit.h runs them for
  // many files at once, one directory flush for all of them):
  //  1. flush(): the data to stable storage (`fdatasync`), then the file
  //     closed. Reason: "write failed: %s".
  //  2. take_name(): moves the file to the first free of the names (taken
  //     with a rename that never replaces); on success `path` is the final
  //     path. Reasons: "no free name" (every name was taken meanwhile),
  //     "cannot create: %s".
  //  3. the caller flushes the directory (`fsync` of dir_fd()); when that
  //     fails, drop_name() removes the name again, which is not known to last.
  // Only after all three may the sender hear ACK.
  bool flush(char reason[zarn::kReasonSize]);
  // All of the data is written: the file takes no more room than it holds,
  // and the room checks of other offers stop looking at it.
  void data_complete();
  // The file closed before step 1, its data not yet flushed: for a file
  // whose data a flush of its whole file system will make durable (syncfs,
  // and a flush of the device after it), so that files waiting for that
  // flush hold no descriptor. Reason: "write failed: %s". Once closed,
  // flush() is not to be called; has_fd() tells.
  bool close_data(char reason[zarn::kReasonSize]);
  bool has_fd() const { return static_cast<bool>(file_); }
  bool take_name(char path[zarn::kPathSize], char reason[zarn::kReasonSize]);
  // take_name() in two halves, for the files of a round: the rename of each
  // (rename_into_place), then their temporary names given up under one
  // lock, not one each (give_up_temp_names), which the files being
  // prepared meanwhile need. Between the two an exit sweep may try a name
  // that is gone, or one a later temporary file of this process took, which
  // it removes anyway.
  bool rename_into_place(char path[zarn::kPathSize], char reason[zarn::kReasonSize]);
  static void give_up_temp_names(incoming_file *const *files, std::size_t n);
  void drop_name();
  // The name offered (the base the final name is made from).
  const char *base() const { return base_; }
  // The final name (after take_name, in dir_fd()), else the temporary one
  // (in the save directory).
  const char *name() const { return !final_name_.empty() ? final_name_.c_str() : temp_name_; }

 private:
  bool rename_to_free_name(char name[zarn::kSlotNameSize + 8], char reason[zarn::kReasonSize]);
  void discard();
  void close_unnamed();

  bool link_rename_;
  const char *save_dir_ = "";
  const char *base_ = "";
  int dir_ = -1;        // the save directory (own_dir_, or the caller's)
  unique_fd own_dir_;
  unique_fd target_;  // the final name's folder when not dir_
  unique_fd file_;
  bool prefer_unnamed_ = false;
  bool volatile_fs_ = false;
  unnamed_pool *pool_ = nullptr;
  const std::string *pool_key_ = nullptr;
  dev_t known_dev_ = 0;
  bool unnamed_ = false;     // the file has no name until it is linked (prefer_unnamed)
  bool registered_ = false;  // the temporary file exists and is ours to remove (or, unnamed, counted)
  char temp_name_[zarn::kTempNameSize] = "";
  temp_file_entry entry_;    // guarded by the list's lock once registered
  const temp_file_entry *own_claim_ = nullptr;
  std::string final_name_;  // set by take_name
};

// Removes from the save directory ("" = current directory) the temporary
// files that nobody will finish: of the ".zarn-PID-XXXXXX.part" form, those
// whose process no longer exists (or is this one, which has none running
// when a receiver starts) and that no process holds a lock on; of the older
// ".zarn-XXXXXX.part" form, which names no process, those unchanged for ten
// minutes that no descriptor anywhere has open. Never anything else: another
// name, a link, a folder, a live process's file. Returns how many it removed.
int remove_leftover_files(const char *save_dir);

// Tests only: how this process links unnamed files in from now on: 0 found
// out again at the next need, 1 through /proc/self/fd, 2 not at all (no file
// is made unnamed).
void set_link_way_for_testing(int way);
