// SPDX-License-Identifier: MIT
#include "recv_policy.h"

#include <sys/statvfs.h>

#include <cmath>
#include <cstring>

#include "text.h"

namespace zarn_cli {
namespace {

constexpr uint64_t kDefaultKeepFree = uint64_t{1} << 30;
constexpr uint64_t kDefaultKeepPercent = 5;

struct unit {
  const char *name;
  uint64_t factor;
};

constexpr uint64_t kKi = 1024;
constexpr unit kUnits[] = {
    {"", 1},          {"B", 1},
    {"K", kKi},       {"KiB", kKi},       {"KB", 1000},
    {"M", kKi * kKi}, {"MiB", kKi * kKi}, {"MB", 1000 * 1000},
    {"G", kKi * kKi * kKi}, {"GiB", kKi * kKi * kKi}, {"GB", 1000 * 1000 * 1000},
    {"T", kKi * kKi * kKi * kKi}, {"TiB", kKi * kKi * kKi * kKi}, {"TB", uint64_t{1000} * 1000 * 1000 * 1000},
};

// Units are read in any case: "k", "KiB", "mb".
bool same_unit(std::string_view a, const char *b) {
  // Equal lengths first, so that the loop can index `b` by the length of `a`.
  if (a.size() != std::strlen(b)) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = a[i] >= 'a' && a[i] <= 'z' ? static_cast<char>(a[i] - 32) : a[i];
    const char y = b[i] >= 'a' && b[i] <= 'z' ? static_cast<char>(b[i] - 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

}  // namespace

bool parse_size(std::string_view text, uint64_t *out) {
  std::size_t i = 0;
  uint64_t whole = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    // Past this check, ten times the number plus a digit of at most 9 still fits 64 bits.
    if (whole > (UINT64_MAX - 9) / 10) return false;
    whole = whole * 10 + static_cast<uint64_t>(text[i++] - '0');
  }
  // A digit must come first: "", "G" and ".5G" are no sizes.
  if (i == 0) return false;
  std::string_view fraction;
  if (i < text.size() && text[i] == '.') {
    const std::size_t from = ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    fraction = text.substr(from, i - from);
    // A point needs digits after it, so "1.G" is refused.
    if (fraction.empty()) return false;
  }
  std::string_view name = text.substr(i);
  if (!name.empty() && name[0] == ' ') name.remove_prefix(1);
  for (const unit &u : kUnits) {
    if (!same_unit(name, u.name)) continue;
    // Dividing the maximum tells whether the product would wrap without computing it.
    if (whole > UINT64_MAX / u.factor) return false;
    uint64_t value = whole * u.factor;
    if (!fraction.empty()) {
      if (u.factor == 1) return false;  // no fractions of a byte
      double f = 0, scale = 1;
      // Each digit weighs a tenth of the one before. For "1.5G", f is 0.5 and the extra is
      // 536870912, which on top of 1073741824 gives 1610612736 bytes.
      for (char c : fraction) f += (c - '0') * (scale /= 10);
      const double extra = std::floor(f * static_cast<double>(u.factor));
      // Compared as doubles before the cast, since converting a double that is out of range to an
      // integer is undefined, and the sum below must not wrap.
      if (extra >= static_cast<double>(UINT64_MAX - value)) return false;
      value += static_cast<uint64_t>(extra);
    }
    *out = value;
    return true;
  }
  return false;
}

disk_space space_of(const std::string &dir) {
  disk_space s;
  struct statvfs v {};
  // A file system that reports no size (a tmpfs without a limit) says
  // nothing about its room either.
  if (statvfs(dir.empty() ? "." : dir.c_str(), &v) != 0 || v.f_blocks == 0) return s;
  s.known = true;
  // f_bavail leaves out the blocks reserved for privileged users, and both counts are in units of
  // f_frsize, not f_bsize.
  s.free = static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
  s.total = static_cast<uint64_t>(v.f_blocks) * v.f_frsize;
  return s;
}

bool space_policy::set_max_size(std::string_view text) {
  // Whether a limit exists is kept apart from its value, so "0" is a real limit that refuses every
  // offer with any bytes.
  has_max_ = parse_size(text, &max_size_);
  return has_max_;
}

bool space_policy::set_keep_free(std::string_view text) {
  if (!text.empty() && text.back() == '%') {
    text.remove_suffix(1);
    uint64_t pct = 0;
    std::size_t i = 0;
    // The bound on pct ends the loop soon after 100, so a long row of digits cannot overflow.
    // "12345%" stops at 1234 with a digit unread, and the check below refuses it.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && pct <= 100; ++i) pct = pct * 10 + (text[i] - '0');
    if (i == 0 || i != text.size() || pct > 100) return false;
    keep_ = keep::percent;
    keep_value_ = pct;
    return true;
  }
  // keep_value_ holds bytes or a percentage depending on keep_, so the two are set together, and
  // keep_ changes only once the parse succeeded.
  if (!parse_size(text, &keep_value_)) return false;
  keep_ = keep::bytes;
  return true;
}

uint64_t space_policy::keep_free(const disk_space &space) const {
  switch (keep_) {
    case keep::bytes:
      return keep_value_;
    case keep::percent:
      // The product is taken in 128 bits, as total times 100 may not fit in 64.
      return static_cast<uint64_t>(static_cast<unsigned __int128>(space.total) * keep_value_ / 100);
    case keep::by_default:
      break;
  }
  // On a 10 GiB file system the share is 536870912 bytes, less than 1 GiB, so the share is kept.
  // From 20 GiB up, the fixed 1 GiB is the smaller.
  const uint64_t share = static_cast<uint64_t>(static_cast<unsigned __int128>(space.total) * kDefaultKeepPercent / 100);
  return std::min(kDefaultKeepFree, share);
}

std::string size_words(uint64_t bytes) {
  return human_size(bytes) + " (" + std::to_string(bytes) + (bytes == 1 ? " byte)" : " bytes)");
}

namespace {

// Whether `size` more bytes, after `outstanding`, leave `keep` of `free`.
bool leaves(uint64_t free, uint64_t outstanding, uint64_t size, uint64_t keep) {
  // Three 64-bit numbers cannot wrap a 128-bit sum. In 64 bits a huge offered size could wrap to a
  // small need and pass.
  const unsigned __int128 need = static_cast<unsigned __int128>(outstanding) + size + keep;
  return need <= free;
}

}  // namespace

std::string space_policy::refusal(const std::string &dir, uint64_t size, uint64_t outstanding) const {
  // The limit comes before the look at the disk, so it holds even where the free space is unknown.
  // A size equal to the limit passes.
  if (has_max_ && size > max_size_) return "larger than the receiver's limit of " + size_words(max_size_);
  const disk_space space = space_of(dir);
  if (!space.known) return "";  // the receiver judges the space itself
  const uint64_t keep = keep_free(space);
  // Free space still counts the bytes that accepted transfers have yet to write, hence
  // `outstanding`. With 10 GiB free, 1 GiB to keep and 6 GiB outstanding, a 4 GiB offer is refused
  // although it would fit alone.
  if (!leaves(space.free, outstanding, size, keep)) return "would leave less than " + size_words(keep) + " free";
  return "";
}

std::string space_policy::archive_refusal(const std::string &dir, uint64_t size, uint64_t outstanding) const {
  const disk_space space = space_of(dir);
  if (!space.known) return "";
  const uint64_t keep = keep_free(space);
  // The size limit plays no part here: only the room on the disk decides about an archive.
  if (leaves(space.free, outstanding, size, keep)) return "";
  // The free figure is the raw one, without `outstanding` taken off, so it can be larger than the
  // archive's size in a refusal.
  return "archive unpacks to " + std::to_string(size) + " bytes, " + std::to_string(space.free) + " free" +
         (keep ? " (" + std::to_string(keep) + " bytes to be kept free)" : "");
}

}  // namespace zarn_cli
