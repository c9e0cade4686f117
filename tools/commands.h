// SPDX-License-Identifier: MIT
// The commands of the zarn program. Each takes the arguments that follow its
// name and returns the process exit status (console.h).
#pragma once

#include <string>
#include <vector>

namespace zarn_cli {

int run_send(std::vector<std::string> args);
int run_recv(std::vector<std::string> args);
int run_peers(std::vector<std::string> args);
int run_id(std::vector<std::string> args);
int run_trust(std::vector<std::string> args);
int run_forget(std::vector<std::string> args);

// The usage text of `command` ("" for the program as a whole).
const char *usage_text(const std::string &command);
// The full help of `command` ("" for the program), usage text included.
const char *help_text(const std::string &command);
// Prints "zarn: MESSAGE" and the command's usage on standard error; returns
// kExitUsage.
int usage_error(const std::string &command, const std::string &message);

}  // namespace zarn_cli
