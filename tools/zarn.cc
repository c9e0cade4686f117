// SPDX-License-Identifier: MIT
// zarn: the command-line host of libzarn.
#include <clocale>
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "console.h"
#include "text.h"
#include "zarn.h"

using namespace zarn_cli;

// Takes the first argument as the command and hands the rest to that command's run function, whose
// result becomes the exit status. Requests for help or the version are answered here on standard
// output, while a missing or unknown command ends in usage_error(). The argument count is tested
// first because the copy of the rest starts at the third entry.
int main(int argc, char **argv) {
  // Only character handling follows the user's locale; number formatting keeps the "C" rules, with
  // a point for decimals.
  std::setlocale(LC_CTYPE, "");
  if (argc < 2) return usage_error("", "missing command");
  const std::string command = argv[1];
  const std::vector<std::string> rest(argv + 2, argv + argc);

  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(help_text(""), stdout);
    return kExitOk;
  }
  if (command == "--version" || command == "-V") {
    std::printf("zarn %s\n", zarn_version());
    return kExitOk;
  }
  if (command == "send" || command == "recv" || command == "peers" || command == "id" || command == "trust" ||
      command == "forget") {
    // Help wins over any mistake in the other arguments, as this runs before the command parses
    // them. "--" ends the search, so a file named "-h" can follow it.
    for (const std::string &arg : rest) {
      if (arg == "--") break;
      if (arg == "--help" || arg == "-h") {
        std::fputs(help_text(command), stdout);
        return kExitOk;
      }
    }
    if (command == "send") return run_send(rest);
    if (command == "recv") return run_recv(rest);
    if (command == "id") return run_id(rest);
    if (command == "trust") return run_trust(rest);
    if (command == "forget") return run_forget(rest);
    return run_peers(rest);
  }
  if (command.size() > 1 && command[0] == '-') return usage_error("", "unknown option '" + visible(command) + "'");
  return usage_error("", "unknown command '" + visible(command) + "'");
}
