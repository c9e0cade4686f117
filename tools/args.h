// SPDX-License-Identifier: MIT
// Reading a command's arguments: options as "--name VALUE" or "--name=VALUE",
// flags, "--" to end the options, and operands.
#pragma once

#include <string>
#include <vector>

namespace zarn_cli {

class arg_reader {
 public:
  explicit arg_reader(std::vector<std::string> args) : args_(std::move(args)) {}

  bool done() const { return pos_ >= args_.size(); }
  // The next argument looks like an option (and no "--" came before it).
  // Consumes a "--" on the way, after which everything is an operand.
  bool at_option();
  // Consumes the next argument when it is the flag `name`.
  bool flag(const char *name);
  // Consumes the next argument when it is the option `name`, with its value
  // from "=VALUE" or from the argument that follows. `*missing` tells that
  // the value was absent.
  bool value(const char *name, std::string *out, bool *missing);
  // The next argument, consumed.
  std::string take() { return args_[pos_++]; }

 private:
  std::vector<std::string> args_;
  std::size_t pos_ = 0;
  bool options_ended_ = false;
};

}  // namespace zarn_cli
