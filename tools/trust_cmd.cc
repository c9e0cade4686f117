// SPDX-License-Identifier: MIT
// zarn id, zarn trust, zarn forget: this machine's key, and the keys it
// knows of others.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "args.h"
#include "commands.h"
#include "console.h"
#include "peers.h"
#include "secure.h"
#include "text.h"
#include "trust.h"
#include "zarn.h"

namespace zarn_cli {
namespace {

constexpr int kDiscoveryPollMs = 100;
constexpr int kMatchGraceMs = 1000;  // a second peer of the same name is noticed too
constexpr long kDefaultSeconds = 3;

// The one receiver called `key` (device name in any case, or address) heard
// within `seconds`; false with a message when none or several are.
bool find_receiver(const std::string &key, long seconds, const stop_signals &signals, peer *found_peer) {
  if (zarn_peers_start(0) != 0) {
    err_line(std::string("error: cannot start discovery: ") + zarn_last_error());
    return false;
  }
  std::vector<peer> found;
  int first_match_at = -1;
  for (int waited = 0; waited < seconds * 1000 && !signals.requested(); waited += kDiscoveryPollMs) {
    found = matching_peers(read_peers(), key);
    if (!found.empty() && first_match_at < 0) first_match_at = waited;
    if (first_match_at >= 0 && waited - first_match_at >= kMatchGraceMs) break;
    signals.wait(-1, kDiscoveryPollMs);
  }
  found = matching_peers(read_peers(), key);
  zarn_peers_stop();
  if (signals.requested()) return false;
  if (found.empty()) {
    err_line("error: no receiver named '" + visible(key) + "' heard within " + std::to_string(seconds) +
             "s; give its fingerprint: 'zarn trust NAME SHA256:...'");
    return false;
  }
  if (found.size() > 1) {
    std::string list;
    for (const peer &p : found)
      list += "\n  " + visible(p.name) + "  " + p.ip + "  " + (p.fingerprint.empty() ? "(no key)" : p.fingerprint);
    err_line("error: several receivers answer to '" + visible(key) + "'; nothing was trusted:" + list);
    return false;
  }
  *found_peer = found[0];
  return true;
}

// The identity folder, made (mode 0700) when missing, as the library makes it.
bool make_folder(const std::string &folder) {
  for (std::size_t at = folder.find('/', 1);; at = folder.find('/', at + 1)) {
    const std::string part = at == std::string::npos ? folder : folder.substr(0, at);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      err_line("error: cannot create '" + visible(part) + "': " + std::strerror(errno));
      return false;
    }
    if (at == std::string::npos) return true;
  }
}

bool load_list(const std::string &path, known_peers *list) {
  std::string error;
  if (!list->load(path, &error)) {
    err_line("error: " + visible_message(error));
    return false;
  }
  for (const std::string &p : list->problems()) err_line("zarn: warning: " + visible_message(p));
  return true;
}

}  // namespace

int run_id(std::vector<std::string> args) {
  arg_reader in(std::move(args));
  std::string identity;
  while (!in.done()) {
    if (!in.at_option()) {
      if (!in.done()) return usage_error("id", "unexpected argument '" + visible(in.take()) + "'");
      continue;
    }
    bool missing = false;
    if (in.value("--identity", &identity, &missing)) {
      if (missing || identity.empty()) return usage_error("id", "option '--identity' needs a folder");
    } else {
      return usage_error("id", "unknown option '" + visible(in.take()) + "'");
    }
  }
  const std::string folder = open_identity(identity);
  if (folder.empty()) return kExitFailure;
  known_peers list;
  if (!load_list(known_peers_path(folder), &list)) return kExitFailure;
  out_line("name         " + visible(device_name()));
  out_line(std::string("fingerprint  ") + zarn_identity_fingerprint());
  out_line("key          " + visible(folder + "/key.pem"));
  const std::vector<known_peer> peers = list.peers();
  out_line("known peers  " + visible(known_peers_path(folder)) + " (" + std::to_string(peers.size()) +
           (peers.size() == 1 ? " machine)" : " machines)"));
  std::size_t width = 0;
  for (const known_peer &p : peers) width = std::max(width, columns(visible(p.name)));
  for (const known_peer &p : peers)
    out_line("  " + pad(visible(p.name), width) + "  " + p.fingerprint + "  " + code_with(p.fingerprint) +
             (p.first_seen.empty() ? "" : "  since " + p.first_seen));
  return kExitOk;
}

