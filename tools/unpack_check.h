// SPDX-License-Identifier: MIT
// Judging the entries of an archive before anything of it is unpacked: the
// rules that keep every entry inside the new folder, applied in one pass
// whose cost grows with the archive's size only (whatever its links and
// depths), and the sum of the data it would write.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace zarn_cli {

// What the check needs to know of one entry.
struct entry_facts {
  enum class kind { file, folder, symlink, hardlink, device, other };
  std::string path;    // as the archive names it
  kind type = kind::other;
  std::string target;  // a symbolic link's text, or a hard link's path
  uint64_t size = 0;   // a file's size as declared (its apparent size)
};

class archive_checker {
 public:
  // An entry's path below the folder may take fewer than `room` bytes.
  explicit archive_checker(std::size_t room);

  // The reason `e` makes the archive unsafe, or "" when it is fine. Entries
  // are given in the archive's order; after a refusal the checker is done.
  std::string check(const entry_facts &e);

  uint64_t entries() const { return entries_; }
  // The data the accepted entries would write, by their declared sizes.
  uint64_t bytes() const { return bytes_; }

 private:
  struct link {
    std::string path;    // components joined by '/'
    std::string target;  // the symbolic link's text
  };
  // A path split into its components and joined again, with the hash of
  // each prefix that ends before a component.
  struct split_path {
    std::string joined;
    std::vector<std::size_t> ends;  // joined.substr(0, ends[i]): first i+1 components
    std::vector<uint64_t> hashes;   // the hash of each of those prefixes
  };
  bool split(const std::string &path, split_path *out) const;
  // The link whose path is the first `n` components of `p`, or null.
  const link *link_at(const split_path &p, std::size_t n) const;
  void add_link(const split_path &p, const std::string &target);

  std::size_t room_;
  uint64_t base_;  // of the prefix hash, chosen at random so no archive can aim at it
  std::vector<link> links_;
  std::unordered_multimap<uint64_t, std::size_t> by_hash_;  // prefix hash -> index in links_
  uint64_t entries_ = 0;
  uint64_t bytes_ = 0;
};

// Whether a symbolic link at `depth` (the components of its folder) with the
// text `target` stays inside: a relative target of some ".." that climb no
// higher than the folder, followed by plain components only.
bool link_target_inside(const std::string &target, std::size_t depth);

}  // namespace zarn_cli
