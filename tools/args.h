// SPDX-License-Identifier: MIT
// Reading a command's arguments: options as "--name VALUE" or "--name=VALUE",
// flags, "--" to end the options, and operands; and the options that several
// commands take, read alike in all of them.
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
  // Consumes the next argument when it is the flag `name` (or `short_name`).
  bool flag(const char *name);
  bool flag(const char *name, const char *short_name) { return flag(name) || flag(short_name); }
  // Consumes the next argument when it is the option `name`, with its value
  // from "=VALUE" or from the argument that follows. `*missing` tells that
  // the value was absent.
  bool value(const char *name, std::string *out, bool *missing);
  // The same for an option whose value must be given: without it, the
  // problem "option 'NAME' needs WHAT".
  bool value(const char *name, const char *what, std::string *out);
  // The same under either name; the problem names the long one.
  bool value(const char *name, const char *short_name, const char *what, std::string *out);
  // "--identity DIR", as every command with a key reads it (an empty DIR
  // names no folder either).
  bool identity(std::string *folder);
  // The next argument, consumed.
  std::string take() { return args_[pos_++]; }

  // The next argument consumed as an option that the command does not have,
  // or an operand that it takes none of.
  void unknown();
  void unexpected();
  // The arguments refused for `why`, unless a fault was found before.
  void fail(const std::string &why);
  // The usage message of the first fault found, "" while there is none.
  const std::string &problem() const { return problem_; }

 private:
  std::vector<std::string> args_;
  std::size_t pos_ = 0;
  bool options_ended_ = false;
  std::string problem_;
};

// "--seconds N" as the commands that listen for peers take it: a whole
// number from 1 to `max` into `*seconds`; the usage message when it is none,
// "" when it is.
std::string seconds_problem(const std::string &text, long max, long *seconds);

}  // namespace zarn_cli
