#include "peers.h"

#include <algorithm>
#include <tuple>

#include "text.h"
#include "zarn.h"

namespace zarn_cli {

std::vector<peer> read_peers() {
  std::vector<peer> peers;
  const int count = zarn_peer_count();
  for (int i = 0; i < count; ++i) {
    peer p;
    // Each field call rewrites the library's buffer: copy before the next.
    p.ip = zarn_peer_field(i, "ip");
    p.name = zarn_peer_field(i, "name");
    p.port = zarn_peer_field(i, "port");
    // Indices shift when an entry expires between these calls: then the
    // fields may belong to two peers, or read empty. Such a read is dropped;
    // the next snapshot sees the table settled.
    if (p.ip.empty() || p.port.empty() || p.ip != zarn_peer_field(i, "ip")) continue;
    peers.push_back(std::move(p));
  }
  std::sort(peers.begin(), peers.end(), [](const peer &a, const peer &b) {
    return std::tie(a.name, a.ip) < std::tie(b.name, b.ip);
  });
  peers.erase(std::unique(peers.begin(), peers.end(),
                          [](const peer &a, const peer &b) { return a.ip == b.ip && a.name == b.name; }),
              peers.end());
  return peers;
}

std::vector<peer> matching_peers(const std::vector<peer> &peers, const std::string &key) {
  std::vector<peer> found;
  for (const peer &p : peers)
    if (p.name == key || p.ip == key) found.push_back(p);
  return found;
}

std::string peer_table(const std::vector<peer> &peers) {
  std::vector<std::string> names;
  std::size_t name_width = 4, ip_width = 7;
  for (const peer &p : peers) {
    names.push_back(visible(p.name));
    name_width = std::max(name_width, columns(names.back()));
    ip_width = std::max(ip_width, p.ip.size());
  }
  std::string out = pad("NAME", name_width) + "  " + pad("ADDRESS", ip_width) + "  PORT\n";
  for (std::size_t i = 0; i < peers.size(); ++i)
    out += pad(names[i], name_width) + "  " + pad(peers[i].ip, ip_width) + "  " + peers[i].port + "\n";
  if (peers.empty()) out += "(no peers heard)\n";
  return out;
}

}  // namespace zarn_cli
