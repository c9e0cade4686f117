#include "text.h"

#include <cstdio>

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

// Code points that reorder or hide text when displayed: the bidirectional
// embeddings, overrides and isolates, and the line and paragraph separators.
bool is_format_trap(char32_t cp) {
  return (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069) ||
         cp == 0x2028 || cp == 0x2029;
}

}  // namespace

std::string visible(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  while (!raw.empty()) {
    char32_t cp = 0;
    const std::size_t len = decode_utf8(raw, &cp);
    if (len == 0) {
      append_byte_escape(&out, static_cast<unsigned char>(raw[0]));
      raw.remove_prefix(1);
      continue;
    }
    if (cp == '\\') {
      out += "\\\\";
    } else if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f)) {
      for (std::size_t i = 0; i < len; ++i) append_byte_escape(&out, static_cast<unsigned char>(raw[i]));
    } else if (is_format_trap(cp)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      out += buf;
    } else {
      out.append(raw.substr(0, len));
    }
    raw.remove_prefix(len);
  }
  return out;
}

std::size_t columns(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xc0) != 0x80) ++n;
  return n;
}

std::string pad(std::string_view text, std::size_t width) {
  std::string out(text);
  for (std::size_t n = columns(text); n < width; ++n) out += ' ';
  return out;
}

std::string human_size(uint64_t bytes) {
  const double v = static_cast<double>(bytes);
  char buf[32];
  if (v >= 1e9)
    std::snprintf(buf, sizeof buf, "%.1f GB", v / 1e9);
  else if (v >= 1e6)
    std::snprintf(buf, sizeof buf, "%.1f MB", v / 1e6);
  else if (v >= 1e3)
    std::snprintf(buf, sizeof buf, "%.1f KB", v / 1e3);
  else
    std::snprintf(buf, sizeof buf, "%.0f B", v);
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
