// SPDX-License-Identifier: MIT
// What `zarn recv` takes: offers above a size limit, or that would leave
// less free space than a margin, are refused when they are first seen; an
// archive is unpacked only when its entries fit with the same margin.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zarn_cli {

// A size as "1234", "64K", "10M", "1.5G", "2T" (powers of 1024; "KiB",
// "MiB", ... too), or "10MB", "1GB" (powers of 1000); units in any case, a
// space before them allowed. False when it is none or does not fit 64 bits.
bool parse_size(std::string_view text, uint64_t *out);

struct disk_space {
  bool known = false;
  uint64_t free = 0;   // available to this process
  uint64_t total = 0;  // the file system's size
};
disk_space space_of(const std::string &dir);

class space_policy {
 public:
  // "--max-size SIZE": false when SIZE is no size.
  bool set_max_size(std::string_view text);
  // "--keep-free SIZE" or "--keep-free N%": false when it is neither.
  bool set_keep_free(std::string_view text);

  // What to keep free on a file system of `space`: as given, or by default
  // 1 GiB or 5 % of the file system, whichever is less.
  uint64_t keep_free(const disk_space &space) const;

  // The reason to refuse an offer of `size` bytes into `dir` while the
  // transfers and unpackings already accepted are still to write
  // `outstanding` bytes there, or "" to take it.
  std::string refusal(const std::string &dir, uint64_t size, uint64_t outstanding) const;
  // The same for an archive that unpacks to `size` bytes: "archive unpacks
  // to N bytes, M free (K bytes to be kept free)".
  std::string archive_refusal(const std::string &dir, uint64_t size, uint64_t outstanding) const;

 private:
  bool has_max_ = false;
  uint64_t max_size_ = 0;
  enum class keep { by_default, bytes, percent } keep_ = keep::by_default;
  uint64_t keep_value_ = 0;
};

// "1.1 GB (1073741824 bytes)"
std::string size_words(uint64_t bytes);

}  // namespace zarn_cli
