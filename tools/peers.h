// SPDX-License-Identifier: MIT
// Snapshots of the library's peer table.
#pragma once

#include <string>
#include <vector>

namespace zarn_cli {

class known_peers;
class stop_signals;

struct peer {
  std::string name;  // as received: print it through visible()
  std::string ip;
  std::string port;
  // It advertises a receiver. A library that does not tell ("" for the
  // field) counts every peer as one.
  bool receiver = true;
  std::string fingerprint;  // the key it advertises; "" for none
};

// The live peers, sorted by name and then address. Entries that expire while
// the table is read are left out.
std::vector<peer> read_peers();

// The receivers whose device name equals `key` without regard to case, or
// whose address equals it.
std::vector<peer> matching_peers(const std::vector<peer> &peers, const std::string &key);

// Listens up to `seconds` for the receivers that matching_peers() finds for
// `key`, and once one is heard, a moment longer, so that a second one of that
// name (which answers the same probe) is heard too; a stop signal ends it at
// once. Runs discovery in this process meanwhile: call it before the batch
// forks its announcer. False, with the reason printed, when
// discovery cannot start.
bool listen_for(const std::string &key, long seconds, const stop_signals &signals, std::vector<peer> *found);

// The device name of the peer at address `ip`, or "" when none or several
// names are heard from it.
std::string name_of(const std::vector<peer> &peers, const std::string &ip);

// The table of `peers` (a header line and one line per peer, names made
// visible), each line ending in a newline; "(no peers heard)\n" after the
// header when there are none. `all`: every peer, with a column telling
// receivers from bystanders; otherwise the receivers only. `known`, when
// given, adds a column with each peer's key state as key_state_word() says
// it (known, new, changed, none).
std::string peer_table(const std::vector<peer> &peers, bool all = false, const known_peers *known = nullptr);

}  // namespace zarn_cli
