// SPDX-License-Identifier: MIT
// A batch: many files to one receiver inside TLS, one worker thread for all
// of them. When the receiver agrees to a session (proto/batch.h) the files go
// over one connection, announced together, pipelined; when it does not (a
// receiver of the one-file stream) they go one connection each, in order,
// the first on the connection already made. Each file's outcome is in its
// record of the batch's book (send/batch_book.h) and is reported, in the
// files' order, through the hooks; the batch's own after the last.
//
// Threads: prepare and start on the caller's thread; from then on only the
// worker writes the book. Destroying a BatchSend joins its worker.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "core/thread.h"
#include "send/batch_book.h"
#include "send/send_limits.h"

namespace zarn {

struct batch_hooks {
  // The records of the files `first_id` .. `first_id + count - 1` are
  // final (called on the worker's thread, no lock held): the ends of a
  // round of verdicts are told at once.
  void (*file_ended)(void *context, int first_id, int count) = nullptr;
  // The batch's record is final: the worker's last touch of anything.
  void (*ended)(void *context) = nullptr;
  void *context = nullptr;
};

class BatchSend {
 public:
  // Judges the arguments of zarn_send_batch_start (its contract in zarn.h)
  // and makes the batch with the id `id` (its files id + 1 ...). Null, with
  // the last-error text set, when they are refused. Opens no file.
  static std::unique_ptr<BatchSend> prepare(int id, const char *target, const char *fingerprint, const char *name,
                                            const char *const *files, const char *const *names, int count,
                                            const send_limits &limits);
  ~BatchSend();
  BatchSend(const BatchSend &) = delete;
  BatchSend &operator=(const BatchSend &) = delete;

  // Starts the worker. 0, or -1 with "send thread create failed".
  int start(const batch_hooks &hooks);

  // The records; after the worker's end they may be taken to be kept
  // elsewhere (then null here).
  batch_book *book() const { return book_.get(); }
  std::unique_ptr<batch_book> take_book() { return std::move(book_); }
  int id() const { return id_; }

 private:
  BatchSend() = default;
  static void *worker(void *arg);

  std::unique_ptr<batch_book> book_;
  std::string target_;
  std::string pin_;  // "" takes any key
  send_limits limits_ = kDefaultSendLimits;
  batch_hooks hooks_;
  int id_ = 0;
  thread thread_;
};

}  // namespace zarn
