// SPDX-License-Identifier: MIT
// zarn recv's questions: the offers of one sender that came together asked
// about in one prompt, and the answers read from a terminal or a pipe.
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "console.h"
#include "offers.h"
#include "recv_session.h"
#include "text.h"

namespace zarn_cli::receiving {

std::string receiver::one_offer_prompt(const tracked &t, const std::string &from) {
  const std::string hidden = is_hidden(t.o.name) ? ", hidden name!" : "";
  const std::string before = "accept #" + std::to_string(t.o.id) + " '";
  const std::string after = "' (" + human_size(t.o.size) + hidden + ") from " + from + "? [y/N/a] ";
  std::string name = visible(t.o.name);
  const std::size_t width = tty_err_ ? terminal_columns(STDERR_FILENO) : 0;
  if (width > 0) {
    const std::size_t fixed = columns(before) + columns(after) + 1;
    name = visible_fit(t.o.name, width > fixed + 12 ? width - fixed : 12, ascii_);
  }
  return before + name + after;
}

std::string receiver::group_prompt(const std::string &from) {
  uint64_t bytes = 0;
  std::size_t hidden = 0;
  for (int id : group_) {
    bytes += offers_.at(id).o.size;
    if (is_hidden(offers_.at(id).o.name)) ++hidden;
  }
  return "accept " + std::to_string(group_.size()) + " files (" + human_size(bytes) +
         (hidden ? ", " + std::to_string(hidden) + " with a hidden name!" : "") + ") from " + from +
         "? [y/N/a/l] ";
}

std::string receiver::prompt_text() {
  const tracked &first = offers_.at(group_.front());
  if (first.o.batch) return batch_prompt(first);
  const std::string from = who(first.o);
  return group_.size() == 1 ? one_offer_prompt(first, from) : group_prompt(from);
}

void receiver::show_prompt() {
  clear_progress();
  err_text(prompt_text());
  prompt_on_screen_ = true;
}

// The offers waiting from the sender of the oldest one become the group
// asked about, once no new one has come for a moment: offers that come
// together are asked about together. False while they still come.
bool receiver::gather_group() {
  int newest = kGroupQuietMs;
  for (int id : waiting_) newest = std::min(newest, ms_since(offers_.at(id).arrived));
  if (newest < kGroupQuietMs) return false;
  // A batch is asked about alone: it is one decision already.
  if (offers_.at(waiting_.front()).o.batch) {
    group_.push_back(waiting_.front());
    waiting_.pop_front();
    return true;
  }
  const std::string sender = sender_key(offers_.at(waiting_.front()).o);
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (sender_key(offers_.at(*it).o) == sender && !offers_.at(*it).o.batch) {
      group_.push_back(*it);
      it = waiting_.erase(it);
    } else {
      ++it;
    }
  }
  return true;
}

void receiver::maybe_prompt() {
  if (!group_.empty() || waiting_.empty() || input_closed_) return;
  if (!gather_group()) return;
  // On a terminal, keys pressed before the question was shown must not
  // answer it; from a pipe, answers given in advance are used in order.
  if (tty_input_) {
    tcflush(STDIN_FILENO, TCIFLUSH);
    input_.clear();
  }
  show_prompt();
  answer_from_input();
}

void receiver::answer_group(answer a) {
  if (a == answer::list && offers_.at(group_.front()).o.batch) {
    list_batch(offers_.at(group_.front()));
    show_prompt();
    return;
  }
  if (a == answer::list) {
    for (int id : group_) {
      const tracked &t = offers_.at(id);
      err_line("  #" + std::to_string(id) + " " + quoted(t.o.name) + " " + human_size(t.o.size) +
               (is_hidden(t.o.name) ? "  (hidden name)" : ""));
    }
    show_prompt();
    return;
  }
  const std::vector<int> ids = group_;
  const std::string sender = sender_key(offers_.at(ids.front()).o);
  group_.clear();
  if (a == answer::all) all_from_[sender] = clock_type::now();
  for (int id : ids) {
    if (a == answer::no)
      reject(id, "");
    else
      accept(id);
  }
}

void receiver::answer_from_input() {
  std::size_t eol;
  while (!group_.empty() && (eol = input_.find('\n')) != std::string::npos) {
    const answer a = parse_answer(input_.substr(0, eol));
    input_.erase(0, eol + 1);
    prompt_on_screen_ = false;
    const bool batch = offers_.at(group_.front()).o.batch;
    // A batch's question offers no "a": it is everything that sender
    // offers now.
    if (a == answer::unclear || (batch && a == answer::all)) {
      err_line(batch                ? "please answer y, n or l"
               : group_.size() > 1 ? "please answer y, n, a or l"
                                   : "please answer y, n or a");
      show_prompt();
      continue;
    }
    answer_group(a);
  }
}

// Every offer asked about or waiting to be, rejected (with `why`, "" for a
// plain "rejected").
void receiver::refuse_questions(const std::string &why) {
  std::vector<int> ids = group_;
  ids.insert(ids.end(), waiting_.begin(), waiting_.end());
  group_.clear();
  waiting_.clear();
  for (int id : ids) reject(id, why);
}

void receiver::read_input() {
  char buf[512];
  const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    input_closed_ = true;
    clear_prompt();
    err_line("zarn: standard input closed: refusing offers from now on");
    refuse_questions("");
    return;
  }
  input_.append(buf, static_cast<std::size_t>(n));
  answer_from_input();
  // No answer is this long: what never ends a line is dropped, so that it
  // cannot fill the memory.
  if (input_.size() > kMaxAnswerBytes && input_.find('\n') == std::string::npos) input_.clear();
}

}  // namespace zarn_cli::receiving
