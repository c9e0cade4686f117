// SPDX-License-Identifier: MIT
// zarn recv's outcomes: each offer's one "received #N: PATH" or "failed #N:
// 'NAME': REASON" from its transfer record, and text offers printed.
#include <unistd.h>

#include <algorithm>
#include <string>

#include "json.h"
#include "offers.h"
#include "recv_extra.h"
#include "recv_session.h"
#include "spool.h"
#include "text.h"
#include "zarn.h"

namespace zarn_cli::receiving {
namespace {

// "text #N from SENDER:" and the text: on the same line when it is one
// line, otherwise each of its lines indented below.
std::string text_lines(std::string shown, std::string body) {
  if (!body.empty() && body.back() == '\n') body.pop_back();
  if (body.find('\n') == std::string::npos) return shown + " " + visible_message(body);
  std::size_t at = 0;
  while (at <= body.size()) {
    const std::size_t eol = std::min(body.find('\n', at), body.size());
    shown += "\n  " + visible_message(body.substr(at, eol - at));
    at = eol + 1;
  }
  return shown;
}

}  // namespace

void receiver::poll_outcomes() {
  for (auto it = offers_.begin(); it != offers_.end();) {
    tracked &t = it->second;
    const std::string state = transfer_state(it->first);
    if (t.o.batch && t.accepted) {
      if (follow_batch(t, state))
        it = offers_.erase(it);
      else
        ++it;
      continue;
    }
    if (state == "pending" || state == "receiving") {
      ++it;
      continue;
    }
    if (!t.decided) {
      // Refused by the library while we still held it (the receiver
      // stopped): it leaves the questions.
      waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), it->first), waiting_.end());
      group_.erase(std::remove(group_.begin(), group_.end(), it->first), group_.end());
      if (group_.empty()) clear_prompt();
    }
    if (!t.told) report_outcome(t, state);
    it = offers_.erase(it);
  }
}

void receiver::report_outcome(tracked &t, const std::string &state) {
  if (state == "stored")
    report_stored(t);
  else
    report_failed(t, state);
}

void receiver::report_stored(const tracked &t) {
  std::string path = zarn_recv_transfer_field(t.o.id, "path");
  ++stored_;
  // A batch's file in a folder of its own is stored as it is: a text or an
  // archive is one only at the top of the receiving folder.
  const bool top = t.o.name.find('/') == std::string::npos;
  if (const std::string base = top ? text_offer_base(t.o.name, t.o.size) : ""; !base.empty()) {
    show_text(t, base, &path);
    if (path.empty()) return;  // printed, not kept
  }
  const std::string stored = base_name(path);
  json_event e("stored");
  e.field("id", t.o.id).field("name", t.o.name).field("path", path);
  if (t.in_batch) e.field("batch", t.in_batch);
  emit("received #" + std::to_string(t.o.id) + ": " + visible(path) +
           (stored != (t.in_batch ? base_name(t.o.name) : t.o.name) ? " (stored as " + visible(stored) + ")" : ""),
       e);
  if (opts_.extract && top && !archive_folder(t.o.name).empty()) extract(t, path);
}

void receiver::report_failed(const tracked &t, const std::string &state, std::string reason) {
  if (reason.empty()) reason = zarn_recv_transfer_field(t.o.id, "reason");
  if (state.empty()) reason = "no record of its outcome is left";
  if (reason.empty()) reason = state;
  ++failed_count_;
  json_event e("failed");
  e.field("id", t.o.id).field("name", t.o.name).field("reason", reason);
  if (t.in_batch) e.field("batch", t.in_batch);
  emit("failed #" + std::to_string(t.o.id) + ": " + quoted(t.o.name) + ": " + visible(reason), e);
}

// A text offer, stored by the library like any file: printed, then removed,
// or kept as NAME.txt when a folder was given (`*path` tells which: "" when
// removed).
void receiver::show_text(const tracked &t, const std::string &base, std::string *path) {
  std::string text, error;
  if (!read_small_file(*path, kMaxTextBytes, &text, &error)) {
    warn("error: cannot read the text of #" + std::to_string(t.o.id) + ": " + error + "; it stays as " +
         visible(*path));
    return;
  }
  emit(text_lines("text #" + std::to_string(t.o.id) + " from " + sender_of(t.o) + ":", text),
       json_event("text")
           .field("id", t.o.id)
           .field("name", base)
           .field("address", t.o.ip)
           .field("sender", sender_name(t.o))
           .field("text", text));
  if (opts_.dir.empty()) {
    unlink(path->c_str());
    path->clear();
    return;
  }
  keep_text(t, base, path);
}

// The text's file renamed NAME.txt (or NAME.txt.1 ...), `*path` following it.
void receiver::keep_text(const tracked &t, const std::string &base, std::string *path) {
  std::string error;
  const std::string kept = move_to_free_name(*path, base + ".txt", &error);
  if (kept.empty())
    warn("error: cannot name the text of #" + std::to_string(t.o.id) + " '" + visible(base) + ".txt': " + error +
         "; it stays as " + visible(*path));
  else
    *path = kept;
}

}  // namespace zarn_cli::receiving
