// SPDX-License-Identifier: MIT
#include "json.h"

#include <cmath>
#include <cstdio>

#include "console.h"
#include "text.h"

namespace zarn_cli {
namespace {

// Builds one JSON object as text, with each call to raw() appending a comma, an escaped key and a
// value already in JSON form to body_. The constructor opens the brace and writes the event, so
// later fields can start with a comma; the closing brace comes from text(), which print() hands to
// out_line(). Keys and strings pass through json_string(), which walks the input one UTF-8 unit at
// a time.
void append_u(std::string *out, unsigned value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u%04x", value & 0xffffu);
  *out += buf;
}

}  // namespace

std::string json_string(std::string_view raw) {
  std::string out = "\"";
  out.reserve(raw.size() + 2);
  while (!raw.empty()) {
    char32_t cp = 0;
    const std::size_t len = utf8_unit(raw, &cp);
    // A length of 0 marks a byte that begins no valid unit. Dropping just that byte keeps the loop
    // moving and lets decoding resume at the next one.
    if (len == 0) {
      out += "\xef\xbf\xbd";  // U+FFFD
      raw.remove_prefix(1);
      continue;
    }
    if (cp == '"') {
      out += "\\\"";
    } else if (cp == '\\') {
      out += "\\\\";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f) || invisible_code_point(cp)) {
      if (cp > 0xffff) {
        const char32_t v = cp - 0x10000;
        append_u(&out, 0xd800 + static_cast<unsigned>(v >> 10));
        append_u(&out, 0xdc00 + static_cast<unsigned>(v & 0x3ff));
      } else {
        append_u(&out, static_cast<unsigned>(cp));
      }
    } else {
      out.append(raw.substr(0, len));
    }
    raw.remove_prefix(len);
  }
  return out + "\"";
}

json_event::json_event(std::string_view event) : body_("{\"event\":" + json_string(event)) {}

json_event &json_event::raw(std::string_view key, const std::string &value) {
  body_ += "," + json_string(key) + ":" + value;
  return *this;
}

json_event &json_event::field(std::string_view key, std::string_view value) { return raw(key, json_string(value)); }
json_event &json_event::field(std::string_view key, uint64_t value) { return raw(key, std::to_string(value)); }
json_event &json_event::field(std::string_view key, int value) { return raw(key, std::to_string(value)); }
json_event &json_event::field(std::string_view key, bool value) { return raw(key, value ? "true" : "false"); }

json_event &json_event::number(std::string_view key, double value) {
  // JSON has no NaN or infinity. Finite values lose trailing zeros: 1.500 becomes 1.5, and 2.000
  // becomes 2.
  if (!std::isfinite(value)) return raw(key, "null");
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", value);
  std::string s = buf;
  while (s.size() > 1 && s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return raw(key, s);
}

void json_event::print() const { out_line(text()); }

}  // namespace zarn_cli
