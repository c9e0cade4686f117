// SPDX-License-Identifier: MIT
#include "text.h"

#include <cstdio>
#include <iterator>
#include <vector>

namespace zarn_cli {
namespace {

void append_byte_escape(std::string *out, unsigned char byte) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\x%02x", byte);
  *out += buf;
}

// Length of the well-formed UTF-8 sequence at the start of `s` and its code
// point, or 0 when the first byte does not begin one (overlong forms,
// surrogates and values above U+10FFFF are not well formed).
std::size_t decode_utf8(std::string_view s, char32_t *cp) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = b(0);
  std::size_t len;
  char32_t value, min;
  if (lead < 0x80) {
    *cp = lead;
    return 1;
  } else if (lead >= 0xc2 && lead <= 0xdf) {
    len = 2, value = lead & 0x1f, min = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    len = 3, value = lead & 0x0f, min = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    len = 4, value = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xc0) != 0x80) return 0;
    value = (value << 6) | (b(i) & 0x3f);
  }
  if (value < min || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return 0;
  *cp = value;
  return len;
}

// Inclusive ranges of code points, and whether `cp` lies in one of them.
struct code_range {
  char32_t lo, hi;
};

template <std::size_t N>
bool in_ranges(char32_t cp, const code_range (&ranges)[N]) {
  for (const code_range &r : ranges)
    if (cp >= r.lo && cp <= r.hi) return true;
  return false;
}

// Code points that hide, join or reorder text when displayed: every format
// character of Unicode (general category Cf: the soft hyphen, zero-width
// spaces and joiners, bidirectional marks, embeddings, overrides and
// isolates, invisible operators, tags, ...), the line and paragraph
// separators, and the other code points that are invisible by default (the
// Hangul fillers, the combining grapheme joiner, Khmer inherent vowels,
// Mongolian variation selectors, unassigned ignorables). The variation
// selectors of emoji and of CJK ideographs are kept: names need them.
bool is_format_trap(char32_t cp) {
  static constexpr code_range kRanges[] = {
      {0x00ad, 0x00ad},   {0x034f, 0x034f},   {0x0600, 0x0605},   {0x061c, 0x061c},   {0x06dd, 0x06dd},
      {0x070f, 0x070f},   {0x0890, 0x0891},   {0x08e2, 0x08e2},   {0x115f, 0x1160},   {0x17b4, 0x17b5},
      {0x180b, 0x180f},   {0x200b, 0x200f},   {0x2028, 0x202e},   {0x2060, 0x206f},   {0x3164, 0x3164},
      {0xfeff, 0xfeff},   {0xffa0, 0xffa0},   {0xfff0, 0xfffb},   {0x110bd, 0x110bd}, {0x110cd, 0x110cd},
      {0x13430, 0x1343f}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0xe0000, 0xe00ff}, {0xe01f0, 0xe0fff},
  };
  return in_ranges(cp, kRanges);
}

// Columns a printable code point takes on a terminal: two for the East
// Asian wide and fullwidth ranges and for emoji, one otherwise.
std::size_t width_of(char32_t cp) {
  static constexpr code_range kWide[] = {
      {0x1100, 0x115f},   {0x231a, 0x231b},   {0x2329, 0x232a},   {0x23e9, 0x23ec},   {0x23f0, 0x23f0},
      {0x23f3, 0x23f3},   {0x25fd, 0x25fe},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267f, 0x267f},
      {0x2693, 0x2693},   {0x26a1, 0x26a1},   {0x26aa, 0x26ab},   {0x26bd, 0x26be},   {0x26c4, 0x26c5},
      {0x26ce, 0x26ce},   {0x26d4, 0x26d4},   {0x26ea, 0x26ea},   {0x26f2, 0x26f3},   {0x26f5, 0x26f5},
      {0x26fa, 0x26fa},   {0x26fd, 0x26fd},   {0x2705, 0x2705},   {0x270a, 0x270b},   {0x2728, 0x2728},
      {0x274c, 0x274c},   {0x274e, 0x274e},   {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},
      {0x27b0, 0x27b0},   {0x27bf, 0x27bf},   {0x2b1b, 0x2b1c},   {0x2b50, 0x2b50},   {0x2b55, 0x2b55},
      {0x2e80, 0x303e},   {0x3041, 0x33ff},   {0x3400, 0x4dbf},   {0x4e00, 0x9fff},   {0xa000, 0xa4cf},
      {0xa960, 0xa97f},   {0xac00, 0xd7a3},   {0xf900, 0xfaff},   {0xfe10, 0xfe19},   {0xfe30, 0xfe6f},
      {0xff00, 0xff60},   {0xffe0, 0xffe6},   {0x16fe0, 0x16fe4}, {0x17000, 0x18cff}, {0x1b000, 0x1b2ff},
      {0x1f004, 0x1f004}, {0x1f0cf, 0x1f0cf}, {0x1f18e, 0x1f18e}, {0x1f191, 0x1f19a}, {0x1f200, 0x1f251},
      {0x1f300, 0x1f64f}, {0x1f680, 0x1f6ff}, {0x1f7e0, 0x1f7eb}, {0x1f90c, 0x1f9ff}, {0x1fa70, 0x1faff},
      {0x20000, 0x2fffd}, {0x30000, 0x3fffd},
  };
  return in_ranges(cp, kWide) ? 2 : 1;
}

