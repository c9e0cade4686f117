// The batch's outcomes: a line for each file, in the order given.
#include <algorithm>
#include <cstdio>
#include <string>

#include "json.h"
#include "progress.h"
#include "send_batch.h"

namespace zarn_cli::sending {

void batch::print_outcomes() {
  while (printed_ < jobs_.size() && (jobs_[printed_].ended || jobs_[printed_].printed)) {
    job &j = jobs_[printed_++];
    if (j.printed) continue;
    j.printed = true;
    clear_line();
    if (j.confirmed) {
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
        const bool renamed = j.folder || j.from_stdin || j.text;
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

}  // namespace zarn_cli::sending
