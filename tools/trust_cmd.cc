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

constexpr long kDefaultSeconds = 3;

// The one receiver called `key` (device name in any case, or address) heard
// within `seconds`, alone in `*heard`; false with a message when none
// or several are.
bool find_receiver(const std::string &key, long seconds, const stop_signals &signals, std::vector<peer> *heard) {
  std::vector<peer> &found = *heard;
  if (!listen_for(key, seconds, signals, &found) || signals.requested()) return false;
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

// What the command line asks of `zarn trust`.
struct trust_request {
  std::string identity;
  bool yes = false;
  bool has_seconds = false;
  std::string seconds_text;
  long seconds = kDefaultSeconds;
  std::vector<std::string> operands;  // NAME [FINGERPRINT]
};

// The command line read and checked: the usage message of its first fault,
// or "".
std::string read_trust_request(std::vector<std::string> args, trust_request *r) {
  arg_reader in(std::move(args));
  while (!in.done() && in.problem().empty()) {
    if (!in.at_option()) {
      if (!in.done()) r->operands.push_back(in.take());
    } else if (in.identity(&r->identity)) {
    } else if (in.value("--seconds", "a number", &r->seconds_text)) {
      r->has_seconds = true;
    } else if (in.flag("--yes", "-y")) {
      r->yes = true;
    } else {
      in.unknown();
    }
  }
  if (!in.problem().empty()) return in.problem();
  const std::vector<std::string> &ops = r->operands;
  if (ops.empty() || ops[0].empty()) return "missing NAME";
  if (ops.size() > 2) return "unexpected argument '" + visible(ops[2]) + "'";
  if (ops[0].size() > kMaxPeerName) return "NAME is longer than 255 bytes";
  if (r->has_seconds && ops.size() == 2) return "option '--seconds' goes without FINGERPRINT";
  if (r->has_seconds) {
    if (const std::string why = seconds_problem(r->seconds_text, 3600, &r->seconds); !why.empty()) return why;
  }
  if (ops.size() == 2 && !is_fingerprint(ops[1]))
    return "'" + visible(ops[1]) + "' is no fingerprint (SHA256: and 43 characters)";
  return "";
}

// The folder of this machine's key, "" once the reason is printed. The key
// only shows the verification code: a key that is not made yet is not made
// for a FINGERPRINT given, so that root trusting a key for a service leaves
// no key of root's in the service's folder.
std::string trust_folder(const trust_request &r) {
  if (r.operands.size() != 2) return open_identity(r.identity);
  std::string error;
  const std::string folder = identity_folder(r.identity, &error);
  if (folder.empty()) {
    err_line("error: " + error);
    return "";
  }
  struct stat key {};
  if (stat((folder + "/key.pem").c_str(), &key) == 0) return open_identity(r.identity);
  return folder;
}

// The key to trust, given or heard from the receiver of that name: kExitOk
// with `*name`, `*fingerprint` and `*where` (" (ADDRESS)" for one heard)
// set, or the status to end with once the reason is printed.
int key_to_trust(const trust_request &r, const stop_signals &signals, std::string *name, std::string *fingerprint,
                 std::string *where) {
  *name = r.operands[0];
  if (r.operands.size() == 2) {
    *fingerprint = r.operands[1];
    return kExitOk;
  }
  std::vector<peer> heard;
  if (!find_receiver(*name, r.seconds, signals, &heard)) return signals.requested() ? interrupted() : kExitFailure;
  const peer &found = heard.front();
  if (found.fingerprint.empty()) {
    err_line("error: " + visible(found.name) + " (" + found.ip + ") advertises no key: nothing to trust");
    return kExitFailure;
  }
  *name = found.name;
  *fingerprint = found.fingerprint;
  *where = " (" + found.ip + ")";
  return kExitOk;
}

// A key heard from the network, shown with its verification code and
// confirmed by a person who compared it: kExitOk once confirmed, or the
// status to end with.
int confirm_key(const std::string &name, const std::string &where, const std::string &fingerprint,
                const known_peer *before, const stop_signals &signals) {
  const std::string shown = visible(name);
  err_line("zarn: " + shown + where + " presents the key " + fingerprint);
  err_line("  verification code " + code_with(fingerprint) + " ('zarn id' on " + shown + " shows its key)");
  if (before)
    err_line("  it replaces the key known" + (before->first_seen.empty() ? "" : " since " + before->first_seen) +
             ": " + before->fingerprint);
  if (!isatty(STDIN_FILENO)) {
    err_line("error: standard input is not a terminal: give '--yes' to trust it, or its FINGERPRINT");
    return kExitFailure;
  }
  return confirm("trust this key? [y/N] ", "error: nothing was trusted", signals);
}

// `fingerprint` kept as the key of `name` in the known peers of `folder`.
int keep_key(const std::string &folder, const std::string &name, const std::string &fingerprint) {
  std::string replaced, error;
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
  const std::string code = code_with(fingerprint);
  out_line("zarn: trusting " + visible(name) + "'s key " + fingerprint +
           (code.empty() ? "" : " (verification code " + code + ")") +
           (replaced.empty() || replaced == fingerprint ? "" : "; it replaces " + replaced));
  return kExitOk;
}

}  // namespace

int run_id(std::vector<std::string> args) {
  arg_reader in(std::move(args));
  std::string identity;
  while (!in.done() && in.problem().empty()) {
    if (!in.at_option()) {
      if (!in.done()) in.unexpected();
    } else if (!in.identity(&identity)) {
      in.unknown();
    }
  }
  if (!in.problem().empty()) return usage_error("id", in.problem());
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
  trust_request r;
  if (const std::string why = read_trust_request(std::move(args), &r); !why.empty())
    return usage_error("trust", why);
  const stop_signals signals;  // before the library starts a thread
  const std::string folder = trust_folder(r);
  if (folder.empty()) return kExitFailure;
  std::string name, fingerprint, where;
  if (const int status = key_to_trust(r, signals, &name, &fingerprint, &where); status != kExitOk) return status;
  known_peers list;
  if (!load_list(known_peers_path(folder), &list)) return kExitFailure;
  const known_peer *before = list.by_name(name);
  if (before && before->fingerprint == fingerprint) {
    out_line("zarn: " + visible(name) + "'s key is known already: " + fingerprint);
    return kExitOk;
  }
  if (r.operands.size() == 1 && !r.yes) {
    if (const int status = confirm_key(name, where, fingerprint, before, signals); status != kExitOk) return status;
  }
  return keep_key(folder, name, fingerprint);
}

int run_forget(std::vector<std::string> args) {
  arg_reader in(std::move(args));
  std::string identity;
  std::vector<std::string> operands;
  while (!in.done() && in.problem().empty()) {
    if (!in.at_option()) {
      if (!in.done()) operands.push_back(in.take());
    } else if (!in.identity(&identity)) {
      in.unknown();
    }
  }
  if (!in.problem().empty()) return usage_error("forget", in.problem());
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
