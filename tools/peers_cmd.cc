// SPDX-License-Identifier: MIT
// zarn peers: the table of peers heard through discovery.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "args.h"
#include "commands.h"
#include "console.h"
#include "json.h"
#include "peers.h"
#include "text.h"
#include "trust.h"
#include "zarn.h"

namespace zarn_cli {
namespace {

// Runs discovery for a limited time or until a stop signal and reports the peers heard, either
// once at the end or continuously, as a table or as JSON events. The command parses its options,
// loads the known keys, sets up the signals and starts discovery, then hands over to one of the
// reporting loops. Those loops share the same pattern: take a snapshot, compare it with what was
// last shown, and sleep in short slices so that a signal or the deadline is noticed quickly.
// Discovery is stopped once, after whichever path ran.
constexpr int kRedrawMs = 500;
constexpr int kPollMs = 100;
constexpr long kDefaultSeconds = 3;

using clock_type = std::chrono::steady_clock;

// A deadline of time_point::max() is never reached, which is how the loops below express "until
// stopped".
bool expired(clock_type::time_point deadline) { return clock_type::now() >= deadline; }

// The port is text in a snapshot but a number in the event; text that does not start with a number
// becomes 0.
json_event peer_event(const char *event, const peer &p) {
  json_event e(event);
  e.field("name", p.name)
      .field("address", p.ip)
      .field("port", static_cast<int>(std::strtol(p.port.c_str(), nullptr, 10)))
      .field("receiver", p.receiver)
      .field("fingerprint", p.fingerprint);
  return e;
}

// Applies the same filter as peer_table(), so the JSON output and the table agree on which peers
// count.
std::vector<peer> listed(bool all) {
  std::vector<peer> out;
  for (const peer &p : read_peers())
    if (all || p.receiver) out.push_back(p);
  return out;
}

// --json: a "peer" event for each peer heard (again when its port or role
// changes), a "gone" event when it is no longer heard, and a summary.
int json_watch(const stop_signals &signals, long seconds, bool all, bool watching) {
  const auto deadline = seconds > 0 ? clock_type::now() + std::chrono::seconds(seconds) : clock_type::time_point::max();
  if (!watching) {
    while (!signals.requested() && !expired(deadline)) signals.wait(-1, kPollMs);
    // A single snapshot after the wait: a peer that was heard but expired before the end is not
    // reported.
    const std::vector<peer> peers = listed(all);
    for (const peer &p : peers) peer_event("peer", p).print();
    json_event("summary").field("peers", peers.size()).print();
    return kExitOk;
  }
  std::map<std::string, peer> shown;  // by address and name
  while (!signals.requested() && !expired(deadline)) {
    std::map<std::string, peer> now;
    // The key holds address and name, so a device that changes its name at the same address is
    // told as one peer gone and another heard.
    for (const peer &p : listed(all)) now[p.ip + " " + p.name] = p;
    // Without `all`, a peer that stops receiving drops out of listed() and is told as gone here,
    // although it may still be heard.
    for (const auto &[key, p] : shown)
      if (now.find(key) == now.end()) peer_event("gone", p).print();
    for (const auto &[key, p] : now) {
      const auto it = shown.find(key);
      if (it == shown.end() || it->second.port != p.port || it->second.receiver != p.receiver)
        peer_event("peer", p).print();
    }
    // Moved only after both comparisons, which need the old and the new state side by side. The
    // summary then counts the peers of the last snapshot, not all those ever heard.
    shown = std::move(now);
    // Waits 500 ms in slices of 100, checking the signal and the deadline before each one.
    for (int waited = 0; waited < kRedrawMs && !signals.requested() && !expired(deadline); waited += kPollMs)
      signals.wait(-1, kPollMs);
  }
  json_event("summary").field("peers", shown.size()).print();
  return kExitOk;
}

// Redraws about twice a second. A terminal gets the full table each time, because the count of
// peers in its heading may change while the rows do not.
int watch(const stop_signals &signals, long seconds, bool all, known_peers_file *known) {
  const bool tty = isatty(STDOUT_FILENO);
  const auto deadline = seconds > 0 ? clock_type::now() + std::chrono::seconds(seconds) : clock_type::time_point::max();
  std::string shown;
  bool first = true;
  while (!signals.requested() && !expired(deadline)) {
    const std::string table = peer_table(read_peers(), all, &known->current());
    for (const std::string &p : known->take_problems()) err_line("zarn: warning: " + visible_message(p));
    if (tty) {
      // Home, clear, then the table: the screen shows the current table only.
      out_text("\x1b[H\x1b[2Jzarn peers: " + std::to_string(zarn_peer_count()) + " heard (Ctrl-C stops)\n\n" + table);
    } else if (table != shown) {
      // Into a pipe or file, a new table is written only when it changed.
      out_text((first ? "" : "\n") + table);
    }
    // Kept for the pipe case, where an unchanged table is not repeated; `first` leaves out the
    // blank line before the first one.
    shown = table;
    first = false;
    for (int waited = 0; waited < kRedrawMs && !signals.requested() && !expired(deadline); waited += kPollMs)
      signals.wait(-1, kPollMs);
  }
  return kExitOk;
}

}  // namespace

// Options are parsed in full before anything starts, so the usage and identity errors can return
// without stopping discovery.
int run_peers(std::vector<std::string> args) {
  arg_reader in(std::move(args));
  bool watching = false, has_seconds = false, all = false, json = false;
  std::string seconds_text, identity;
  while (!in.done() && in.problem().empty()) {
    if (!in.at_option()) {
      if (!in.done()) in.unexpected();
    } else if (in.flag("--watch", "-w")) {
      watching = true;
    } else if (in.flag("--all", "-a")) {
      all = true;
    } else if (in.flag("--json")) {
      json = true;
    } else if (in.value("--seconds", "a number", &seconds_text)) {
      has_seconds = true;
    } else if (!in.identity(&identity)) {
      in.unknown();
    }
  }
  if (!in.problem().empty()) return usage_error("peers", in.problem());
  // 0 means no time limit when watching; a one-time listing needs an end, so it gets the default.
  // An explicit --seconds replaces either.
  long seconds = watching ? 0 : kDefaultSeconds;
  if (has_seconds) {
    if (const std::string why = seconds_problem(seconds_text, 86400, &seconds); !why.empty())
      return usage_error("peers", why);
  }

  std::string error;
  const std::string folder = identity_folder(identity, &error);
  if (folder.empty()) {
    err_line("error: " + error);
    return kExitFailure;
  }
  known_peers_file known(known_peers_path(folder));

  const stop_signals signals;  // before the library starts its thread
  if (zarn_peers_start(0) != 0) {
    err_line(std::string("error: cannot start discovery: ") + zarn_last_error());
    return kExitFailure;
  }
  int rc = kExitOk;
  if (json) {
    rc = json_watch(signals, seconds, all, watching);
  } else if (watching) {
    rc = watch(signals, seconds, all, &known);
  } else {
    // Peers are collected by the library in the meantime; this loop only passes the time until the
    // single table is read.
    const auto deadline = clock_type::now() + std::chrono::seconds(seconds);
    while (!signals.requested() && !expired(deadline)) signals.wait(-1, kPollMs);
    const std::string table = peer_table(read_peers(), all, &known.current());
    for (const std::string &p : known.take_problems()) err_line("zarn: warning: " + visible_message(p));
    out_text(table);
  }
  zarn_peers_stop();
  return rc;
}

}  // namespace zarn_cli
