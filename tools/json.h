// SPDX-License-Identifier: MIT
// One JSON object per line, for scripts (--json): built field by field and
// written whole through out_line().
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zarn_cli {

// `raw` as a JSON string, quotes included. Valid UTF-8 is kept; control
// characters, quotes, backslashes and the code points that hide or reorder
// text (visible() escapes them too) become \uXXXX escapes, so the line is
// safe on a terminal and decodes to the very text. A byte that is not valid
// UTF-8 becomes U+FFFD: JSON can carry no raw bytes.
std::string json_string(std::string_view raw);

class json_event {
 public:
  // {"event":"NAME", ...}
  explicit json_event(std::string_view event);

  json_event &field(std::string_view key, std::string_view value);
  json_event &field(std::string_view key, const char *value) { return field(key, std::string_view(value)); }
  json_event &field(std::string_view key, const std::string &value) { return field(key, std::string_view(value)); }
  json_event &field(std::string_view key, uint64_t value);
  json_event &field(std::string_view key, int value);
  json_event &field(std::string_view key, bool value);
  json_event &number(std::string_view key, double value);  // at most 3 decimals

  std::string text() const { return body_ + "}"; }
  // Writes the object as one line on standard output.
  void print() const;

 private:
  json_event &raw(std::string_view key, const std::string &value);
  std::string body_;
};

}  // namespace zarn_cli
