// SPDX-License-Identifier: MIT
// zarn send: files and folders to one receiver.
//
// A secure batch of several files, or a folder, goes as one session (one
// offer, one connection); otherwise the files go as the library's sends by
// id, up to kMaxInFlight at once in this process. The batch blocks in the
// library's wait for their ends, reads their records at its own pace for one
// progress line, and prints the outcomes in the order the files were given.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "args.h"
#include "commands.h"
#include "console.h"
#include "folders.h"
#include "json.h"
#include "secure.h"
#include "send_batch.h"
#include "spool.h"
#include "target.h"
#include "text.h"
#include "zarn.h"

namespace zarn_cli {
namespace sending {

// A job for each thing to send, the text first, each prepared.
void batch::add_jobs(const std::vector<std::string> &operands) {
  jobs_.reserve(operands.size() + (opts_.has_text ? 1 : 0));
  if (opts_.has_text) {
    job j;
    j.text = true;
    jobs_.push_back(std::move(j));
  }
  for (const std::string &o : operands) {
    job j;
    j.operand = o;
    j.from_stdin = o == "-";
    jobs_.push_back(std::move(j));
  }
  look_at_all(&jobs_);
  for (job &j : jobs_) {
    if (!prepare(&j)) {
      if (signals_.requested()) break;
      j.ended = true;
    }
  }
}

// As many of the files not started yet as there is room for in flight.
void batch::launch_more() {
  if (session_) return launch_part();
  while (!stop_launching_ && next_ < jobs_.size() && running_.size() < kMaxInFlight && !signals_.requested()) {
    job &j = jobs_[next_++];
    if (j.ended) continue;  // could not be prepared
    if ((j.folder && !pack(&j)) || !launch(&j)) {
      if (!j.pack_dir.empty()) remove_tree(j.pack_dir);
      j.pack_dir.clear();
      if (signals_.requested()) break;  // packing cut short: the batch ends below
      j.ended = true;
    }
  }
}

int batch::run(const std::vector<std::string> &operands) {
  if (!signals_.requested()) start_announcer();
  add_jobs(operands);
  session_ = wants_session();
  if (session_ && !signals_.requested()) {
    expand_folders();
    plan_parts();
  }
  if (!signals_.requested()) await_announcer();
  start_ = last_draw_ = clock_type::now();

  while (true) {
    launch_more();
    print_outcomes();
    if (signals_.requested()) {
      clear_line();
      cleanup();
      const int status = interrupted();
      if (opts_.json) json_event("summary").field("files", jobs_.size()).field("interrupted", true).print();
      return status;
    }
    if (running_.empty() && !(session_ && session_busy())) break;
    take_ends();
    if (key_status_ >= 0) {
      // Refused by the key the receiver presented: nothing else is told.
      clear_line();
      cleanup();
      return key_status_;
    }
    read_records();
    draw(signals_.resized());
    log_progress();
    json_progress();
  }
  key_open_ = false;  // ended without meeting the receiver: the outcomes as they are
  print_outcomes();
  clear_line();
  end_announcer();
  return print_summary();
}

}  // namespace sending

namespace {

using sending::batch;
using sending::send_options;

constexpr long kDefaultPeerSeconds = 3;

// What the command line asks of a send.
struct send_request {
  std::string target;        // as given (TARGET), "" with --peer
  std::string peer_name;     // --peer NAME
  bool by_peer = false;
  bool has_seconds = false, has_name = false;
  std::string seconds_text;
  long seconds = kDefaultPeerSeconds;
  send_options opts;
  send_trust trust;
  std::vector<std::string> operands;  // the files, "-" for standard input
};

// The option at the head of `in`, read into `*r` (a fault left in
// `in.problem()`).
void read_option(arg_reader &in, send_request *r) {
  if (in.value("--peer", "a NAME", &r->peer_name)) {
    r->by_peer = true;
  } else if (in.value("--seconds", "a number", &r->seconds_text)) {
    r->has_seconds = true;
  } else if (in.value("--name", "a NAME", &r->opts.name)) {
    r->has_name = true;
  } else if (in.value("--text", "a TEXT", &r->opts.text)) {
    r->opts.has_text = true;
  } else if (in.flag("--quiet", "-q")) {
    r->opts.quiet = true;
  } else if (in.flag("--json")) {
    r->opts.json = true;
  } else if (in.flag("--tar")) {
    r->opts.tar = true;
  } else if (in.flag("-p")) {
    // -p means --port wherever it is taken; send has none to take.
    in.fail("'-p' is no option of send: name the peer as TARGET, or give '--peer NAME'");
  } else if (in.flag("--plain")) {
    r->trust.plain = true;
  } else if (in.flag("--trust-new")) {
    r->trust.trust_new = true;
  } else if (in.identity(&r->trust.identity)) {
  } else {
    in.unknown();
  }
}

// The TARGET, taken from the operands unless --peer names the receiver; the
// usage message when it is missing or no target, "" otherwise.
std::string take_target(send_request *r) {
  if (r->by_peer) return "";
  if (r->operands.empty()) return "missing TARGET and FILE";
  r->target = r->operands.front();
  r->operands.erase(r->operands.begin());
  if (r->target.empty()) return "empty TARGET";
  return target_problem(r->target);
}

// What the things to send say together: the usage message, or "".
std::string operands_problem(const send_request &r) {
  const send_options &o = r.opts;
  if (r.operands.empty() && !o.has_text) return "missing FILE";
  const auto stdin_count = std::count(r.operands.begin(), r.operands.end(), "-");
  if (stdin_count > 1) return "'-' (standard input) can be given once";
  if (r.has_name && stdin_count == 0 && !o.has_text)
    return "'--name' names standard input ('-') or the text of '--text'";
  if (r.has_name && stdin_count == 1 && o.has_text) return "'--name' names one thing: give '-' or '--text', not both";
  if (r.has_name) {
    if (const std::string why = send_name_problem(o.name); !why.empty()) return "'--name' takes a file name: " + why;
  }
  if (o.has_text && o.text.size() > kMaxTextBytes)
    return "the text of '--text' has " + std::to_string(o.text.size()) + " bytes; at most " +
           std::to_string(kMaxTextBytes) + " travel as a text (send a file instead)";
  return "";
}

// The command line read and checked: the usage message of its first fault,
// or "".
std::string read_request(std::vector<std::string> args, send_request *r) {
  arg_reader in(std::move(args));
  while (!in.done() && in.problem().empty()) {
    if (in.at_option())
      read_option(in, r);
    else if (!in.done())
      r->operands.push_back(in.take());
  }
  if (!in.problem().empty()) return in.problem();
  if (r->has_seconds) {
    if (const std::string why = seconds_problem(r->seconds_text, 3600, &r->seconds); !why.empty()) return why;
  }
  if (r->by_peer && r->peer_name.empty()) return "option '--peer' needs a NAME";
  if (r->trust.plain && r->trust.trust_new) return "'--plain' and '--trust-new' exclude each other";
  if (const std::string why = take_target(r); !why.empty()) return why;
  return operands_problem(*r);
}

// Where the batch goes: the peer named by --peer, or by a bare TARGET that
// no resolver knows, looked up. kExitOk, or the status to end with once the
// reason is printed.
int find_receiver(const send_request &r, const stop_signals &signals, chosen_target *to) {
  to->target = to->receiver = r.target;
  to->peer = false;
  if (r.by_peer) {
    to->target = find_peer(r.peer_name, r.seconds, signals, &to->receiver, &to->fingerprint);
    to->peer = true;
  } else if (is_bare_name(r.target)) {
    if (!choose_target(r.target, r.seconds, r.opts.quiet || r.opts.json, signals, to)) to->target.clear();
  }
  if (!to->target.empty()) return kExitOk;
  return signals.requested() ? interrupted() : kExitFailure;
}

// What the batch of `r` would send, file by file: a folder sent securely
// goes as the regular files below it, one sent plainly or with --tar as one
// archive.
std::size_t files_to_send(const send_request &r) {
  std::size_t files = r.opts.has_text ? 1 : 0;
  const bool folders_whole = r.trust.plain || r.opts.tar;
  for (const std::string &operand : r.operands) {
    struct stat st {};
    pack_plan plan;
    std::string error;
    if (folders_whole || operand == "-" || stat(operand.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        !plan_folder(operand, &plan, &error)) {
      ++files;
      continue;
    }
    for (const pack_plan::item &i : plan.items) files += S_ISREG(i.mode) ? 1 : 0;
  }
  return files;
}

}  // namespace

int run_send(std::vector<std::string> args) {
  send_request r;
  if (const std::string why = read_request(std::move(args), &r); !why.empty()) return usage_error("send", why);

  // An output nobody reads any more must not kill the batch halfway, its
  // archives left behind: such writes just fail.
  signal(SIGPIPE, SIG_IGN);
  const stop_signals signals;  // before any library thread
  chosen_target to;
  if (const int status = find_receiver(r, signals, &to); status != kExitOk) return status;
  std::string pin;
  bool plain = true;
  const file_count files = [&r] { return files_to_send(r); };
  // The recorded key is checked by the batch's own handshake only where
  // nothing is read, packed or printed as an event before it: otherwise a
  // refusal would come after that.
  const bool may_defer = !r.opts.tar && !r.opts.json &&
                         std::find(r.operands.begin(), r.operands.end(), "-") == r.operands.end();
  later_key_check later;
  const int decided = decide_send_key(r.trust, to.target, to.peer ? to.receiver : "", to.fingerprint, files,
                                      may_defer, signals, &pin, &plain, &later);
  if (decided != kExitOk) return decided;
  batch b(to.target, to.receiver, pin, plain, r.opts, signals, std::move(later));
  return b.run(r.operands);
}

}  // namespace zarn_cli
