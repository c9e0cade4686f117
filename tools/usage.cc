#include <cstdio>

#include "commands.h"
#include "console.h"

namespace zarn_cli {
namespace {

constexpr const char *kSendUsage =
    "usage: zarn send TARGET FILE...\n"
    "       zarn send --peer NAME [--seconds N] FILE...\n";
constexpr const char *kRecvUsage = "usage: zarn recv [--port N] [--dir DIR] [--yes | --ask]\n";
constexpr const char *kPeersUsage = "usage: zarn peers [--watch] [--seconds N]\n";
constexpr const char *kMainUsage =
    "usage: zarn send TARGET FILE...\n"
    "       zarn send --peer NAME [--seconds N] FILE...\n"
    "       zarn recv [--port N] [--dir DIR] [--yes | --ask]\n"
    "       zarn peers [--watch] [--seconds N]\n"
    "       zarn --help | --version | COMMAND --help\n";

constexpr const char *kMainHelp =
    "usage: zarn send TARGET FILE...\n"
    "       zarn send --peer NAME [--seconds N] FILE...\n"
    "       zarn recv [--port N] [--dir DIR] [--yes | --ask]\n"
    "       zarn peers [--watch] [--seconds N]\n"
    "       zarn --help | --version | COMMAND --help\n"
    "\n"
    "Moves files between machines on one local IPv4 network.\n"
    "\n"
    "commands:\n"
    "  send    send files to a receiver, named by address or by device name\n"
    "  recv    receive files, asking before each one (or accepting all)\n"
    "  peers   list the machines heard on the network\n"
    "\n"
    "Transfers use TCP port 19876 unless another is given; discovery uses\n"
    "UDP port 9877 (broadcast). Exit status: 0 success, 1 failure, 2 usage.\n";

constexpr const char *kSendHelp =
    "usage: zarn send TARGET FILE...\n"
    "       zarn send --peer NAME [--seconds N] FILE...\n"
    "\n"
    "Sends the files one after another, each verified by the receiver.\n"
    "\n"
    "  TARGET          host name or IPv4 address, optionally with :PORT\n"
    "                  (19876 when none is given)\n"
    "  --peer NAME     find the receiver by its device name (or address)\n"
    "                  through discovery and send to its advertised port\n"
    "  --seconds N     how long to look for the peer (default 3)\n"
    "\n"
    "Exit status 0 only when every file was confirmed by the receiver.\n";

constexpr const char *kRecvHelp =
    "usage: zarn recv [--port N] [--dir DIR] [--yes | --ask]\n"
    "\n"
    "Receives files until interrupted (Ctrl-C or SIGTERM) and advertises\n"
    "itself to peers. Each offer is shown with its sender; received files\n"
    "never replace existing ones (name.1, name.2, ... are used instead).\n"
    "\n"
    "  --port N    TCP port to listen on (default 19876)\n"
    "  --dir DIR   directory for received files (default: current)\n"
    "  --yes       accept every offer without asking\n"
    "  --ask       ask for each offer even when standard input is not a\n"
    "              terminal (answers are read as lines: y or n)\n"
    "\n"
    "Without --yes, standard input must be a terminal or --ask be given.\n";

constexpr const char *kPeersHelp =
    "usage: zarn peers [--watch] [--seconds N]\n"
    "\n"
    "Listens for peers and prints them as a table (name, address, port).\n"
    "\n"
    "  --seconds N   how long to listen before printing (default 3); with\n"
    "                --watch, how long to keep watching (default: until\n"
    "                interrupted)\n"
    "  --watch       redraw the table as peers come and go\n";

}  // namespace

const char *usage_text(const std::string &command) {
  if (command == "send") return kSendUsage;
  if (command == "recv") return kRecvUsage;
  if (command == "peers") return kPeersUsage;
  return kMainUsage;
}

const char *help_text(const std::string &command) {
  if (command == "send") return kSendHelp;
  if (command == "recv") return kRecvHelp;
  if (command == "peers") return kPeersHelp;
  return kMainHelp;
}

int usage_error(const std::string &command, const std::string &message) {
  std::fprintf(stderr, "zarn: %s\n%s", message.c_str(), usage_text(command));
  std::fflush(stderr);
  return kExitUsage;
}

}  // namespace zarn_cli
