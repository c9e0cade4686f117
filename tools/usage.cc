// SPDX-License-Identifier: MIT
#include <cstdio>

#include "commands.h"
#include "console.h"

namespace zarn_cli {
namespace {

// Keeps the usage and help texts of the command line as string constants and hands them out by
// command name. The short usage blocks are macros because the compiler joins adjacent string
// literals but not pointers, so one block can head its command's help and also be part of the main
// text. usage_text() and help_text() choose by exact name and fall back to the main text;
// usage_error() prints a message followed by the short text and returns the exit status for it.
// The texts are literals, so the returned pointers stay valid for the whole run and are not to be
// freed.
#define ZARN_SEND_USAGE                                                                 \
  "usage: zarn send [-q] [--json] [--tar] [--plain | --trust-new]\n"                    \
  "                 [--identity DIR] TARGET FILE|FOLDER|-...\n"                         \
  "       zarn send [options] --peer NAME [--seconds N] FILE|FOLDER|-...\n"            \
  "       zarn send [options] TARGET --text TEXT [--name NAME]\n"
// --allow-hidden is nested inside the -y bracket because it only has meaning with -y, and the bar
// makes --ask the alternative to both. Continuation lines start with 17 spaces, the width of
// "usage: zarn recv ", so that options line up under the first one.
#define ZARN_RECV_USAGE                                                                  \
  "usage: zarn recv [-p PORT] [-d DIR] [-y [--allow-hidden] | --ask] [--extract] [-q]\n" \
  "                 [--json] [--max-size SIZE] [--keep-free SIZE] [--secure-only]\n"   \
  "                 [--known-only] [--identity DIR]\n"
// The closing newline is needed in each of these blocks: whatever literal comes next is joined on
// directly, here the key commands' line in the main text and a blank line in the command's own
// help.
#define ZARN_PEERS_USAGE "usage: zarn peers [-a] [-w] [--seconds N] [--json]\n"
#define ZARN_ID_USAGE "usage: zarn id [--identity DIR]\n"
// FINGERPRINT is optional because the command works in two ways: with it the given key is
// recorded, without it the key is looked up on the network, which is where --seconds and -y
// matter.
#define ZARN_TRUST_USAGE "usage: zarn trust [-y] [--seconds N] [--identity DIR] NAME [FINGERPRINT]\n"
#define ZARN_FORGET_USAGE "usage: zarn forget [--identity DIR] NAME\n"
// Stands for id, trust and forget in the main text, in one line without their --identity and
// --seconds options. It opens with seven spaces in place of "usage: " because it always follows
// other blocks. A renamed command or argument has to be changed here as well as in the command's
// own macro.
#define ZARN_KEY_USAGE                                              \
  "       zarn id | trust [-y] NAME [FINGERPRINT] | forget NAME\n"

// The functions below need these named constants, since the macros are undefined again before the
// end of the unnamed namespace.
constexpr const char *kSendUsage = ZARN_SEND_USAGE;
constexpr const char *kRecvUsage = ZARN_RECV_USAGE;
constexpr const char *kPeersUsage = ZARN_PEERS_USAGE;
constexpr const char *kIdUsage = ZARN_ID_USAGE;
constexpr const char *kTrustUsage = ZARN_TRUST_USAGE;
constexpr const char *kForgetUsage = ZARN_FORGET_USAGE;
// Joined from four blocks and a last line of its own. The blocks for send, recv and peers each
// bring their own "usage:", so the word appears three times.
constexpr const char *kMainUsage = ZARN_SEND_USAGE ZARN_RECV_USAGE ZARN_PEERS_USAGE ZARN_KEY_USAGE
    "       zarn --help | --version | COMMAND --help\n";

// Repeats the pieces of kMainUsage because a pointer cannot be joined with literals; a change to
// the last usage line belongs in both. The ports and exit statuses are typed in as plain text, so
// nothing updates them when the program's values change, and the TCP port also stands in the send
// and recv help. Status 130 follows the shell convention of 128 plus the signal number, with 2 for
// SIGINT.
constexpr const char *kMainHelp = ZARN_SEND_USAGE ZARN_RECV_USAGE ZARN_PEERS_USAGE ZARN_KEY_USAGE
    "       zarn --help | --version | COMMAND --help\n"
    "\n"
    "Moves files between machines on one local IPv4 network.\n"
    "\n"
    "commands:\n"
    "  send    send files and folders to a receiver, named by address or by\n"
    "          device name\n"
    "  recv    receive files, asking before each batch (or accepting all)\n"
    "  peers   list the receivers heard on the network\n"
    "  id      show this machine's name, key fingerprint and known peers\n"
    "  trust   trust a machine's key (on purpose, e.g. after it changed)\n"
    "  forget  forget a machine's key\n"
    "\n"
    "Transfers are encrypted and go only to the key trusted for the receiver.\n"
    "This machine's key and the keys it knows live in $XDG_CONFIG_HOME/zarn\n"
    "(~/.config/zarn); '--identity DIR' chooses another folder.\n"
    "\n"
    "examples:\n"
    "  zarn recv -d ~/Incoming            receive, asking first\n"
    "  zarn peers                         who receives out there\n"
    "  zarn send desk report.pdf          send to the receiver called desk\n"
    "  zarn send 192.0.2.20 photos/       send a folder (its files, asked once)\n"
    "\n"
    "Transfers use TCP port 19876 unless another is given; discovery uses\n"
    "UDP port 9877 (broadcast). A short option means the same in every\n"
    "command (-p is always --port). With --json, each command writes one\n"
    "JSON object per event on standard output instead of its lines.\n"
    "Exit status: 0 success, 1 failure, 2 usage, 130 interrupted.\n";

// The limits and defaults quoted here (8 offers at once, 64 KiB of text, 3 seconds, the port) are
// plain text and must be kept in step by hand with the code that applies them. Descriptions start
// in column 22, after two spaces and a field of 19 characters. The numeric example addresses lie
// in a range reserved for documentation, so a copied example names nobody's real machine.
constexpr const char *kSendHelp = ZARN_SEND_USAGE
    "\n"
    "Sends the files, each verified and stored by the receiver, which says\n"
    "why when it does not. Several files, or a folder, go as one batch over\n"
    "one connection: the receiver is asked once, and each file is sent\n"
    "without waiting for the one before to be confirmed. A folder goes as\n"
    "its files, FOLDER/sub/file, and arrives as the same tree (its links and\n"
    "empty folders are left out, and named); with --tar it goes as one\n"
    "archive, FOLDER.tar, links and empty folders included (the receiver\n"
    "unpacks it with 'zarn recv --extract'). With --plain each file is an\n"
    "offer of its own, up to 8 at once, and a folder goes as FOLDER.tar.\n"
    "- sends standard input, read to its end first (the receiver is told\n"
    "the size before the data).\n"
    "\n"
    "  TARGET             host name or IPv4 address, optionally with :PORT\n"
    "                     (19876 when none is given), or the device name of\n"
    "                     a receiver that no resolver knows: it is then\n"
    "                     looked up among the peers\n"
    "  --peer NAME        find the receiver by its device name (any case) or\n"
    "                     address through discovery, and send to its port\n"
    "  --seconds N        how long to look for the peer (default 3)\n"
    "  --name NAME        the name standard input (-) or the text is sent\n"
    "                     under (default: stdin, text)\n"
    "  --text TEXT        send a short text (at most 64 KiB) that a zarn\n"
    "                     receiver prints instead of storing (stored as\n"
    "                     NAME.txt when it has a folder given)\n"
    "  --json             one JSON object per event on standard output\n"
    "  -q, --quiet        print the outcomes only, no progress\n"
    "  --tar              send each folder as one archive, FOLDER.tar\n"
    "  --trust-new        trust a key met for the first time without asking\n"
    "                     (for scripts); it is recorded as known\n"
    "  --plain            send unencrypted (the plain protocol), e.g. to a\n"
    "                     receiver that does not accept secure transfers\n"
    "  --identity DIR     folder of this machine's key and known peers\n"
    "                     (default $XDG_CONFIG_HOME/zarn or ~/.config/zarn)\n"
    "\n"
    "Files travel encrypted (TLS 1.3), to the receiver's key only. On first\n"
    "contact zarn shows that key and a verification code, which the receiver\n"
    "shows with the offer, and asks; without a terminal it refuses unless\n"
    "--trust-new is given. A known receiver that presents another key, or\n"
    "none, is refused: 'zarn trust NAME' trusts its new key on purpose,\n"
    "'zarn forget NAME' forgets the old one.\n"
    "\n"
    "examples:\n"
    "  zarn send 192.0.2.20 report.pdf notes.txt\n"
    "  zarn send 192.0.2.20:20000 photos/\n"
    "  zarn send desk -q *.jpg\n"
    "  pg_dump shop | zarn send desk - --name shop.sql\n"
    "  zarn send desk --text 'the door code is 4711'\n"
    "\n"
    "Prints \"sent 'FILE' to TARGET\" on standard output for each confirmed\n"
    "file, in the order given, and the receiver's reason for each file it\n"
    "did not store (one line for a batch it refused whole), then how many\n"
    "were confirmed. When the receiver cannot be reached the batch stops at\n"
    "once. Exit status 0 only when every file was confirmed.\n";

// Contains bare percent signs, so it must be printed with fputs or through "%s", never as a format
// itself. The default described for --keep-free is the smaller of two amounts: on a 10G file
// system 5% is 0.5G and applies, on a 100G one 5% would be 5G and so 1G applies. The quoted output
// lines and the prompt are copies of wording that users and scripts may match, so they should
// change together with the messages themselves.
constexpr const char *kRecvHelp = ZARN_RECV_USAGE
    "\n"
    "Receives files until interrupted and advertises itself to peers. Each\n"
    "offer is shown with its number and sender, then its outcome:\n"
    "\"received #N: PATH\" or \"failed #N: 'NAME': REASON\". Received files\n"
    "never replace existing ones (NAME.1, NAME.2, ... are used instead).\n"
    "\n"
    "  -p, --port PORT    TCP port to listen on (default 19876)\n"
    "  -d, --dir DIR      directory for received files (default: current)\n"
    "  -y, --yes          accept every offer without asking, except hidden\n"
    "                     names (starting with '.')\n"
    "  --allow-hidden     with --yes, accept hidden names too\n"
    "  --ask              ask even when standard input is not a terminal\n"
    "                     (answers are read as lines)\n"
    "  --extract          unpack each received .tar into a new folder of its\n"
    "                     name, then remove the archive\n"
    "  --max-size SIZE    refuse offers larger than SIZE (500M, 4G, 1.5T)\n"
    "  --keep-free SIZE   refuse offers (and archives to unpack) that would\n"
    "                     leave less free in DIR, counting what is still to\n"
    "                     arrive; SIZE or a share such as 10% (default: 1G\n"
    "                     or 5% of the file system, whichever is less)\n"
    "  -q, --quiet        no progress line on the terminal\n"
    "  --secure-only      refuse unencrypted offers\n"
    "  --known-only       refuse offers from machines whose key is not known\n"
    "                     (unencrypted ones too); with --yes, accept the\n"
    "                     known machines' offers and refuse the rest\n"
    "  --identity DIR     folder of this machine's key and known peers\n"
    "                     (default $XDG_CONFIG_HOME/zarn or ~/.config/zarn)\n"
    "  --json             one JSON object per event on standard output\n"
    "\n"
    "Each offer says how it came: \"known key\" (encrypted, from a machine\n"
    "whose key is known, named as it is known), \"new key SHA256:...\n"
    "(verification code NNNN-NNNN)\" (compare the code with the sender's\n"
    "screen; 'zarn trust NAME FINGERPRINT' makes the key known), \"CHANGED\n"
    "KEY\" (a known name with another key) or \"UNENCRYPTED\".\n"
    "\n"
    "A text sent with 'zarn send --text' is printed; with --dir it is also\n"
    "kept as NAME.txt.\n"
    "\n"
    "Answers: y accepts, n (or nothing) refuses, a accepts this and every\n"
    "further offer from the same sender (address and key) until it is quiet\n"
    "for 10 s (hidden names are still asked about), l lists the offers asked\n"
    "about together.\n"
    "\n"
    "A batch (several files, or a folder, that 'zarn send' sends together)\n"
    "is one offer, asked about once, \"accept 300 files (1.2 MB) from laptop\n"
    "(192.0.2.31, known key)? [y/N/l]\" (l lists its files), and judged as a\n"
    "whole: --max-size and --keep-free by its total, and one hidden name\n"
    "among its files makes it hidden. Each of its files then has a line of\n"
    "its own, and \"batch #N: 'NAME': S of F files stored\" ends it. Its\n"
    "folders are made in DIR as they were sent; existing ones are entered.\n"
    "\n"
    "The first Ctrl-C (or SIGTERM, SIGHUP) refuses what waits and lets the\n"
    "running transfers end; a second one aborts them (exit status 130).\n"
    "\n"
    "examples:\n"
    "  zarn recv -d ~/Incoming\n"
    "  zarn recv -y -d /srv/drop --extract\n";

// --seconds has two meanings here, and so two defaults: a listening time of 3 seconds before the
// table is printed, or with --watch a limit on the watching, which otherwise has none. The option
// column is two characters narrower than in the send and recv help.
constexpr const char *kPeersHelp = ZARN_PEERS_USAGE
    "\n"
    "Listens for peers and prints the receivers as a table (name, address,\n"
    "port).\n"
    "\n"
    "  -a, --all        list every peer heard, also those that do not\n"
    "                   receive, with a column that tells which do\n"
    "  --seconds N      how long to listen before printing (default 3); with\n"
    "                   --watch, how long to keep watching (default: until\n"
    "                   interrupted)\n"
    "  -w, --watch      redraw the table as peers come and go\n"
    "  --identity DIR   folder of the known peers (default\n"
    "                   $XDG_CONFIG_HOME/zarn or ~/.config/zarn)\n"
    "  --json           one JSON object per peer on standard output; with\n"
    "                   --watch, one each time a peer comes, changes or goes\n"
    "\n"
    "The KEY column tells what each receiver's key is to this machine: known,\n"
    "new (never met), changed (a known name with another key, or with none)\n"
    "or none (it takes unencrypted transfers only).\n"
    "\n"
    "examples:\n"
    "  zarn peers\n"
    "  zarn peers --all --watch\n";

// Mentions that the key is made on first use because the command looks as if it only reads: run
// with a fresh --identity folder, it leaves a new key there.
constexpr const char *kIdHelp = ZARN_ID_USAGE
    "\n"
    "Prints this machine's device name, its key's fingerprint, where the key\n"
    "lives (made on first use) and the machines whose keys it knows, each\n"
    "with the verification code of the pair.\n"
    "\n"
    "  --identity DIR   folder of the key and the known peers (default\n"
    "                   $XDG_CONFIG_HOME/zarn or ~/.config/zarn)\n"
    "\n"
    "examples:\n"
    "  zarn id\n"
    "  zarn id --identity /var/lib/zarn/identity   the service's key\n";

// Spells out the comparison with 'zarn id' because an advertised key proves nothing about who sent
// it; the check on the other machine is what ties the key to NAME. With -y that question is
// skipped.
constexpr const char *kTrustHelp = ZARN_TRUST_USAGE
    "\n"
    "Records FINGERPRINT as the key of the machine NAME, replacing the key\n"
    "known for it before. Without FINGERPRINT, the key that the receiver\n"
    "called NAME advertises is shown with its verification code, and trusted\n"
    "once you answer y: compare it with 'zarn id' on that machine first.\n"
    "\n"
    "  -y, --yes          trust the advertised key without asking\n"
    "  --seconds N        how long to look for NAME (default 3)\n"
    "  --identity DIR     folder of the key and the known peers\n"
    "\n"
    "examples:\n"
    "  zarn trust desk\n"
    "  zarn trust laptop SHA256:uvZ6D2dX0lP1W5mQk3cJx8gq4bR7tYs9hNfAeLiOw0E\n";

// Says "first contact again" because of what follows from it: by the send help, the next send asks
// about whatever key the receiver then presents, or accepts it unasked when --trust-new is given.
constexpr const char *kForgetHelp = ZARN_FORGET_USAGE
    "\n"
    "Forgets the key known for the machine NAME: the next send to it is a\n"
    "first contact again.\n"
    "\n"
    "  --identity DIR     folder of the key and the known peers\n"
    "\n"
    "examples:\n"
    "  zarn forget desk\n";

#undef ZARN_ID_USAGE
#undef ZARN_TRUST_USAGE
#undef ZARN_FORGET_USAGE
#undef ZARN_KEY_USAGE
#undef ZARN_SEND_USAGE
#undef ZARN_RECV_USAGE
#undef ZARN_PEERS_USAGE

}  // namespace

// Compares exactly and with case, so "Send" gets the main usage, as does the empty name that
// main() passes when there is no valid command. A new command needs a line here, one in
// help_text() and a branch in main().
const char *usage_text(const std::string &command) {
  if (command == "send") return kSendUsage;
  if (command == "recv") return kRecvUsage;
  if (command == "peers") return kPeersUsage;
  if (command == "id") return kIdUsage;
  if (command == "trust") return kTrustUsage;
  if (command == "forget") return kForgetUsage;
  return kMainUsage;
}

// Mirrors usage_text() with the long texts. The empty name gives the main help, which is how
// main() answers a plain --help.
const char *help_text(const std::string &command) {
  if (command == "send") return kSendHelp;
  if (command == "recv") return kRecvHelp;
  if (command == "peers") return kPeersHelp;
  if (command == "id") return kIdHelp;
  if (command == "trust") return kTrustHelp;
  if (command == "forget") return kForgetHelp;
  // An unknown name is not reported here; main() checks the command before it asks for that
  // command's help.
  return kMainHelp;
}

// Returns the status instead of exiting, so a caller can write "return usage_error(...)" and still
// have its local objects destroyed. Pass "" as the command when the mistake is not tied to one.
int usage_error(const std::string &command, const std::string &message) {
  // The message goes through "%s" because it may hold user input, where a percent sign would
  // otherwise be read as a format. It gets its newline here, while the usage text brings its own.
  std::fprintf(stderr, "zarn: %s\n%s", message.c_str(), usage_text(command));
  std::fflush(stderr);
  return kExitUsage;
}

}  // namespace zarn_cli
