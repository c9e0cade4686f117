// SPDX-License-Identifier: MIT
// Group commit: the files whose data and checksum are complete are made
// durable together. Each file's worker first flushes the file's data
// (`fdatasync`), beside the other workers; a round then takes every flushed
// file that waits, renames each to its name (recv_store.h: never
// replacing), flushes each directory they went into once, and only then lets
// their workers answer. A file that finds no round running starts one at
// once, with whatever else is waiting; files that arrive while a round runs
// go into the next, which starts as soon as that one ends. So a file alone
// pays what it paid before, and many at once share the directory flush.
//
// There is no thread of its own: the first waiting worker runs the round for
// all of its files, the others sleep until it has ended. Nothing is held
// between rounds, so the group needs no start or stop. Each receiver has
// one, for the files of its save directory.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "recv/recv_records.h"
#include "recv/recv_state.h"

class incoming_file;

namespace zarn {

// The steps of a file's commit, in order, as a test's observer sees them.
enum class commit_step {
  flush,     // a file's data was flushed (or its flush failed) and the file closed
  rename,    // a file was moved to its final name
  dir_sync,  // a directory was flushed, once for all the round's files in it
  release,   // a file's worker is let go to answer (ACK or NAK)
};

// Tests only: called right after every step, with no lock of the group held,
// from the thread that ran it: a file's own worker for its flush (and for
// its release when the flush failed), the round's thread for the rest. For flush and
// dir_sync the return value, when not 0, is taken as the errno of that flush
// (a fault seam); for the others it is ignored. For dir_sync `file` is the
// first of the round's files in that directory.
using commit_observer = int (*)(commit_step step, const incoming_file *file, void *arg);

class commit_group {
 public:
  commit_group() = default;
  commit_group(const commit_group &) = delete;
  commit_group &operator=(const commit_group &) = delete;

  // Makes `file` (prepared, its data verified) durable under its name, in a
  // round with the files of the other workers waiting now: returns once the
  // file's data, its name and its directory are flushed (true, `path` the
  // final path), or once it failed (false, `reason` as incoming_file's steps
  // give it: "write failed: %s", "no free name", "cannot create: %s"). A
  // failure leaves no name behind; the temporary file is the caller's to
  // remove (incoming_file's destructor), before the sender hears NAK.
  bool commit(incoming_file &file, char path[kPathSize], char reason[kReasonSize]);

  // One file of commit_all: its file, where its path and reason go, and
  // whether it was made durable under its name (set by commit_all).
  struct item {
    incoming_file *file;
    char *path;    // kPathSize bytes
    char *reason;  // kReasonSize bytes
    bool ok = false;
  };
  // commit() for the `n` files of one caller at once (the files a session
  // read since its last call), which go into one round together, beside
  // the other workers' files. A file alone that still has its descriptor
  // is flushed as commit() flushes it. Otherwise their whole file system is
  // flushed once (syncfs) and then the device's cache once (an fsync of the
  // first file's folder, which ends with one on every file system): far
  // fewer device flushes than one per file, files that hold no descriptor
  // any more (incoming_file::close_data) are made durable all the same, and
  // no file's data is trusted to the write-back alone. A failure of either
  // flush fails all of them. Returns once every one is durable under its
  // name or failed (its `ok` says which), as commit() does for one.
  void commit_all(item *items, std::size_t n);

  // Tests only: sets the observer of every later round (null: none).
  void set_observer_for_testing(commit_observer observer, void *arg);

 private:
  struct request;
  void run_round(request *first);
  void flush_links(request *first);
  // Puts `n` requests at the end of the next round's files and returns
  // once all of them are done, running rounds itself while none runs.
  void join_rounds(request *mine, std::size_t n);
  int observe(commit_step step, const incoming_file *file);

  std::mutex lock_;
  std::condition_variable ended_;  // a round ended
  request *waiting_ = nullptr;     // guarded by lock_: the next round's files, in order
  bool running_ = false;           // guarded by lock_: a round runs
  std::mutex observer_lock_;
  commit_observer observer_ = nullptr;  // guarded by observer_lock_
  void *observer_arg_ = nullptr;        // guarded by observer_lock_
};

}  // namespace zarn
