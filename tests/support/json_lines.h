// SPDX-License-Identifier: MIT
// A reader of the zarn program's --json output: one flat JSON object per
// line, parsed strictly, so that a line that is no valid JSON fails the test.
#pragma once

#include <map>
#include <string>
#include <vector>

struct json_value {
  enum kind { string, number, boolean, null } type = null;
  std::string text;  // the decoded string, the number or "true"/"false" as written
};

using json_object = std::map<std::string, json_value>;

// Parses `line` as one object of string, number, true/false and null
// values. False (with `*error` set) for anything else, trailing text included.
bool parse_json_object(const std::string &line, json_object *out, std::string *error);

// Every line of `text` parsed; a line that does not parse becomes an object
// with the single key "!error" holding the line and the reason.
std::vector<json_object> parse_json_lines(const std::string &text);

// The events named `event` among `events`.
std::vector<json_object> events_named(const std::vector<json_object> &events, const std::string &event);
