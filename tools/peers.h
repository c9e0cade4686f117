// Snapshots of the library's peer table.
#pragma once

#include <string>
#include <vector>

namespace zarn_cli {

struct peer {
  std::string name;  // as received: print it through visible()
  std::string ip;
  std::string port;
};

// The live peers, sorted by name and then address. Entries that expire while
// the table is read are left out.
std::vector<peer> read_peers();

// The peers whose name or address equals `key`.
std::vector<peer> matching_peers(const std::vector<peer> &peers, const std::string &key);

// The table of `peers` (a header line and one line per peer, names made
// visible), each line ending in a newline; "(no peers heard)\n" after the
// header when there are none.
std::string peer_table(const std::vector<peer> &peers);

}  // namespace zarn_cli