int run_trust(std::vector<std::string> args) {
  arg_reader in(std::move(args));
  std::string identity, seconds_text;
  bool yes = false, has_seconds = false;
  std::vector<std::string> operands;
  while (!in.done()) {
    if (!in.at_option()) {
      if (!in.done()) operands.push_back(in.take());
      continue;
    }
    bool missing = false;
    if (in.value("--identity", &identity, &missing)) {
      if (missing || identity.empty()) return usage_error("trust", "option '--identity' needs a folder");
    } else if (in.value("--seconds", &seconds_text, &missing)) {
      if (missing) return usage_error("trust", "option '--seconds' needs a number");
      has_seconds = true;
    } else if (in.flag("--yes") || in.flag("-y")) {
      yes = true;
    } else {
      return usage_error("trust", "unknown option '" + visible(in.take()) + "'");
    }
  }
  if (operands.empty() || operands[0].empty()) return usage_error("trust", "missing NAME");
  if (operands.size() > 2) return usage_error("trust", "unexpected argument '" + visible(operands[2]) + "'");
  if (operands[0].size() > kMaxPeerName) return usage_error("trust", "NAME is longer than 255 bytes");
  long seconds = kDefaultSeconds;
  if (has_seconds && operands.size() == 2) return usage_error("trust", "option '--seconds' goes without FINGERPRINT");
  if (has_seconds && !parse_number(seconds_text, 1, 3600, &seconds))
    return usage_error("trust", "'--seconds' takes a whole number of seconds from 1 to 3600");
  if (operands.size() == 2 && !is_fingerprint(operands[1]))
    return usage_error("trust", "'" + visible(operands[1]) + "' is no fingerprint (SHA256: and 43 characters)");

  const stop_signals signals;  // before the library starts a thread
  // This machine's key only shows the verification code: a key that is not
  // made yet is not made here, so that root trusting a key for a service
  // leaves no key of root's in the service's folder.
  std::string folder, error;
  if (operands.size() == 2) {
    folder = identity_folder(identity, &error);
    if (folder.empty()) {
      err_line("error: " + error);
      return kExitFailure;
    }
    struct stat key {};
    if (stat((folder + "/key.pem").c_str(), &key) == 0) folder = open_identity(identity);
  } else {
    folder = open_identity(identity);
  }
  if (folder.empty()) return kExitFailure;
  std::string name = operands[0], fingerprint, where;
  if (operands.size() == 2) {
    fingerprint = operands[1];
  } else {
    // The key the receiver of that name advertises, confirmed by a person
    // who compared it (or by --yes).
    peer found;
    if (!find_receiver(name, seconds, signals, &found)) {
      if (!signals.requested()) return kExitFailure;
      err_line("zarn: interrupted");
      return kExitInterrupted;
    }
    if (found.fingerprint.empty()) {
      err_line("error: " + visible(found.name) + " (" + found.ip + ") advertises no key: nothing to trust");
      return kExitFailure;
    }
    name = found.name;
    fingerprint = found.fingerprint;
    where = " (" + found.ip + ")";
  }
  const std::string shown = visible(name);
  const std::string code = code_with(fingerprint);
  const std::string code_text = code.empty() ? "" : " (verification code " + code + ")";
  known_peers list;
  if (!load_list(known_peers_path(folder), &list)) return kExitFailure;
  const known_peer *before = list.by_name(name);
  if (before && before->fingerprint == fingerprint) {
    out_line("zarn: " + shown + "'s key is known already: " + fingerprint);
    return kExitOk;
  }
  if (operands.size() == 1 && !yes) {
    err_line("zarn: " + shown + where + " presents the key " + fingerprint);
    err_line("  verification code " + code + " ('zarn id' on " + shown + " shows its key)");
    if (before) err_line("  it replaces the key known" + (before->first_seen.empty() ? "" : " since " + before->first_seen) +
                         ": " + before->fingerprint);
    if (!isatty(STDIN_FILENO)) {
      err_line("error: standard input is not a terminal: give '--yes' to trust it, or its FINGERPRINT");
      return kExitFailure;
    }
    const reply r = ask_yes_no("trust this key? [y/N] ", signals);
    if (r == reply::interrupted) {
      err_line("zarn: interrupted");
      return kExitInterrupted;
    }
    if (r == reply::no) {
      err_line("error: nothing was trusted");
      return kExitFailure;
    }
  }
  std::string replaced;
  if (!make_folder(folder)) return kExitFailure;
  const bool ok = update_known_peers(known_peers_path(folder), [&](known_peers &l) {
    if (const known_peer *old = l.by_name(name)) replaced = old->fingerprint;
    l.put({name, fingerprint, utc_time_text(std::time(nullptr))});
    return true;
  }, &error);
  if (!ok) {
    err_line("error: " + visible_message(error));
    return kExitFailure;
  }
  out_line("zarn: trusting " + shown + "'s key " + fingerprint + code_text +
           (replaced.empty() || replaced == fingerprint ? "" : "; it replaces " + replaced));
  return kExitOk;
}

int run_forget(std::vector<std::string> args) {
  arg_reader in(std::move(args));
  std::string identity;
  std::vector<std::string> operands;
  while (!in.done()) {
    if (!in.at_option()) {
      if (!in.done()) operands.push_back(in.take());
      continue;
    }
    bool missing = false;
    if (in.value("--identity", &identity, &missing)) {
      if (missing || identity.empty()) return usage_error("forget", "option '--identity' needs a folder");
    } else {
      return usage_error("forget", "unknown option '" + visible(in.take()) + "'");
    }
  }
  if (operands.empty() || operands[0].empty()) return usage_error("forget", "missing NAME");
  if (operands.size() > 1) return usage_error("forget", "unexpected argument '" + visible(operands[1]) + "'");
  std::string error;
  const std::string folder = identity_folder(identity, &error);
  if (folder.empty()) {
    err_line("error: " + error);
    return kExitFailure;
  }
  std::string forgotten;
  struct stat st {};
  const bool no_folder = stat(folder.c_str(), &st) != 0 && errno == ENOENT;
  if (!no_folder && !update_known_peers(known_peers_path(folder), [&](known_peers &l) {
        const known_peer *p = l.by_name(operands[0]);
        if (!p) return false;
        forgotten = p->fingerprint;
        return l.remove(operands[0]);
      }, &error)) {
    err_line("error: " + visible_message(error));
    return kExitFailure;
  }
  if (forgotten.empty()) {
    err_line("error: no known peer is called '" + visible(operands[0]) + "'");
    return kExitFailure;
  }
  out_line("zarn: forgot " + visible(operands[0]) + "'s key " + forgotten);
  return kExitOk;
}

}  // namespace zarn_cli
