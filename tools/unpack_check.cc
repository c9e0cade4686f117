// SPDX-License-Identifier: MIT
#include "unpack_check.h"

#include <random>

#include "text.h"

namespace zarn_cli {
namespace {

// Prefix hashes are polynomials in a random base modulo the prime 2^61 - 1:
// two different paths meet with a chance of about their length in 2^61,
// and an archive cannot be made to meet often without knowing the base.
constexpr uint64_t kPrime = (uint64_t{1} << 61) - 1;

uint64_t mul_mod(uint64_t a, uint64_t b) {
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  uint64_t r = static_cast<uint64_t>(p & kPrime) + static_cast<uint64_t>(p >> 61);
  if (r >= kPrime) r -= kPrime;
  return r;
}

}  // namespace

bool link_target_inside(const std::string &target, std::size_t depth) {
  if (target.empty() || target[0] == '/') return false;
  std::size_t ups = 0;
  bool plain_seen = false;
  std::size_t start = 0;
  while (start <= target.size()) {
    std::size_t end = target.find('/', start);
    if (end == std::string::npos) end = target.size();
    const std::string_view part(target.data() + start, end - start);
    if (part == "..") {
      if (plain_seen) return false;
      ++ups;
    } else if (!part.empty() && part != ".") {
      plain_seen = true;
    }
    start = end + 1;
  }
  return ups <= depth;
}

archive_checker::archive_checker(std::size_t room) : room_(room) {
  std::random_device rd;
  base_ = ((static_cast<uint64_t>(rd()) << 32) ^ rd()) % (kPrime - 256) + 256;
}

// The components of a relative path, "." and empty ones dropped. False when
// the path is absolute or holds "..".
bool archive_checker::split(const std::string &path, split_path *out) const {
  if (path.empty() || path[0] == '/') return false;
  out->joined.clear();
  out->ends.clear();
  out->hashes.clear();
  uint64_t h = 0;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view part(path.data() + start, end - start);
    start = end + 1;
    if (part == "..") return false;
    if (part.empty() || part == ".") continue;
    if (!out->joined.empty()) {
      out->joined += '/';
      h = (mul_mod(h, base_) + '/') % kPrime;
    }
    out->joined += part;
    for (unsigned char c : part) h = (mul_mod(h, base_) + c + 1) % kPrime;
    out->ends.push_back(out->joined.size());
    out->hashes.push_back(h);
  }
  return true;
}

const archive_checker::link *archive_checker::link_at(const split_path &p, std::size_t n) const {
  if (n == 0 || n > p.ends.size()) return nullptr;
  const std::string_view prefix(p.joined.data(), p.ends[n - 1]);
  const auto [from, to] = by_hash_.equal_range(p.hashes[n - 1]);
  for (auto it = from; it != to; ++it)
    if (links_[it->second].path == prefix) return &links_[it->second];
  return nullptr;
}

// A later entry of the same path takes its place when unpacked: the link
// there is the last one given, whose text replaces the earlier one's.
void archive_checker::add_link(const split_path &p, const std::string &target) {
  const auto [from, to] = by_hash_.equal_range(p.hashes.back());
  for (auto it = from; it != to; ++it) {
    if (links_[it->second].path != p.joined) continue;
    links_[it->second].target = target;
    return;
  }
  by_hash_.emplace(p.hashes.back(), links_.size());
  links_.push_back({p.joined, target});
}

std::string archive_checker::check(const entry_facts &e) {
  split_path p;
  if (e.path.empty()) return "an entry has no name";
  if (e.path[0] == '/') return quoted(e.path) + " is an absolute path";
  if (!split(e.path, &p)) return quoted(e.path) + " leaves the folder (\"..\")";
  if (p.joined.size() >= room_) return "'" + visible_fit(e.path, 60) + "' is too long a path";
  const std::size_t parts = p.ends.size();
  // Each prefix is looked up once, by its hash: the cost is the path's
  // length, however many links came before.
  for (std::size_t n = 1; n < parts; ++n)
    if (link_at(p, n)) return quoted(e.path) + " lies under a symbolic link";
  switch (e.type) {
    case entry_facts::kind::hardlink: {
      if (parts == 0) return quoted(e.path) + " has no name";
      split_path t;
      if (!split(e.target, &t) || t.ends.empty()) return "hard link " + quoted(e.path) + " leads out of the folder";
      for (std::size_t n = 1; n < t.ends.size(); ++n)
        if (link_at(t, n)) return "hard link " + quoted(e.path) + " leads through a symbolic link";
      // A hard link to a symbolic link is that link again, here: its text
      // is judged at the hard link's own depth.
      if (const link *l = link_at(t, t.ends.size())) {
        if (!link_target_inside(l->target, parts - 1))
          return "hard link " + quoted(e.path) + " to symbolic link " + quoted(l->path) + " leads out of the folder";
        const std::string target = l->target;
        add_link(p, target);
      }
      break;
    }
    case entry_facts::kind::file:
      if (parts == 0) return quoted(e.path) + " has no name";
      bytes_ = e.size > UINT64_MAX - bytes_ ? UINT64_MAX : bytes_ + e.size;
      break;
    case entry_facts::kind::folder:
      break;
    case entry_facts::kind::symlink:
      if (parts == 0 || !link_target_inside(e.target, parts - 1))
        return "symbolic link " + quoted(e.path) + " leads out of the folder";
      add_link(p, e.target);
      break;
    case entry_facts::kind::device:
      return quoted(e.path) + " is a device file";
    case entry_facts::kind::other:
      return quoted(e.path) + " is not a file, folder or link";
  }
  ++entries_;
  return "";
}

}  // namespace zarn_cli
