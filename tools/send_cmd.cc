// zarn send: one file after another to one receiver.
#include <string>
#include <vector>

#include "args.h"
#include "commands.h"
#include "console.h"
#include "peers.h"
#include "text.h"
#include "zarn.h"

namespace zarn_cli {
namespace {

constexpr int kStatusPollMs = 20;
constexpr int kDiscoveryPollMs = 100;
// After the first match, discovery goes on this long so that a second peer of
// the same name (which answers the same probe) is noticed too.
constexpr int kMatchGraceMs = 1000;
constexpr long kDefaultPeerSeconds = 3;

// Sends one file and waits for its outcome. True when the receiver
// confirmed it.
bool send_one(const std::string &target, const std::string &file) {
  if (zarn_send_start(target.c_str(), file.c_str()) != 0) {
    err_line("error: '" + visible(file) + "' not sent: " + zarn_last_error());
    return false;
  }
  int status;
  while ((status = zarn_send_status()) == 0) sleep_ms(kStatusPollMs);
  if (status == 1) {
    out_line("sent '" + visible(file) + "' to " + visible(target));
    return true;
  }
  err_line("error: '" + visible(file) + "' not sent: " + zarn_last_error());
  return false;
}

// Finds the one peer called `key` (device name or address) within
// `seconds`; "" with a message on standard error when none or several match.
std::string find_peer(const std::string &key, long seconds) {
  if (zarn_peers_start(0) != 0) {
    err_line(std::string("error: cannot start discovery: ") + zarn_last_error());
    return "";
  }
  std::vector<peer> found;
  int waited = 0, first_match_at = -1;
  while (waited < seconds * 1000) {
    found = matching_peers(read_peers(), key);
    if (!found.empty() && first_match_at < 0) first_match_at = waited;
    if (first_match_at >= 0 && waited - first_match_at >= kMatchGraceMs) break;
    sleep_ms(kDiscoveryPollMs);
    waited += kDiscoveryPollMs;
  }
  found = matching_peers(read_peers(), key);
  zarn_peers_stop();

  if (found.empty()) {
    err_line("error: no peer named '" + visible(key) + "' heard within " + std::to_string(seconds) +
             "s (see 'zarn peers')");
    return "";
  }
  if (found.size() > 1) {
    std::string list;
    for (const peer &p : found) list += "\n  " + visible(p.name) + "  " + p.ip + ":" + p.port;
    err_line("error: several peers match '" + visible(key) + "'; send to an address instead:" + list);
    return "";
  }
  err_line("zarn: peer '" + visible(found[0].name) + "' is " + found[0].ip + ":" + found[0].port);
  return found[0].ip + ":" + found[0].port;
}

}  // namespace

int run_send(std::vector<std::string> args) {
  arg_reader in(std::move(args));
  std::string peer_name, seconds_text;
  bool by_peer = false, has_seconds = false;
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
    } else {
      return usage_error("send", "unknown option '" + visible(in.take()) + "'");
    }
  }
  long seconds = kDefaultPeerSeconds;
  if (has_seconds && !by_peer) return usage_error("send", "option '--seconds' goes with '--peer'");
  if (has_seconds && !parse_number(seconds_text, 1, 3600, &seconds))
    return usage_error("send", "'--seconds' takes a whole number of seconds from 1 to 3600");
  if (by_peer && peer_name.empty()) return usage_error("send", "option '--peer' needs a NAME");

  std::string target;
  if (!by_peer) {
    if (operands.empty()) return usage_error("send", "missing TARGET and FILE");
    target = operands.front();
    operands.erase(operands.begin());
    if (target.empty()) return usage_error("send", "empty TARGET");
  }
  if (operands.empty()) return usage_error("send", "missing FILE");

  if (by_peer) {
    target = find_peer(peer_name, seconds);
    if (target.empty()) return kExitFailure;
  }

  std::size_t confirmed = 0;
  for (const std::string &file : operands)
    if (send_one(target, file)) ++confirmed;
  if (operands.size() > 1)
    err_line("zarn: " + std::to_string(confirmed) + " of " + std::to_string(operands.size()) +
             " files confirmed");
  return confirmed == operands.size() ? kExitOk : kExitFailure;
}

}  // namespace zarn_cli
