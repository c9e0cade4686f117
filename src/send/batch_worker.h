// SPDX-License-Identifier: MIT
// The inside of a batch's worker (send/send_batch.h), shared by its setup
// (send_batch.cc: the files, the connections, the outcomes) and its pump
// (batch_pump.cc: the bytes of one connection). Used on the worker's thread
// alone.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "secure/conn.h"
#include "send/batch_book.h"
#include "send/send_batch.h"
#include "send/send_limits.h"

namespace zarn {

struct batch_worker {
  // One file as the worker sees it.
  struct item {
    uint64_t size = 0;        // as examined before the connection
    bool skip = false;        // could not be examined: not announced, not sent, decided at once
    bool decided = false;     // its outcome below is known
    bool ok = false;
    std::string reason;       // "send failed: ..." unless ok
    std::string receiver_reason;
  };

  batch_book *book = nullptr;  // the BatchSend's, until the end is reported
  std::string target;  // as the host gave it
  std::string pin;
  send_limits limits;
  batch_hooks hooks;
  std::vector<item> items;
  std::size_t next_report = 0;
  // While set, decide() only records: the pump reads a round of verdicts,
  // then reports them together.
  bool holding_reports = false;
  std::string batch_reason;    // set when the batch as a whole failed
  char receiver[32] = "";      // "address:port" once connected
  sockaddr_in address{};

  // The batch from the first file to the last outcome.
  void run();

  // Records the outcome of file `k`, then makes final and hands on every
  // file, in order, whose outcome is known and all before it.
  void decide(std::size_t k, bool ok, std::string reason, std::string receiver_reason);
  void report();
  // Every file not yet decided fails: those whose stream began (`started`)
  // with `in_flight`, the others with `unsent`.
  void fail_undecided(const std::string &in_flight, const std::string &unsent,
                      const std::vector<bool> *started = nullptr);
  // File `k`'s progress in its record (`all` once every byte is written).
  void progress(std::size_t k, uint64_t sent, bool all);

  // What one connection's pump ended with.
  struct pump_end {
    bool complete = false;  // every file given has its outcome
    bool answered = false;  // the batch's answer came (a session)
    std::string why;        // otherwise: how the connection ended
    std::vector<bool> started;  // per file of the batch: its stream began on this connection
  };
  // Sends the files `order` (indices, in order) over `conn` and reads their
  // verdicts. A session (`announcement` not null) first sends the
  // announcement and waits for the batch's answer; else one file, today's
  // stream. See batch_pump.cc.
  pump_end pump(stream_conn &conn, const std::vector<std::size_t> &order, const std::vector<uint8_t> *announcement);
};

}  // namespace zarn