// Columns of the code point (or invalid byte) at the start of `s`, and how
// many bytes it takes.
std::size_t unit_columns(std::string_view s, std::size_t *len) {
  char32_t cp = 0;
  *len = decode_utf8(s, &cp);
  if (*len == 0) {
    *len = 1;
    return 1;
  }
  return width_of(cp);
}

// Appends the visible form of the code point (or invalid byte) at the start
// of `raw` to `out`; returns how many bytes of `raw` it took.
std::size_t append_unit(std::string *out, std::string_view raw, bool escape_quotes = true) {
  char32_t cp = 0;
  const std::size_t len = decode_utf8(raw, &cp);
  if (len == 0) {
    append_byte_escape(out, static_cast<unsigned char>(raw[0]));
    return 1;
  }
  if (cp == '\\' || (escape_quotes && (cp == '\'' || cp == '"'))) {
    *out += '\\';
    *out += static_cast<char>(cp);
  } else if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f)) {
    for (std::size_t i = 0; i < len; ++i) append_byte_escape(out, static_cast<unsigned char>(raw[i]));
  } else if (is_format_trap(cp)) {
    char buf[16];
    std::snprintf(buf, sizeof buf, cp > 0xffff ? "\\U%08x" : "\\u%04x", static_cast<unsigned>(cp));
    *out += buf;
  } else {
    out->append(raw.substr(0, len));
  }
  return len;
}

}  // namespace

std::size_t utf8_unit(std::string_view s, char32_t *cp) { return s.empty() ? 0 : decode_utf8(s, cp); }
bool invisible_code_point(char32_t cp) { return is_format_trap(cp); }

std::string visible(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  while (!raw.empty()) raw.remove_prefix(append_unit(&out, raw));
  return out;
}

std::string quoted(std::string_view raw) { return "'" + visible(raw) + "'"; }

std::string visible_message(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  while (!raw.empty()) raw.remove_prefix(append_unit(&out, raw, false));
  return out;
}

std::string visible_fit(std::string_view raw, std::size_t max_columns, bool ascii) {
  std::vector<std::string> units;
  std::size_t total = 0;
  while (!raw.empty()) {
    std::string unit;
    raw.remove_prefix(append_unit(&unit, raw));
    total += columns(unit);
    units.push_back(std::move(unit));
  }
  std::string out;
  if (total <= max_columns) {
    for (const std::string &u : units) out += u;
    return out;
  }
  const std::string mark = ascii ? "..." : "\xe2\x80\xa6";
  const std::size_t room = max_columns > columns(mark) ? max_columns - columns(mark) : 0;
  // The end keeps the larger half: it holds the extension.
  const std::size_t head_room = room / 2, tail_room = room - head_room;
  std::size_t head = 0, used = 0;
  while (head < units.size() && used + columns(units[head]) <= head_room) used += columns(units[head++]);
  std::size_t tail = units.size();
  used = 0;
  while (tail > head && used + columns(units[tail - 1]) <= tail_room) used += columns(units[--tail]);
  for (std::size_t i = 0; i < head; ++i) out += units[i];
  out += mark;
  for (std::size_t i = tail; i < units.size(); ++i) out += units[i];
  return out;
}

std::string cut_end(std::string_view shown, std::size_t max_columns) {
  std::size_t n = 0, cut = 0;
  while (cut < shown.size()) {
    std::size_t len = 0;
    const std::size_t w = unit_columns(shown.substr(cut), &len);
    if (n + w > max_columns) break;
    n += w;
    cut += len;
  }
  return std::string(shown.substr(0, cut));
}

std::size_t columns(std::string_view text) {
  std::size_t n = 0;
  while (!text.empty()) {
    std::size_t len = 0;
    n += unit_columns(text, &len);
    text.remove_prefix(len);
  }
  return n;
}

std::string pad(std::string_view text, std::size_t width) {
  std::string out(text);
  for (std::size_t n = columns(text); n < width; ++n) out += ' ';
  return out;
}

std::string human_size(uint64_t bytes) {
  char buf[32];
  if (bytes < 1000) {
    std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(bytes));
    return buf;
  }
  // The unit is chosen after rounding, so 999999 bytes read "1.0 MB", not
  // "1000.0 KB".
  static constexpr const char *kUnits[] = {"KB", "MB", "GB"};
  double v = static_cast<double>(bytes) / 1e3;
  std::size_t unit = 0;
  while (unit + 1 < std::size(kUnits) && v >= 999.95) {
    v /= 1e3;
    ++unit;
  }
  std::snprintf(buf, sizeof buf, "%.1f %s", v, kUnits[unit]);
  return buf;
}

bool parse_number(std::string_view text, long lo, long hi, long *out) {
  if (text.empty() || text.size() > 18) return false;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < lo || value > hi) return false;
  *out = value;
  return true;
}

}  // namespace zarn_cli
