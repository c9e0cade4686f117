// SPDX-License-Identifier: MIT
// Several sends at once, each by id: every start makes a Sender of its own
// for one send, silent (the record says everything), and keeps it in the
// running set until its worker reports the end. Then its record is copied
// into a ring of ended records, its id queued for wait(), and the sender,
// its job done, waits to be destroyed (which joins its worker) by the next
// start, the next wait or the destructor, off the lock. The C interface
// drives one default instance (default_send_transfers()); tests make their
// own, with their own options.
//
// Threads: every member may be called from any thread at any time.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "send/batch_book.h"
#include "send/sender.h"

namespace zarn {

inline constexpr int kMaxRunningSends = 64;
inline constexpr std::size_t kEndedSendRecords = 256;

class SendTransfers {
 public:
  // The options every send starts with (limits of 0 keep their defaults);
  // silent and the end callback are the table's own.
  explicit SendTransfers(const sender_options &options = {});
  // Waits for every send under way to end and joins every worker.
  ~SendTransfers();
  SendTransfers(const SendTransfers &) = delete;
  SendTransfers &operator=(const SendTransfers &) = delete;

  // The contracts of zarn_send_transfer_start, zarn_send_transfer_field and
  // zarn_send_transfer_wait in zarn.h. `pin` null: a plain send; "" a secure
  // one that accepts any key; else the fingerprint the receiver must present.
  int start(const char *target, const char *file, const char *pin);
  // The contract of zarn_send_batch_start: a batch of `count` files, the id
  // B for the batch and B + 1 + k for its file k. It counts as one send of
  // the running ones; its files' records stay with its own.
  int start_batch(const char *target, const char *fingerprint, const char *name, const char *const *files,
                  const char *const *names, int count);
  // Writes the field (not null) of send `id` into `out` (`cap` bytes, cut
  // and terminated); "" for an unknown id or field. kSendReasonSize bytes
  // hold any field but a "file" longer than that.
  void field(int id, const char *field, char *out, std::size_t cap) const;
  int wait(int timeout_ms);

  // Joins the workers of the sends that ended (at the process's end).
  void join_ended();

  // Sends under way (tests).
  int running() const;

 private:
  struct running_send;
  struct running_batch;
  // The fields of a send's record, "file" last (the table's own).
  static constexpr const char *kFields[] = {"state",  "phase",  "sent",        "total", "reason",
                                            "receiver_reason", "target", "secure", "fingerprint", "file"};
  static constexpr std::size_t kFieldCount = sizeof kFields / sizeof kFields[0];
  // What is kept of an ended send: its fields, copied once, in kFields' order.
  struct ended_record {
    int id = 0;  // 0: an empty slot
    std::array<std::string, kFieldCount> fields;
    std::unique_ptr<const batch_book> batch;  // a batch's: its records and its files'
  };

  // The end callback of every send's worker; `context` is its running_send.
  static void on_end(void *context);
  void ended(running_send *send);
  static void on_file_end(void *context, int first_id, int count);
  static void on_batch_end(void *context);
  void batch_ended(running_batch *batch);
  std::size_t running_count() const { return running_.size() + batches_.size(); }
  // The senders whose sends ended, taken out under the lock, so that the
  // caller destroys them (joining their workers) after releasing it.
  struct ended_senders {
    std::vector<std::unique_ptr<running_send>> sends;
    std::vector<std::unique_ptr<running_batch>> batches;
  };
  ended_senders take_ended();

  sender_options options_;
  mutable std::mutex lock_;
  std::condition_variable end_;  // signalled with each id queued in ended_order_
  std::vector<std::unique_ptr<running_send>> running_;  // guarded by lock_
  std::vector<std::unique_ptr<running_send>> done_;     // guarded by lock_: ended, worker not joined
  std::vector<std::unique_ptr<running_batch>> batches_;       // guarded by lock_
  std::vector<std::unique_ptr<running_batch>> done_batches_;  // guarded by lock_: ended, worker not joined
  std::array<ended_record, kEndedSendRecords> records_;  // guarded by lock_: a ring, in end order
  std::size_t records_written_ = 0;                     // guarded by lock_
  // A type of our own, so that the queue's code stays inside the library.
  struct ended_id {
    int id;
  };
  std::deque<ended_id> ended_order_;  // guarded by lock_: ended, not yet waited for
  int last_id_ = 0;                                      // guarded by lock_
};

// The instance behind the C interface, made on its first use and never
// destroyed (sends may still run at exit); its ended workers are joined at
// the process's end. Defined with the C interface (c_api.cc).
SendTransfers &default_send_transfers();

}  // namespace zarn
