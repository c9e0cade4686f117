// SPDX-License-Identifier: MIT
// zarn_test_agent: a host agent for multi-host tests. One runs inside each
// simulated host (netlab.h); the test drives it over its stdin and stdout.
//
// Protocol: one command per line in, exactly one answer line out, in order.
// A command is words separated by blanks; the first word names it. Answers
// are plain text on one line (newlines in texts are written as "\n"); errors
// begin with "error: ". End of input or "quit" ends the agent.
//
// Built-in commands (agent_main.cc): "ping" -> "pong", "help" -> the command
// names, "quit" -> "bye" (then exits), "last_error" -> zarn_last_error(),
// "version" -> zarn_version(), "pid" -> the agent's pid.
//
// Adding commands: write a translation unit that registers them at static
// initialisation, e.g.
//
//   #include "support/agent.h"
//   namespace {
//   agent::registrar reg_send("send_start", "HOST FILE",
//       [](const agent::args &a) -> std::string { ... return "0"; });
//   }
//
// and add it (with the archives it needs) to the agent from the area's own
// test fragment, without touching the others:
//
//   target_sources(zarn_test_agent PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support/agent_transfer.cc)
//   target_link_libraries(zarn_test_agent PRIVATE zarn_send zarn_recv)
//
// (the agent is defined in tests/discovery.cmake, which is included before the
// recv and tools fragments). Sources are compiled into the executable itself,
// never an archive, so the linker keeps every registrar.
//
// Tests find the agent's path through the compile definition
// ZARN_TEST_AGENT_PATH that tests/discovery.cmake gives to targets that use
// zarn_agent_path(TARGET).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace agent {

// The words of a command line after the command name.
using args = std::vector<std::string>;
using handler = std::function<std::string(const args &)>;

// Registers `name` at static initialisation. `usage` describes the arguments
// (shown by "help" and in the error for a wrong argument count when
// `arg_count` is not -1).
struct registrar {
  registrar(const char *name, const char *usage, handler fn, int arg_count = -1);
};

// Helpers for handlers.
// Parses a decimal int; throws std::invalid_argument on anything else.
int to_int(const std::string &word);
// The text with newlines written as "\n" and backslashes as "\\".
std::string one_line(const std::string &text);

}  // namespace agent
