// SPDX-License-Identifier: MIT
#include "args.h"

namespace zarn_cli {

bool arg_reader::at_option() {
  if (options_ended_ || done()) return false;
  if (args_[pos_] == "--") {
    options_ended_ = true;
    ++pos_;
    return false;
  }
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
  if (arg.size() > key.size() && arg.compare(0, key.size(), key) == 0 && arg[key.size()] == '=') {
    *out = arg.substr(key.size() + 1);
    ++pos_;
    return true;
  }
  return false;
}

}  // namespace zarn_cli
