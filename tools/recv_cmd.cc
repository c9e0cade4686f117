// zarn recv: runs the receiver, shows offers, asks or accepts, and reports
// each transfer's outcome.
//
// The library reports an ended transfer only indirectly: a success rewrites
// zarn_recv_last_file(), a failure writes "receive failed: NAME" into the
// process-wide last-error text, which other calls (ours included) overwrite
// or clear. So the last-error text is examined before every call that writes
// it, and after each failure text is taken it is overwritten on purpose, so
// that a second identical failure shows as a change.
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "args.h"
#include "commands.h"
#include "console.h"
#include "offers.h"
#include "text.h"
#include "zarn.h"

namespace zarn_cli {
namespace {

constexpr int kPollMs = 100;  // offers show within this; short, not busy
constexpr int kMaxOffersPerPass = 16;
constexpr const char *kFailedPrefix = "receive failed: ";
constexpr const char *kQueueFull = "receive queue full";
// Never a text of the library: forces the next look at the last-error text
// to examine whatever it holds.
constexpr const char *kUnknownError = "\x01";

struct options {
  int port = 0;
  std::string dir;
  bool yes = false;
  bool ask = false;
};

std::string quoted(const std::string &name) { return "'" + visible(name) + "'"; }

class receiver {
 public:
  receiver(const options &opts, const stop_signals &signals)
      : opts_(opts), signals_(signals), ask_(opts.ask || (!opts.yes && isatty(STDIN_FILENO))),
        tty_input_(isatty(STDIN_FILENO)) {}

  int run();

 private:
  void poll_outcomes();
  void on_received(const std::string &path);
  void on_error_text(const std::string &text);
  std::optional<offer> take_in_flight(const std::string &stored, bool allow_number);
  void take_new_offers();
  void decide(const offer &o, bool accept);
  void read_input();
  void answer_from_input();
  void start_prompt();
  void show_prompt();
  void emit(const std::string &line);
  void finish();

