// SPDX-License-Identifier: MIT
#include "args.h"

#include "text.h"

namespace zarn_cli {

// Reads arguments in one forward pass over a position that all the readers share. The flag and
// value readers move it only on a match, so a caller can try one name after another. They don't
// look at options_ended_, so at_option has to be asked first for "--" to count. Faults don't stop
// the pass; they collect in problem_.
bool arg_reader::at_option() {
  if (options_ended_ || done()) return false;
  if (args_[pos_] == "--") {
    options_ended_ = true;
    ++pos_;
    return false;
  }
  // A lone "-" is an operand.
  return args_[pos_].size() > 1 && args_[pos_][0] == '-';
}

bool arg_reader::flag(const char *name) {
  if (done() || args_[pos_] != name) return false;
  ++pos_;
  return true;
}

bool arg_reader::value(const char *name, std::string *out, bool *missing) {
  if (done()) return false;
  const std::string &arg = args_[pos_];
  const std::string key = name;
  *missing = false;
  if (arg == key) {
    ++pos_;
    if (done()) {
      *missing = true;
    } else {
      *out = args_[pos_++];
    }
    return true;
  }
  // With the key "--port", "--port=70000" yields "70000", while "--ports" fails the '=' test.
  // "--port=" yields an empty value that doesn't count as missing.
  if (arg.size() > key.size() && arg.compare(0, key.size(), key) == 0 && arg[key.size()] == '=') {
    *out = arg.substr(key.size() + 1);
    ++pos_;
    return true;
  }
  return false;
}

bool arg_reader::value(const char *name, const char *what, std::string *out) {
  bool missing = false;
  if (!value(name, out, &missing)) return false;
  if (missing) fail(std::string("option '") + name + "' needs " + what);
  return true;
}

bool arg_reader::value(const char *name, const char *short_name, const char *what, std::string *out) {
  bool missing = false;
  if (!value(name, out, &missing) && !value(short_name, out, &missing)) return false;
  if (missing) fail(std::string("option '") + name + "' needs " + what);
  return true;
}

bool arg_reader::identity(std::string *folder) {
  if (!value("--identity", "a folder", folder)) return false;
  if (folder->empty()) fail("option '--identity' needs a folder");
  return true;
}

// take() doesn't check for the end, so an argument must remain.
void arg_reader::unknown() { fail("unknown option '" + visible(take()) + "'"); }
void arg_reader::unexpected() { fail("unexpected argument '" + visible(take()) + "'"); }

void arg_reader::fail(const std::string &why) {
  // Later faults are dropped.
  if (problem_.empty()) problem_ = why;
}

std::string seconds_problem(const std::string &text, long max, long *seconds) {
  if (parse_number(text, 1, max, seconds)) return "";
  return "'--seconds' takes a whole number of seconds from 1 to " + std::to_string(max);
}

}  // namespace zarn_cli
