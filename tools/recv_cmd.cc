// SPDX-License-Identifier: MIT
// zarn recv: its options, then the receiving loop (recv_session.h).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "args.h"
#include "commands.h"
#include "console.h"
#include "folders.h"
#include "json.h"
#include "recv_extra.h"
#include "recv_session.h"
#include "secure.h"
#include "text.h"
#include "trust.h"
#include "zarn.h"

namespace zarn_cli {
namespace receiving {

// The checks that need no offer, then the receiver started; false with the
// reason printed.
bool receiver::start() {
  // A folder that cannot take files is refused before anything is offered.
  if (const std::string why = store_folder_problem(opts_.dir); !why.empty()) {
    err_line("error: cannot store files in '" + visible(opts_.dir.empty() ? "." : opts_.dir) + "': " + why);
    return false;
  }
  // The key first: a receiver with one takes secure offers beside plain ones.
  const std::string folder = open_identity(opts_.identity);
  if (folder.empty()) return false;
  known_ = std::make_unique<known_peers_file>(known_peers_path(folder));
  if ((opts_.secure_only || opts_.known_only) && zarn_recv_secure_only(1) != 0) {
    err_line(std::string("error: cannot refuse plain offers: ") + zarn_last_error());
    return false;
  }
  if (zarn_recv_start(opts_.port, opts_.dir.c_str()) != 0) {
    err_line(std::string("error: cannot start the receiver: ") + zarn_last_error());
    return false;
  }
  if (!folder_usable_after_start()) return false;
  err_line(starting_line());
  // What receivers that were killed left behind, and this start removed.
  const std::string removed = zarn_recv_field("leftovers");
  if (!removed.empty() && removed != "0")
    err_line("zarn: removed " + removed + " temporary file" + (removed == "1" ? "" : "s") +
             " that a stopped receiver left in '" + visible(opts_.dir.empty() ? "." : opts_.dir) + "'");
  return true;
}

// The folder the receiver made (or found) is one it can write into; the
// receiver stopped otherwise.
bool receiver::folder_usable_after_start() {
  if (opts_.dir.empty()) return true;
  struct stat st {};
  if (stat(opts_.dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && access(opts_.dir.c_str(), W_OK | X_OK) == 0)
    return true;
  const int err = errno ? errno : ENOTDIR;
  zarn_recv_stop();
  err_line("error: cannot store files in '" + visible(opts_.dir) + "': " + std::strerror(err));
  return false;
}

std::string receiver::starting_line() const {
  return "zarn: receiving on port " + std::to_string(opts_.port > 0 ? opts_.port : 19876) + " into '" +
         visible(opts_.dir.empty() ? "." : opts_.dir) + "'" +
         (opts_.known_only ? ", from known machines only" : opts_.secure_only ? ", secure transfers only" : "") +
         (ask_ ? "" : opts_.known_only ? ", accepting their offers" : ", accepting every offer") +
         (opts_.extract ? ", unpacking archives" : "") + "; Ctrl-C stops";
}

// Until the next look: the receiver changed or a while passed; the answers
// read meanwhile, when a question is out. The stop signals stay blocked
// outside the signals' own wait: one that comes while the receiver's wait
// blocks is taken by the look right after it.
void receiver::pause() {
  const bool asking = !group_.empty() && !input_closed_;
  // Right after a change, more come: the gap first, so that the next wait
  // finds them counted and returns without this thread being woken for
  // each (a wake costs the receiver's workers more than the look).
  if (changed_) std::this_thread::sleep_until(last_look_ + kLookGap);
  changed_ = zarn_recv_wait(asking ? kInputLookMs : kLookMs) == 1;
  last_look_ = clock_type::now();
  if (signals_.wait(asking ? STDIN_FILENO : -1, 0)) read_input();
}

// The receiver stopped, what came in meanwhile told, and the exit status.
int receiver::finish() {
  clear_progress();
  // Refuses what came in since the last look, and switches advertising off.
  zarn_recv_stop();
  take_new_offers();
  take_refused();
  poll_outcomes();
  if (opts_.json)
    json_event("summary").field("stored", stored_).field("failed", failed_count_).field("refused", refused_).print();
  return failed_ ? kExitFailure : kExitOk;
}

int receiver::run() {
  if (!start()) return kExitFailure;
  while (true) {
    if (signals_.count() >= 2) abort_now();
    if (signals_.requested() && !stopping_) begin_stop();
    check_receiver();
    take_new_offers();
    take_refused();
    poll_outcomes();
    poll_unpacking();
    if (!unpacking_.empty()) to_receive_ = still_to_receive();
    if (stopping_ && offers_.empty() && unpacking_.empty()) break;
    if (ask_) maybe_prompt();
    draw_progress();
    json_progress();
    pause();
  }
  return finish();
}

}  // namespace receiving

namespace {

using receiving::options;

// The option at the head of `in`, read into `*opts` (a fault left in
// `in.problem()`).
void read_option(arg_reader &in, options *opts) {
  std::string value;
  bool missing = false;
  if (in.flag("--yes", "-y")) {
    opts->yes = true;
  } else if (in.flag("--ask")) {
    opts->ask = true;
  } else if (in.flag("--allow-hidden")) {
    opts->allow_hidden = true;
  } else if (in.flag("--extract")) {
    opts->extract = true;
  } else if (in.flag("--quiet", "-q")) {
    opts->quiet = true;
  } else if (in.flag("--json")) {
    opts->json = true;
  } else if (in.flag("--secure-only")) {
    opts->secure_only = true;
  } else if (in.flag("--known-only")) {
    opts->known_only = true;
  } else if (in.identity(&opts->identity)) {
  } else if (in.value("--port", "-p", "a number", &value)) {
    long port = 0;
    if (in.problem().empty() && !parse_number(value, 1, 65535, &port))
      in.fail("'--port' takes a port number from 1 to 65535");
    opts->port = static_cast<int>(port);
  } else if (in.value("--max-size", &value, &missing)) {
    if (missing || !opts->space.set_max_size(value)) in.fail("'--max-size' takes a size such as 500M or 4G");
  } else if (in.value("--keep-free", &value, &missing)) {
    if (missing || !opts->space.set_keep_free(value))
      in.fail("'--keep-free' takes a size such as 2G, or a share such as 5%");
  } else if (in.value("--dir", "-d", "a directory", &opts->dir)) {
  } else {
    in.unknown();
  }
}

// What the options say together: the usage message, or "".
std::string options_problem(const options &opts) {
  if (opts.yes && opts.ask) return "'--yes' and '--ask' exclude each other";
  if (opts.allow_hidden && !opts.yes) return "'--allow-hidden' goes with '--yes'";
  if (opts.extract && !archive_supported()) return "'--extract' cannot unpack: " + archive_unavailable();
  if (!opts.yes && !opts.ask && !isatty(STDIN_FILENO))
    return "standard input is not a terminal: give '--yes' to accept every offer, or '--ask' to read the answers "
           "from it";
  return "";
}

}  // namespace

int run_recv(std::vector<std::string> args) {
  arg_reader in(std::move(args));
  options opts;
  while (!in.done() && in.problem().empty()) {
    if (in.at_option())
      read_option(in, &opts);
    else if (!in.done())
      in.unexpected();
  }
  if (!in.problem().empty()) return usage_error("recv", in.problem());
  if (const std::string why = options_problem(opts); !why.empty()) return usage_error("recv", why);

  const stop_signals signals;  // before the library starts its threads
  receiving::receiver r(opts, signals);
  return r.run();
}

}  // namespace zarn_cli
