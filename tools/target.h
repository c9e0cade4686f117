// SPDX-License-Identifier: MIT
// What `zarn send` is given as TARGET: its form checked before anything is
// sent, and a bare name that no resolver knows looked up among the peers.
#pragma once

#include <cstddef>
#include <string>

namespace zarn_cli {

class stop_signals;

// Why `target` is no HOST or HOST:PORT (a host name or IPv4 address, a port
// from 1 to 65535), or "" when it is one.
std::string target_problem(const std::string &target);

// A target without a port that is not an IPv4 address: a host name, or the
// device name of a peer.
bool is_bare_name(const std::string &target);

struct chosen_target {
  std::string target;    // what the library is given: the name, or the peer's ADDRESS:PORT
  std::string receiver;  // how the receiver is named to the user
  bool peer = false;     // a peer found by its device name
  std::string fingerprint;  // the key that peer advertises ("" for none)
};

// A send's reason that says the receiver was not reached: no connection,
// or a name that did not resolve.
bool is_unreachable(const std::string &reason);
// "error: receiver not reachable: N files not sent"
std::string not_reachable_line(std::size_t files);

// Resolves the bare name `name` (in a process of its own, which can be
// given up on) while discovery listens for a receiver of that device name:
// a name the resolver knows is a host, one it does not know is sent to the
// peer of that name. False with a message on standard error when it is
// neither, or when a stop signal came (nothing said then). A look-up that
// takes a while is said to be under way, unless `quiet`. Runs discovery in
// this process: call it before the batch forks its announcer.
bool choose_target(const std::string &name, long seconds, bool quiet, const stop_signals &signals,
                   chosen_target *out);

// Finds the one receiver called `key` (device name, without regard to case,
// or address) within `seconds` (--peer): its ADDRESS:PORT, or "" with a
// message when none or several match, and "" at once when a stop signal
// comes. `*name` is the device name found, `*fingerprint` the key it
// advertises. Runs discovery in this process, as choose_target() does.
std::string find_peer(const std::string &key, long seconds, const stop_signals &signals, std::string *name,
                      std::string *fingerprint);

}  // namespace zarn_cli
