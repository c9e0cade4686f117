// SPDX-License-Identifier: MIT
#include "recv/recv_commit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/text.h"
#include "recv/recv_store.h"

namespace zarn {

// One file handed over, on its worker's stack until that worker is let go.
struct commit_group::request {
  incoming_file *file;
  char *path;
  char *reason;
  bool ok = false;     // set by the owner's flush, then by the round's thread; read by the owner once done
  bool done = false;   // guarded by lock_
  request *next = nullptr;  // guarded by lock_ while waiting; the round's own after
};

bool commit_group::commit(incoming_file &file, char path[kPathSize], char reason[kReasonSize]) {
  request self{&file, path, reason};
  // The data first, by the file's own worker, at once: beside the other
  // workers' flushes and beside a round under way, so that no file's flush
  // waits for another's (measured in docs/performance.md). The flush reports
  // this file's own write-back errors, so a failure fails this file alone,
  // and it joins no round.
  self.ok = file.flush(reason);
  if (const int injected = observe(commit_step::flush, &file); injected != 0 && self.ok) {
    format_cut(reason, kReasonSize, "write failed: %s", std::strerror(injected));
    self.ok = false;
  }
  if (!self.ok) {
    observe(commit_step::release, &file);
    return false;
  }
  join_rounds(&self, 1);
  return self.ok;
}

void commit_group::commit_all(item *items, std::size_t n) {
  const bool alone = n == 1 && items[0].file->has_fd();
  int whole_error = 0;
  if (!alone) {
    if (syncfs(items[0].file->dir_fd()) != 0 || fsync(items[0].file->dir_fd()) != 0) whole_error = errno;
  }
  std::vector<request> going;
  going.reserve(n);
  std::vector<std::size_t> index;
  for (std::size_t i = 0; i < n; ++i) {
    item &it = items[i];
    bool ok = true;
    if (alone) {
      ok = it.file->flush(it.reason);
    } else if (whole_error != 0) {
      format_cut(it.reason, kReasonSize, "write failed: %s", std::strerror(whole_error));
      ok = false;
    } else if (it.file->has_fd()) {
      ok = it.file->close_data(it.reason);
    }
    if (const int injected = observe(commit_step::flush, it.file); injected != 0 && ok) {
      format_cut(it.reason, kReasonSize, "write failed: %s", std::strerror(injected));
      ok = false;
    }
    it.ok = ok;
    if (!ok) {
      observe(commit_step::release, it.file);
      continue;
    }
    going.push_back(request{it.file, it.path, it.reason, true});
    index.push_back(i);
  }
  if (going.empty()) return;
  join_rounds(going.data(), going.size());
  for (std::size_t j = 0; j < going.size(); ++j) items[index[j]].ok = going[j].ok;
}

void commit_group::join_rounds(request *mine, std::size_t n) {
  std::unique_lock<std::mutex> guard(lock_);
  // At the end, so that files go in the order they came (a few at most wait).
  request **end = &waiting_;
  while (*end != nullptr) end = &(*end)->next;
  for (std::size_t i = 0; i < n; ++i) {
    mine[i].next = nullptr;
    *end = &mine[i];
    end = &mine[i].next;
  }
  // All of them went in at once, so one round takes them all.
  request &self = mine[n - 1];
  while (!self.done) {
    if (running_) {
      ended_.wait(guard);
      continue;
    }
    // No round runs: this worker runs the next one, for every file waiting.
    running_ = true;
    request *round = waiting_;
    waiting_ = nullptr;
    guard.unlock();
    run_round(round);
    guard.lock();
    for (request *r = round; r != nullptr;) {
      request *next = r->next;
      r->done = true;  // from here on `r` may be gone once the lock is free
      r = next;
    }
    running_ = false;
    ended_.notify_all();
  }
}

void commit_group::set_observer_for_testing(commit_observer observer, void *arg) {
  std::lock_guard<std::mutex> guard(observer_lock_);
  observer_ = observer;
  observer_arg_ = arg;
}

int commit_group::observe(commit_step step, const incoming_file *file) {
  commit_observer observer;
  void *arg;
  {
    std::lock_guard<std::mutex> guard(observer_lock_);
    observer = observer_;
    arg = observer_arg_;
  }
  return observer != nullptr ? observer(step, file, arg) : 0;
}

namespace {

// Whether directories `a` and `b` are one directory (two descriptors of it).
bool same_directory(int a, int b) {
  if (a == b) return true;
  struct stat sa, sb;
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

// The link counts of the round's unnamed files just linked in, where they
// must be made durable (incoming_file::needs_link_flush): one file's by its
// own flush, several at once by a flush of their file system (which the
// folders' flushes after it end with one of the device). A failure fails
// the files it was for, their names dropped again.
void commit_group::flush_links(request *first) {
  std::vector<request *> linked;
  for (request *r = first; r != nullptr; r = r->next)
    if (r->ok && r->file->needs_link_flush()) linked.push_back(r);
  if (linked.empty()) return;
  int error = 0;
  if (linked.size() == 1) {
    error = fsync(linked[0]->file->fd()) == 0 ? 0 : errno;
  } else {
    std::vector<dev_t> done;
    for (request *r : linked) {
      struct stat st;
      if (fstat(r->file->fd(), &st) != 0) {
        error = errno;
        break;
      }
      if (std::find(done.begin(), done.end(), st.st_dev) != done.end()) continue;
      if (syncfs(r->file->fd()) != 0) {
        error = errno;
        break;
      }
      done.push_back(st.st_dev);
    }
  }
  if (error == 0) return;
  for (request *r : linked) {
    r->file->drop_name();
    format_cut(r->reason, kReasonSize, "write failed: %s", std::strerror(error));
    r->ok = false;
  }
}

void commit_group::run_round(request *first) {
  // Every file here has its data on stable storage: no name can reach the
  // disk before the data it names.
  std::vector<incoming_file *> renamed;
  for (request *r = first; r != nullptr; r = r->next) {
    if (r->ok) r->ok = r->file->rename_into_place(r->path, r->reason);
    if (r->ok) renamed.push_back(r->file);
  }
  incoming_file::give_up_temp_names(renamed.data(), renamed.size());
  flush_links(first);
  for (incoming_file *f : renamed) f->close_linked();
  for (request *r = first; r != nullptr; r = r->next)
    if (r->ok) observe(commit_step::rename, r->file);
  // Each directory once, for all of its names. A directory whose flush fails
  // fails the files renamed into it, and only those: their names go again.
  for (request *r = first; r != nullptr; r = r->next) {
    if (!r->ok) continue;
    bool seen = false;
    for (request *before = first; before != r && !seen; before = before->next)
      seen = before->ok && same_directory(before->file->dir_fd(), r->file->dir_fd());
    if (seen) continue;
    int error = fsync(r->file->dir_fd()) == 0 ? 0 : errno;
    if (const int injected = observe(commit_step::dir_sync, r->file); injected != 0) error = injected;
    if (error == 0) continue;
    for (request *in = r; in != nullptr; in = in->next) {
      if (!in->ok || !same_directory(in->file->dir_fd(), r->file->dir_fd())) continue;
      in->file->drop_name();
      format_cut(in->reason, kReasonSize, "write failed: %s", std::strerror(error));
      in->ok = false;
    }
  }
  for (request *r = first; r != nullptr; r = r->next) observe(commit_step::release, r->file);
}

}  // namespace zarn
