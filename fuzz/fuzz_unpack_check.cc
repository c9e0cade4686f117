// SPDX-License-Identifier: MIT
// Fuzz target: the check that `zarn recv --extract` makes of an archive's
// entries before unpacking anything (archive_checker). The input is a run of
// entries: a type byte, then a path and a link text, each a length byte and
// that many bytes drawn from a small alphabet ("a", "b", "/", ".", ...) so
// that links, "..", deep paths and hard links to links come up often, then
// two bytes of declared size.
//
// The oracle is the same set of rules written the slow, plain way: every
// prefix of every path compared with every link seen so far. The checker
// must refuse at the same entry and accept the same entries with the same
// sum of sizes; and every link it accepted (hard links to links included)
// must resolve, from its own folder, to a place inside the folder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "unpack_check.h"

namespace {

constexpr std::size_t kRoom = 64;

std::string draw(const uint8_t *&p, const uint8_t *end) {
  static const char *const kPieces[] = {"a", "b", "/", "/", ".", "..", "c/", "d"};
  std::string out;
  if (p >= end) return out;
  const std::size_t n = *p++ % 32;
  for (std::size_t i = 0; i < n && p < end; ++i) out += kPieces[*p++ % 8];
  return out;
}

bool plain_split(const std::string &path, std::vector<std::string> *parts) {
  parts->clear();
  if (path.empty() || path[0] == '/') return false;
  std::string cur;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (cur == "..") return false;
      if (!cur.empty() && cur != ".") parts->push_back(cur);
      cur.clear();
    } else {
      cur += path[i];
    }
  }
  return true;
}

std::string plain_join(const std::vector<std::string> &parts, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += (i ? "/" : "") + parts[i];
  return out;
}

// Where `target` leads from a folder `depth` deep, walked component by
// component: -1 once it climbs above the top, or after it climbs once it
// went down (what the rules refuse, as a later link could turn "x/.."
// anywhere).
bool plain_inside(const std::string &target, std::size_t depth) {
  if (target.empty() || target[0] == '/') return false;
  long level = static_cast<long>(depth);
  bool down = false;
  std::string cur;
  for (std::size_t i = 0; i <= target.size(); ++i) {
    if (i < target.size() && target[i] != '/') {
      cur += target[i];
      continue;
    }
    if (cur == "..") {
      if (down || --level < 0) return false;
    } else if (!cur.empty() && cur != ".") {
      down = true;
    }
    cur.clear();
  }
  return true;
}

struct plain_link {
  std::string path, target;
};

// A link given again at the same path replaces the earlier one there.
void plain_set_link(std::vector<plain_link> *links, const std::string &path, const std::string &target) {
  for (plain_link &l : *links)
    if (l.path == path) {
      l.target = target;
      return;
    }
  links->push_back({path, target});
}

// The rules, slowly: "" when fine, "x" when refused.
std::string plain_check(const zarn_cli::entry_facts &e, std::vector<plain_link> *links, uint64_t *bytes) {
  using kind = zarn_cli::entry_facts::kind;
  std::vector<std::string> parts;
  if (!plain_split(e.path, &parts)) return "x";
  if (plain_join(parts, parts.size()).size() >= kRoom) return "x";
  const auto link_named = [&](const std::string &p) -> const plain_link * {
    for (const plain_link &l : *links)
      if (l.path == p) return &l;
    return nullptr;
  };
  for (std::size_t n = 1; n < parts.size(); ++n)
    if (link_named(plain_join(parts, n))) return "x";
  switch (e.type) {
    case kind::hardlink: {
      std::vector<std::string> t;
      if (parts.empty() || !plain_split(e.target, &t) || t.empty()) return "x";
      for (std::size_t n = 1; n < t.size(); ++n)
        if (link_named(plain_join(t, n))) return "x";
      if (const plain_link *l = link_named(plain_join(t, t.size()))) {
        if (!plain_inside(l->target, parts.size() - 1)) return "x";
        const std::string text = l->target;
        plain_set_link(links, plain_join(parts, parts.size()), text);
      }
      return "";
    }
    case kind::file:
      if (parts.empty()) return "x";
      *bytes = e.size > UINT64_MAX - *bytes ? UINT64_MAX : *bytes + e.size;
      return "";
    case kind::folder:
      return "";
    case kind::symlink:
      if (parts.empty() || !plain_inside(e.target, parts.size() - 1)) return "x";
      plain_set_link(links, plain_join(parts, parts.size()), e.target);
      return "";
    default:
      return "x";
  }
}

// Walks `target` from the folder `*at`, following the links of `links` it
// meets (up to 40 of them, as the system does), into `*at`. False when the
// walk climbs above the top.
bool resolves_inside(const std::vector<plain_link> &links, std::vector<std::string> *at, const std::string &target,
                     int *hops) {
  std::string cur;
  for (std::size_t i = 0; i <= target.size(); ++i) {
    if (i < target.size() && target[i] != '/') {
      cur += target[i];
      continue;
    }
    if (cur == "..") {
      if (at->empty()) return false;
      at->pop_back();
    } else if (!cur.empty() && cur != ".") {
      at->push_back(cur);
      const std::string here = plain_join(*at, at->size());
      for (const plain_link &l : links) {
        if (l.path != here) continue;
        if (++*hops > 40) return true;  // the system gives up: nothing is reached
        at->pop_back();
        if (!resolves_inside(links, at, l.target, hops)) return false;
        break;
      }
    }
    cur.clear();
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using kind = zarn_cli::entry_facts::kind;
  const uint8_t *p = data, *end = data + size;
  zarn_cli::archive_checker checker(kRoom);
  std::vector<plain_link> links;
  uint64_t bytes = 0, accepted = 0;
  while (p < end) {
    zarn_cli::entry_facts e;
    static const kind kKinds[] = {kind::file, kind::folder, kind::symlink, kind::hardlink, kind::device, kind::other,
                                  kind::symlink, kind::hardlink};
    e.type = kKinds[*p++ % 8];
    e.path = draw(p, end);
    e.target = draw(p, end);
    if (p + 2 <= end) {
      // Sizes near the top too, so that the sum must saturate.
      e.size = (p[0] & 0x80) ? UINT64_MAX - p[1] : (uint64_t{p[0]} << 8 | p[1]);
      p += 2;
    }
    const std::string why = checker.check(e);
    const std::string plain = plain_check(e, &links, &bytes);
    FUZZ_CHECK(why.empty() == plain.empty());
    if (!why.empty()) break;
    ++accepted;
    FUZZ_CHECK(checker.entries() == accepted);
    FUZZ_CHECK(checker.bytes() == bytes);
  }
  // Every link accepted, followed as the system would (through the other
  // links it meets on the way), stays inside the folder.
  for (const plain_link &l : links) {
    std::vector<std::string> parts;
    FUZZ_CHECK(plain_split(l.path, &parts) && !parts.empty());
    parts.pop_back();
    int hops = 0;
    FUZZ_CHECK(resolves_inside(links, &parts, l.target, &hops));
  }
  return 0;
}
