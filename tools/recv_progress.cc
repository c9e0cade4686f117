// SPDX-License-Identifier: MIT
// zarn recv's output: lines written above the prompt and the progress line,
// which are drawn again below them; the progress line on a terminal, and
// progress events with --json.
#include <string>
#include <vector>

#include "console.h"
#include "json.h"
#include "recv_session.h"
#include "text.h"

namespace zarn_cli::receiving {
namespace {

struct shown_transfer {
  int id, pct;
  const std::string *name;
};

// "receiving #1 NAME 40%, #2 NAME 7%" in at most `room` columns: the names
// shorter (each cut in its middle) until it fits; then as many transfers as
// fit, and how many more run.
std::string progress_line(const std::vector<shown_transfer> &shown, std::size_t room, bool ascii) {
  std::string line;
  for (const std::size_t name_columns : {24, 16, 12, 8}) {
    line = "receiving";
    for (std::size_t i = 0; i < shown.size(); ++i) {
      const std::string part = std::string(i ? ", " : " ") + "#" + std::to_string(shown[i].id) + " " +
                               visible_fit(*shown[i].name, name_columns, ascii) + " " +
                               std::to_string(shown[i].pct) + "%";
      const std::string more = i + 1 < shown.size() ? ", +" + std::to_string(shown.size() - i - 1) + " more" : "";
      if (name_columns == 8 && columns(line + part + more) > room) {
        line += std::string(i ? ", +" : " +") + std::to_string(shown.size() - i) + " more";
        break;
      }
      line += part;
    }
    if (columns(line) <= room) break;
  }
  return cut_end(line, room);
}

}  // namespace

void receiver::clear_prompt() {
  if (prompt_on_screen_) err_text("\n");
  prompt_on_screen_ = false;
}

void receiver::clear_progress() {
  if (!progress_on_screen_) return;
  err_text("\r\x1b[K");
  progress_on_screen_ = false;
}

// Writes through `write` with the progress line gone and the prompt, if one
// was on the screen, shown again after.
template <typename Write>
void receiver::above_prompt(Write write) {
  clear_progress();
  const bool prompt = prompt_on_screen_;
  clear_prompt();
  write();
  if (prompt) show_prompt();
}

void receiver::emit(const std::string &line) {
  above_prompt([&] { out_line(line); });
}

// `line` for people, or `event` with --json.
void receiver::emit(const std::string &line, const json_event &event) {
  if (!opts_.json) return emit(line);
  above_prompt([&] { event.print(); });
}

void receiver::warn(const std::string &line) {
  above_prompt([&] { err_line(line); });
}

void receiver::json_progress() {
  if (!opts_.json) return;
  for (auto &[id, t] : offers_) {
    if (!t.accepted || ms_since(t.json_progress) < kJsonProgressMs) continue;
    if (transfer_state(id) != "receiving") continue;
    const uint64_t got = received_bytes(id);
    if (got == t.json_received) continue;
    t.json_progress = clock_type::now();
    t.json_received = got;
    json_event("progress").field("id", id).field("received", got).field("size", t.o.size).print();
  }
}

void receiver::draw_progress() {
  if (!tty_err_ || opts_.quiet || prompt_on_screen_ || ms_since(last_progress_) < kProgressMs) return;
  last_progress_ = clock_type::now();
  std::vector<shown_transfer> shown;
  for (const auto &[id, t] : offers_)
    if (t.accepted && transfer_state(id) == "receiving")
      shown.push_back({id, percent(received_bytes(id), t.o.size), &t.o.name});
  if (shown.empty()) {
    clear_progress();
    return;
  }
  const std::size_t width = terminal_columns(STDERR_FILENO);
  err_text("\r" + progress_line(shown, width > 1 ? width - 1 : 0, ascii_) + "\x1b[K");
  progress_on_screen_ = true;
}

}  // namespace zarn_cli::receiving
