// SPDX-License-Identifier: MIT
// The batch's outcomes: a line for each file, in the order given.
#include <algorithm>
#include <cstdio>
#include <string>

#include "commands.h"
#include "json.h"
#include "progress.h"
#include "send_batch.h"

namespace zarn_cli::sending {

// Tells the outcome of each job in the order of jobs_, however the sends finish. A cursor,
// printed_, moves over jobs that have ended and stops at the first that has not, so repeated calls
// resume there and tell no job twice. Unreachable jobs pass without a line here; the summary
// counts them with those never started, gives one reason for them all and derives the exit status.
void batch::print_outcomes() {
  if (key_open_) return;  // told once a send met the receiver's key, or the batch ended
  while (printed_ < jobs_.size() && (jobs_[printed_].ended || jobs_[printed_].printed)) {
    // Stops rather than skips, to keep the order: a later call tells this job once its part has
    // ended or had a file confirmed.
    if (holds_back(jobs_[printed_])) break;
    job &j = jobs_[printed_++];
    if (j.printed) continue;
    j.printed = true;
    clear_line();
    if (!j.confirmed && !j.unreachable && print_refused_part(j)) continue;
    if (j.confirmed) {
      // Bytes sent before acceptance are left out: size 1000 with 200 sent by then and 4 seconds
      // gives 200 a second. The min keeps the unsigned subtraction from wrapping.
      const uint64_t counted = j.size - std::min(j.sent_at_accept, j.size);
      const double rate = j.rate_seconds > 0 ? static_cast<double>(counted) / j.rate_seconds : 0;
      if (!quiet_ && !tty_) {
        char took[32];
        std::snprintf(took, sizeof took, "%.1f s", j.seconds);
        err_line("zarn: " + label(j) + " " + human_size(j.size) + " in " + took + " (" + rate_text(rate) + ")");
      }
      if (opts_.json) {
        json_event("stored")
            .field("file", j.operand)
            .field("name", j.offered)
            .field("size", j.size)
            .field("target", target_)
            .number("seconds", j.seconds)
            .number("rate", rate)
            .print();
      } else {
        const bool renamed = j.folder || j.from_stdin || j.text || (j.in_folder && j.offered != j.operand);
        out_line("sent " + label(j) + (renamed ? " as " + quoted(j.offered) : "") + " to " + visible(target_));
      }
    } else if (!j.unreachable) {
      err_line("error: " + label(j) + " not sent: " + visible_message(j.reason));
      json_failed(j);
    }
  }
}

void batch::json_failed(const job &j) {
  if (opts_.json)
    json_event("failed").field("file", j.operand).field("name", j.offered).field("reason", j.reason).print();
}

// The lines that end the batch (what was not sent for want of a receiver,
// or how many were confirmed) and its summary event; the exit status.
int batch::print_summary() {
  std::size_t confirmed = 0, not_sent = 0;
  for (const job &j : jobs_) {
    if (j.confirmed) ++confirmed;
    // end_send() also sets the id to 0, so only together with !ended does it mean not sent.
    if (j.unreachable || (!j.ended && j.id == 0)) ++not_sent;
  }
  if (not_sent > 0) {
    std::string why;
    for (const job &j : jobs_)
      if (j.unreachable) {
        why = j.reason;
        break;
      }
    for (job &j : jobs_)
      if (j.unreachable || (!j.ended && j.id == 0)) {
        if (j.reason.empty()) j.reason = "receiver not reachable";
        json_failed(j);
      }
    err_line("error: " + visible_message(why));
    err_line(not_reachable_line(not_sent));
  } else if (jobs_.size() > 1 && !quiet_) {
    err_line("zarn: " + std::to_string(confirmed) + " of " + std::to_string(jobs_.size()) + " files confirmed");
  }
  // No job is both confirmed and not sent, so of 5 files with 3 confirmed and 1 not sent, 1
  // failed.
  if (opts_.json)
    json_event("summary")
        .field("files", jobs_.size())
        .field("stored", confirmed)
        .field("failed", jobs_.size() - confirmed - not_sent)
        .field("not_sent", not_sent)
        .print();
  return confirmed == jobs_.size() ? kExitOk : kExitFailure;
}

}  // namespace zarn_cli::sending
