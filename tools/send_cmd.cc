// SPDX-License-Identifier: MIT
// zarn send: files and folders to one receiver, up to kMaxInFlight at once.
//
// The library sends one file at a time per process, so the files go through
// up to kMaxInFlight sending processes (forked before any library thread
// exists in the parent), each taking one file after another from the parent
// and reporting the library's send record for it on a pipe. The parent draws
// one progress line for the batch and prints the outcomes in the order the
// files were given.
#include <signal.h>
#include <sys/wait.h>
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
  for (job &j : jobs_) {
    if (!prepare(&j)) {
      if (signals_.requested()) break;
      j.ended = true;
    }
  }
}

// As many of the files not started yet as free senders take.
void batch::launch_more() {
  while (!stop_launching_ && next_ < jobs_.size() && running_ < kMaxInFlight && !signals_.requested()) {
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

// Waits a moment for the senders' records, and takes them.
void batch::take_reports() {
  std::vector<pollfd> fds;
  std::vector<std::size_t> owners;
  for (std::size_t i = 0; i < senders_.size(); ++i)
    if (senders_[i].reports) {
      fds.push_back({senders_[i].reports.get(), POLLIN, 0});
      owners.push_back(i);
    }
  signals_.wait(fds.data(), static_cast<int>(fds.size()), tty_ ? kRedrawMs : kStallMs / 2);
  for (std::size_t i = 0; i < fds.size(); ++i)
    if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) read_sender(&senders_[owners[i]]);
}

int batch::run(const std::vector<std::string> &operands) {
  add_jobs(operands);
  senders_.reserve(kMaxInFlight);  // never moved while a sender is in hand
  if (!signals_.requested()) start_announcer();
  start_ = last_draw_ = clock_type::now();

  while (true) {
    launch_more();
    print_outcomes();
    if (signals_.requested()) {
      clear_line();
      cleanup();
      err_line("zarn: interrupted");
      if (opts_.json) json_event("summary").field("files", jobs_.size()).field("interrupted", true).print();
      return kExitInterrupted;
    }
    if (running_ == 0) break;
    take_reports();
    draw(signals_.resized());
    log_progress();
    json_progress();
    reap(false);
  }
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

}  // namespace

int run_send(std::vector<std::string> args) {
  arg_reader in(std::move(args));
  std::string peer_name, seconds_text;
  bool by_peer = false, has_seconds = false, has_name = false;
  send_options opts;
  send_trust trust;
  std::vector<std::string> operands;
  while (!in.done()) {
    if (!in.at_option()) {
      if (!in.done()) operands.push_back(in.take());
      continue;
    }
    bool missing = false;
    if (in.value("--peer", &peer_name, &missing)) {
      if (missing) return usage_error("send", "option '--peer' needs a NAME");
      by_peer = true;
    } else if (in.value("--seconds", &seconds_text, &missing)) {
      if (missing) return usage_error("send", "option '--seconds' needs a number");
      has_seconds = true;
    } else if (in.value("--name", &opts.name, &missing)) {
      if (missing) return usage_error("send", "option '--name' needs a NAME");
      has_name = true;
    } else if (in.value("--text", &opts.text, &missing)) {
      if (missing) return usage_error("send", "option '--text' needs a TEXT");
      opts.has_text = true;
    } else if (in.flag("--quiet") || in.flag("-q")) {
      opts.quiet = true;
    } else if (in.flag("--json")) {
      opts.json = true;
    } else if (in.flag("-p")) {
      // -p means --port wherever it is taken; send has none to take.
      return usage_error("send", "'-p' is no option of send: name the peer as TARGET, or give '--peer NAME'");
    } else if (in.flag("--plain")) {
      trust.plain = true;
    } else if (in.flag("--trust-new")) {
      trust.trust_new = true;
    } else if (in.value("--identity", &trust.identity, &missing)) {
      if (missing || trust.identity.empty()) return usage_error("send", "option '--identity' needs a folder");
    } else {
      return usage_error("send", "unknown option '" + visible(in.take()) + "'");
    }
  }
  long seconds = kDefaultPeerSeconds;
  if (has_seconds && !parse_number(seconds_text, 1, 3600, &seconds))
    return usage_error("send", "'--seconds' takes a whole number of seconds from 1 to 3600");
  if (by_peer && peer_name.empty()) return usage_error("send", "option '--peer' needs a NAME");
  if (trust.plain && trust.trust_new) return usage_error("send", "'--plain' and '--trust-new' exclude each other");

  std::string target;
  if (!by_peer) {
    if (operands.empty()) return usage_error("send", "missing TARGET and FILE");
    target = operands.front();
    operands.erase(operands.begin());
    if (target.empty()) return usage_error("send", "empty TARGET");
    if (const std::string why = target_problem(target); !why.empty()) return usage_error("send", why);
  }
  if (operands.empty() && !opts.has_text) return usage_error("send", "missing FILE");
  const auto stdin_count = std::count(operands.begin(), operands.end(), "-");
  if (stdin_count > 1) return usage_error("send", "'-' (standard input) can be given once");
  if (has_name && stdin_count == 0 && !opts.has_text)
    return usage_error("send", "'--name' names standard input ('-') or the text of '--text'");
  if (has_name && stdin_count == 1 && opts.has_text)
    return usage_error("send", "'--name' names one thing: give '-' or '--text', not both");
  if (has_name) {
    if (const std::string why = send_name_problem(opts.name); !why.empty())
      return usage_error("send", "'--name' takes a file name: " + why);
  }
  if (opts.has_text && opts.text.size() > kMaxTextBytes)
    return usage_error("send", "the text of '--text' has " + std::to_string(opts.text.size()) +
                                   " bytes; at most " + std::to_string(kMaxTextBytes) +
                                   " travel as a text (send a file instead)");

  // An output nobody reads any more must not kill the batch halfway, its
  // archives left behind: such writes just fail.
  signal(SIGPIPE, SIG_IGN);
  const stop_signals signals;  // before any library thread
  std::string receiver = target, advertised;
  bool found_peer = false;  // a bare name found among the peers
  if (by_peer) {
    target = find_peer(peer_name, seconds, signals, &receiver, &advertised);
    if (target.empty() && signals.requested()) {
      err_line("zarn: interrupted");
      return kExitInterrupted;
    }
    if (target.empty()) return kExitFailure;
  } else if (is_bare_name(target)) {
    chosen_target chosen;
    if (!choose_target(target, seconds, opts.quiet || opts.json, signals, &chosen)) {
      if (!signals.requested()) return kExitFailure;
      err_line("zarn: interrupted");
      return kExitInterrupted;
    }
    target = chosen.target;
    receiver = chosen.receiver;
    advertised = chosen.fingerprint;
    found_peer = chosen.peer;
  }
  std::string pin;
  bool plain = true;
  const std::size_t files = operands.size() + (opts.has_text ? 1 : 0);
  const int decided = decide_send_key(trust, target, by_peer || found_peer ? receiver : "", advertised, files, signals,
                                      &pin, &plain);
  if (decided != kExitOk) return decided;
  batch b(target, receiver, pin, plain, opts, signals);
  return b.run(operands);
}

}  // namespace zarn_cli
