// SPDX-License-Identifier: MIT
// The batch's progress: one line on a terminal, a line now and then for a
// log, progress events with --json.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "json.h"
#include "progress.h"
#include "send_batch.h"

namespace zarn_cli::sending {

void batch::clear_line() {
  if (line_shown_) {
    err_text("\r\x1b[K");
    line_shown_ = false;
  }
}

void batch::note(const std::string &line) {
  clear_line();
  err_line(line);
}

void batch::draw(bool force) {
  if (!tty_) return;
  if (!force && seconds_since(last_draw_) * 1000 < kRedrawMs) return;
  last_draw_ = clock_type::now();
  progress_view v;
  v.count = jobs_.size();
  v.receiver = receiver_;
  v.seconds = seconds_since(start_);
  uint64_t total = 0, sent = done_bytes_, counted = 0;
  std::string first_phase;
  bool flowing = false;
  clock_type::time_point first_accept = clock_type::time_point::max();
  for (const job &j : jobs_) {
    total += j.size;
    if (j.ended) ++v.done;
    if (j.accepted) {
      first_accept = std::min(first_accept, j.accepted_at);
      const uint64_t at = j.confirmed ? j.size : j.sent;
      counted += at - std::min(j.sent_at_accept, at);
    }
    if (j.id == 0 || j.ended) continue;
    if (v.name.empty()) v.name = j.offered.empty() ? j.operand : j.offered;
    sent += j.sent;
    clock_type::time_point since;
    const std::string phase = shown_phase(j, &since);
    if (phase == "sending") flowing = true;
    if (first_phase.empty()) first_phase = phase;
  }
  if (v.name.empty()) return;
  v.sent = sent;
  v.total = total;
  v.phase = flowing ? "" : first_phase;
  if (first_accept != clock_type::time_point::max()) {
    const double s = seconds_since(first_accept);
    v.rate = s > 0.001 ? static_cast<double>(counted) / s : 0;
  } else {
    v.rate = 0;
  }
  const std::string line = progress_line(v, terminal_columns(STDERR_FILENO), ascii_);
  err_text("\r" + line + "\x1b[K");
  line_shown_ = true;
}

// The phase shown for `j`, and since when it lasts.
std::string batch::shown_phase(const job &j, clock_type::time_point *since) const {
  *since = j.phase_since;
  return j.phase.empty() ? "connecting" : j.phase;
}

double rate_of(const job &j) {
  if (!j.accepted) return 0;
  const uint64_t counted = j.sent - std::min(j.sent_at_accept, j.sent);
  return static_cast<double>(counted) / std::max(0.001, seconds_since(j.accepted_at));
}

// The jobs whose records the batch follows: those under way, or of a
// session the first that has not ended (the rest wait their turn and say
// nothing), found without going through the thousands that ended before.
std::vector<job *> batch::followed() {
  std::vector<job *> out;
  if (!session_) {
    for (std::size_t i : running_) out.push_back(&jobs_[i]);
    return out;
  }
  if (next_part_ == 0) return out;
  session_part &p = parts_[next_part_ - 1];
  if (!p.ended && p.cursor < p.members.size()) out.push_back(&jobs_[p.members[p.cursor]]);
  return out;
}

void batch::log_progress() {
  if (quiet_ || tty_) return;
  for (job *pj : followed()) {
    job &j = *pj;
    if (j.id == 0 || j.ended) continue;
    // A phase other than sending gets a line once it has lasted a moment:
    // a quick one is not worth a line per file.
    clock_type::time_point since;
    const std::string phase = shown_phase(j, &since);
    if (phase == "sending") {
      j.noted_phase.clear();
    } else if (phase != j.noted_phase && seconds_since(since) * 1000 >= kStallMs) {
      j.noted_phase = phase;
      const std::string text = phase_text(phase, receiver_, ascii_);
      // Until a session's receiver has accepted, it is the batch that waits.
      const bool whole = session_ && j.part >= 0 && !j.accepted && phase != "verifying";
      const std::string who = whole ? part_label(parts_[static_cast<std::size_t>(j.part)]) : label(j);
      if (!text.empty()) err_line("zarn: " + who + ": " + text);
    }
    if (seconds_since(j.logged) * 1000 >= kLogEveryMs) {
      j.logged = clock_type::now();
      const double rate = rate_of(j);
      char pct[8];
      std::snprintf(pct, sizeof pct, "%d%%", j.size ? static_cast<int>(j.sent * 100 / j.size) : 0);
      err_line("zarn: " + label(j) + " " + pct + " " + human_size(j.sent) + "/" + human_size(j.size) + " " +
               rate_text(rate) + " ETA " +
               eta_text(rate > 0 ? static_cast<double>(j.size - std::min(j.sent, j.size)) / rate : -1));
    }
  }
}

void batch::json_progress() {
  if (!opts_.json) return;
  for (job *pj : followed()) {
    job &j = *pj;
    // Bytes that fill the buffers before the receiver accepted are no progress.
    if (j.id == 0 || j.ended || !j.accepted || j.sent == j.json_sent) continue;
    if (seconds_since(j.json_logged) * 1000 < kJsonProgressMs) continue;
    j.json_logged = clock_type::now();
    j.json_sent = j.sent;
    json_event("progress")
        .field("file", j.operand)
        .field("name", j.offered)
        .field("sent", j.sent)
        .field("size", j.size)
        .number("rate", rate_of(j))
        .print();
  }
}

}  // namespace zarn_cli::sending