  const options opts_;
  const stop_signals &signals_;
  const bool ask_;
  const bool tty_input_;
  int next_number_ = 1;
  std::deque<offer> in_flight_;   // accepted, outcome not seen yet, oldest first
  std::optional<offer> asking_;   // the offer whose answer is awaited
  std::string last_file_;         // zarn_recv_last_file() as last seen
  std::string error_seen_;        // zarn_last_error() as last examined
  std::string input_;             // answer bytes not yet used
  bool input_closed_ = false;
  bool prompt_on_screen_ = false;
};

void receiver::emit(const std::string &line) {
  if (prompt_on_screen_) std::fputc('\n', stderr);
  out_line(line);
  if (prompt_on_screen_) show_prompt();
}

std::optional<offer> receiver::take_in_flight(const std::string &stored, bool allow_number) {
  for (int pass = 0; pass < 2; ++pass) {
    for (auto it = in_flight_.begin(); it != in_flight_.end(); ++it) {
      // An exact match wins over a numbered one.
      if (pass == 0 ? it->name == stored : name_matches(it->name, stored, allow_number)) {
        offer o = *it;
        in_flight_.erase(it);
        return o;
      }
    }
  }
  return std::nullopt;
}

void receiver::on_received(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::optional<offer> o = take_in_flight(base, true);
  emit("received" + (o ? " #" + std::to_string(o->number) : std::string()) + ": " + visible(path));
}

bool is_outcome_text(const std::string &text) {
  return text.rfind(kFailedPrefix, 0) == 0 || text == kQueueFull;
}

void receiver::on_error_text(const std::string &text) {
  if (text == kQueueFull) {
    err_line("zarn: warning: receive queue full: an offer was refused");
    return;
  }
  const std::string name = text.substr(std::strlen(kFailedPrefix));
  const std::optional<offer> o = take_in_flight(name, false);
  emit("failed" + (o ? " #" + std::to_string(o->number) : std::string()) + ": " + quoted(name) +
       " was not received intact");
}

void receiver::poll_outcomes() {
  const std::string file = zarn_recv_last_file();
  if (file != last_file_) {
    last_file_ = file;
    if (!file.empty()) on_received(file);
  }
  const std::string error = zarn_last_error();
  if (error == error_seen_) return;
  if (!is_outcome_text(error)) {
    error_seen_ = error;  // a text of our own calls, or the mark below
    return;
  }
  // Overwrite the outcome just taken at once (the failing call changes
  // nothing else), so that the same failure once more shows as a change.
  zarn_recv_reject(-1);
  error_seen_ = kUnknownError;
  on_error_text(error);
}

void receiver::decide(const offer &o, bool accept) {
  // The accept and reject calls rewrite the last-error text: read it first.
  poll_outcomes();
  const std::string number = "#" + std::to_string(o.number);
  int index = find_pending(o);
  if (index < 0) {
    emit("gone " + number + ": the offer is no longer pending");
    return;
  }
  if (accept) {
    const int rc = zarn_recv_accept(index);
    error_seen_ = kUnknownError;
    if (rc == 0) {
      in_flight_.push_back(o);
      emit("accepted " + number);
      return;
    }
    err_line("error: cannot accept " + number + ": " + zarn_last_error() + "; refusing it");
    index = find_pending(o);
    if (index < 0) return;
  }
  const int rc = zarn_recv_reject(index);
  error_seen_ = kUnknownError;
  if (rc == 0)
    emit("rejected " + number);
  else
    err_line("error: cannot reject " + number + ": " + zarn_last_error());
}

void receiver::show_prompt() {
  std::fprintf(stderr, "accept #%d %s from %s? [y/N] ", asking_->number, quoted(asking_->name).c_str(),
               asking_->ip.c_str());
  std::fflush(stderr);
  prompt_on_screen_ = true;
}

void receiver::start_prompt() {
  // On a terminal, keys pressed before the question was shown must not
  // answer it; from a pipe, answers given in advance are used in order.
  if (tty_input_) {
    tcflush(STDIN_FILENO, TCIFLUSH);
    input_.clear();
  }
  show_prompt();
  answer_from_input();
}

void receiver::answer_from_input() {
  std::size_t eol;
  while (asking_ && (eol = input_.find('\n')) != std::string::npos) {
    const answer a = parse_answer(input_.substr(0, eol));
    input_.erase(0, eol + 1);
    prompt_on_screen_ = false;
    if (a == answer::unclear) {
      err_line("please answer y or n");
      show_prompt();
      continue;
    }
    const offer o = *asking_;
    asking_.reset();
    decide(o, a == answer::yes);
  }
}

void receiver::read_input() {
  char buf[512];
  const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    input_closed_ = true;
    if (prompt_on_screen_) std::fputc('\n', stderr);
    prompt_on_screen_ = false;
    err_line("zarn: standard input closed: refusing offers from now on");
    if (asking_) {
      const offer o = *asking_;
      asking_.reset();
      decide(o, false);
    }
    return;
  }
  input_.append(buf, static_cast<std::size_t>(n));
  answer_from_input();
}

void receiver::take_new_offers() {
  for (int i = 0; i < kMaxOffersPerPass && !asking_ && zarn_recv_pending_count() > 0; ++i) {
    std::optional<offer> o = read_pending(0);
    if (!o) break;
    o->number = next_number_++;
    unsigned long long bytes = std::strtoull(o->size.c_str(), nullptr, 10);
    emit("offer #" + std::to_string(o->number) + ": " + quoted(o->name) + " " + human_size(bytes) + " (" +
         o->size + " bytes) from " + o->ip);
    if (!ask_) {
      decide(*o, true);
    } else if (input_closed_) {
      decide(*o, false);
    } else {
      asking_ = o;
      start_prompt();
    }
  }
}

void receiver::finish() {
  if (prompt_on_screen_) std::fputc('\n', stderr);
  prompt_on_screen_ = false;
  err_line("zarn: stopping the receiver");
  poll_outcomes();
  // Refuses what still waits and lets the transfers in progress end.
  zarn_recv_stop();
  poll_outcomes();
  if (asking_) emit("rejected #" + std::to_string(asking_->number) + ": the receiver stopped");
  for (const offer &o : in_flight_)
    emit("unconfirmed #" + std::to_string(o.number) + ": " + quoted(o.name) +
         " ended while the receiver stopped; no outcome was reported");
}

int receiver::run() {
  if (zarn_recv_start(opts_.port, opts_.dir.c_str()) != 0) {
    err_line(std::string("error: cannot start the receiver: ") + zarn_last_error());
    return kExitFailure;
  }
  if (!opts_.dir.empty()) {
    struct stat st {};
    if (stat(opts_.dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || access(opts_.dir.c_str(), W_OK | X_OK) != 0) {
      const int err = errno ? errno : ENOTDIR;
      zarn_recv_stop();
      err_line("error: cannot store files in '" + visible(opts_.dir) + "': " + std::strerror(err));
      return kExitFailure;
    }
  }
  last_file_ = zarn_recv_last_file();
  error_seen_ = zarn_last_error();
  err_line("zarn: receiving on port " + std::to_string(opts_.port > 0 ? opts_.port : 19876) + " into '" +
           visible(opts_.dir.empty() ? "." : opts_.dir) + "'" + (ask_ ? "" : ", accepting every offer") +
           "; Ctrl-C stops");

  while (!signals_.requested()) {
    poll_outcomes();
    take_new_offers();
    if (asking_ && !input_closed_) {
      if (signals_.wait(STDIN_FILENO, kPollMs)) read_input();
    } else {
      signals_.wait(-1, kPollMs);
    }
  }
  finish();
  return kExitOk;
}

}  // namespace

int run_recv(std::vector<std::string> args) {
  arg_reader in(std::move(args));
  options opts;
  while (!in.done()) {
    if (!in.at_option()) {
      if (!in.done()) return usage_error("recv", "unexpected argument '" + visible(in.take()) + "'");
      continue;
    }
    std::string value;
    bool missing = false;
    if (in.flag("--yes") || in.flag("-y")) {
      opts.yes = true;
    } else if (in.flag("--ask")) {
      opts.ask = true;
    } else if (in.value("--port", &value, &missing)) {
      long port = 0;
      if (missing) return usage_error("recv", "option '--port' needs a number");
      if (!parse_number(value, 1, 65535, &port))
        return usage_error("recv", "'--port' takes a port number from 1 to 65535");
      opts.port = static_cast<int>(port);
    } else if (in.value("--dir", &value, &missing)) {
      if (missing) return usage_error("recv", "option '--dir' needs a directory");
      opts.dir = value;
    } else {
      return usage_error("recv", "unknown option '" + visible(in.take()) + "'");
    }
  }
  if (opts.yes && opts.ask) return usage_error("recv", "'--yes' and '--ask' exclude each other");
  if (!opts.yes && !opts.ask && !isatty(STDIN_FILENO))
    return usage_error("recv", "standard input is not a terminal: give '--yes' to accept every offer, "
                               "or '--ask' to read the answers from it");

  const stop_signals signals;  // before the library starts its threads
  receiver r(opts, signals);
  return r.run();
}

}  // namespace zarn_cli
