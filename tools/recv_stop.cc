// SPDX-License-Identifier: MIT
// zarn recv's stopping: the first stop signal (or the receiver failing by
// itself) refuses what is asked about and waits for the transfers and
// unpackings under way; the second aborts them.
#include <cstdlib>
#include <string>
#include <vector>

#include "console.h"
#include "recv_session.h"
#include "text.h"
#include "zarn.h"

namespace zarn_cli::receiving {

// "'NAME' (40 %), unpacking #3": what a stop waits for.
std::string receiver::still_waiting_for() {
  std::string list;
  for (const auto &[id, t] : offers_) {
    if (!t.accepted) continue;
    const int pct = percent(received_bytes(id), t.o.size);
    list += (list.empty() ? "" : ", ") + quoted(t.o.name) + " (" + std::to_string(pct) + " %)";
  }
  for (const auto &job : unpacking_)
    if (!job->done()) list += (list.empty() ? "" : ", ") + std::string("unpacking #") + std::to_string(job->id());
  return list;
}

// A receiver whose wait for connections failed for good has stopped taking
// offers by itself (its port is closed) and says why: the program then stops
// as after a signal, and fails.
void receiver::check_receiver() {
  if (stopping_ || ms_since(health_read_) < kHealthMs) return;
  health_read_ = clock_type::now();
  if (std::string(zarn_recv_field("running")) == "1") return;
  const std::string why = zarn_recv_field("reason");
  failed_ = true;
  clear_progress();
  clear_prompt();
  err_line("error: the receiver stopped taking offers: " + visible(why));
  begin_stop();
}

void receiver::begin_stop() {
  stopping_ = true;
  unpack_stop_ = true;
  clear_progress();
  clear_prompt();
  refuse_questions("the receiver stopped");
  const std::string list = still_waiting_for();
  if (list.empty())
    err_line("zarn: stopping the receiver");
  else
    err_line("zarn: stopping: waiting for " + list + "; Ctrl-C again aborts");
}

// The second stop signal: transfers under way are cut off.
void receiver::abort_now() {
  clear_progress();
  err_line("zarn: aborted; transfers in progress are cut off");
  // Unpacking has been told to stop with the first signal: it ends at its
  // next entry or piece, and removes what it made.
  unpack_stop_ = true;
  unpacking_.clear();
  // exit() (not _exit) lets the library remove its partial files.
  std::exit(kExitInterrupted);
}

}  // namespace zarn_cli::receiving
