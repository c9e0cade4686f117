// SPDX-License-Identifier: MIT
// zarn's usage errors (exit status 2 and the command's usage line) and its
// --version and --help texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/version.h"
#include "support/cli_test_env.h"
#include "support/tools_process.h"

using namespace std::chrono_literals;

namespace {

using namespace cli_test;

// Runs the zarn program as a child process and checks its exit status and its two output streams.
// One parameterized test takes rows of bad arguments and expects a refusal on standard error. A
// second test walks its own table of version and help requests, which must succeed and print on
// standard output. Both build the command line the same way, with kZarn first and the row's
// arguments after it.
struct usage_case {
  const char *label;
  // The arguments after the program name; an empty list runs zarn bare, as the row no_command
  // does.
  std::vector<std::string> args;
  const char *usage;  // the usage line expected on standard error
};

// Each row runs as a test of its own, so one failing row neither stops nor hides the others.
class UsageErrors : public testing::TestWithParam<usage_case> {};

TEST_P(UsageErrors, ExitTwoWithUsageLine) {
  std::vector<std::string> argv = {kZarn};
  argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
  const run_result r = run_command(argv, kWait);  // standard input is a pipe, not a terminal
  EXPECT_EQ(r.status, 2) << r.err;
  // rfind from position 0 can match only at the very start, so this is a prefix check: any output
  // before "zarn: " gives npos and fails.
  EXPECT_EQ(r.err.rfind("zarn: ", 0), 0u) << r.err;
  // Rows hold just the beginning of a usage line, hence a search and not a comparison. This pins
  // which command's usage is shown, not the wording of the reason before it.
  EXPECT_NE(r.err.find(GetParam().usage), std::string::npos) << r.err;
  // A refused command must leave standard output empty, so that a program reading it through a
  // pipe never takes an error for data.
  EXPECT_EQ(r.out, "");
}

// The lambda at the end turns each label into the test's name, so labels must be unique and keep
// to letters, digits and underscores. Ports 99999 and 70000 lie above 65535, the highest there is.
// The 43 characters after "SHA256:" are the length of an unpadded base64 SHA-256 digest, so that
// row has a fingerprint of full length beside --seconds, while "SHA256:short" fails on its own.
INSTANTIATE_TEST_SUITE_P(
    Commands, UsageErrors,
    testing::Values(
        usage_case{"no_command", {}, "usage: zarn send"},
        usage_case{"unknown_command", {"fetch"}, "usage: zarn send"},
        usage_case{"unknown_option", {"--frob"}, "usage: zarn send"},
        usage_case{"send_nothing", {"send"}, "usage: zarn send [-q] [--json]"},
        usage_case{"send_no_file", {"send", "host"}, "usage: zarn send [-q] [--json]"},
        usage_case{"send_peer_no_name", {"send", "--peer"}, "usage: zarn send [-q] [--json]"},
        usage_case{"send_peer_no_file", {"send", "--peer", "box"}, "usage: zarn send [-q] [--json]"},
        usage_case{"send_unknown_option", {"send", "-x", "host", "f"}, "usage: zarn send [-q] [--json]"},
        usage_case{"send_port_too_big", {"send", "host:99999", "f"}, "usage: zarn send"},
        usage_case{"send_url", {"send", "http://host", "f"}, "usage: zarn send"},
        usage_case{"send_empty_port", {"send", "host:", "f"}, "usage: zarn send"},
        usage_case{"send_short_p", {"send", "-p", "desk", "f"}, "usage: zarn send"},
        usage_case{"send_stdin_twice", {"send", "host", "-", "-"}, "usage: zarn send"},
        usage_case{"send_name_alone", {"send", "host", "f", "--name", "x"}, "usage: zarn send"},
        usage_case{"send_name_path", {"send", "host", "-", "--name", "a/b"}, "usage: zarn send"},
        usage_case{"send_text_too_long", {"send", "host", "--text", std::string(65537, 't')}, "usage: zarn send"},
        usage_case{"send_bad_seconds", {"send", "--peer", "box", "--seconds", "soon", "f"}, "usage: zarn send"},
        usage_case{"recv_port_missing", {"recv", "--port"}, "usage: zarn recv"},
        usage_case{"recv_port_zero", {"recv", "--yes", "--port", "0"}, "usage: zarn recv"},
        usage_case{"recv_port_too_big", {"recv", "--yes", "--port=70000"}, "usage: zarn recv"},
        usage_case{"recv_port_text", {"recv", "--yes", "--port", "http"}, "usage: zarn recv"},
        usage_case{"recv_dir_missing", {"recv", "--yes", "--dir"}, "usage: zarn recv"},
        usage_case{"recv_operand", {"recv", "--yes", "here"}, "usage: zarn recv"},
        usage_case{"recv_yes_and_ask", {"recv", "--yes", "--ask"}, "usage: zarn recv"},
        usage_case{"recv_pipe_without_choice", {"recv"}, "usage: zarn recv"},
        usage_case{"peers_unknown_option", {"peers", "--every"}, "usage: zarn peers"},
        usage_case{"peers_operand", {"peers", "box"}, "usage: zarn peers"},
        usage_case{"peers_seconds_zero", {"peers", "--seconds", "0"}, "usage: zarn peers"},
        usage_case{"send_plain_and_trust_new", {"send", "--plain", "--trust-new", "host", "f"}, "usage: zarn send"},
        usage_case{"send_identity_missing", {"send", "host", "f", "--identity"}, "usage: zarn send"},
        usage_case{"id_operand", {"id", "me"}, "usage: zarn id"},
        usage_case{"trust_nothing", {"trust"}, "usage: zarn trust"},
        usage_case{"trust_not_a_fingerprint", {"trust", "desk", "SHA256:short"}, "usage: zarn trust"},
        usage_case{"trust_seconds_with_fingerprint",
                   {"trust", "--seconds", "2", "desk", "SHA256:" + std::string(43, 'A')}, "usage: zarn trust"},
        usage_case{"forget_nothing", {"forget"}, "usage: zarn forget"},
        usage_case{"forget_two", {"forget", "a", "b"}, "usage: zarn forget"}),
    [](const testing::TestParamInfo<usage_case> &info) { return std::string(info.param.label); });

TEST(Help, VersionAndHelpTexts) {
  const struct {
    std::vector<std::string> args;
    // Text to be found somewhere in the output. A row checks one piece, which is why "send --help"
    // appears twice.
    const char *expect;
  } cases[] = {{{"--version"}, "zarn " ZARN_VERSION_TEXT "\n"},
               {{"--help"}, "usage: zarn send [-q] [--json] [--tar] [--plain | --trust-new]\n"},
               {{"send", "--help"}, "--peer NAME"},
               {{"recv", "-h"}, "-d, --dir DIR"},
               {{"peers", "--watch", "--help"}, "--seconds N"},
               {{"send", "--help"}, "--trust-new"},
               {{"recv", "--help"}, "--known-only"},
               {{"id", "--help"}, "--identity DIR"},
               {{"trust", "--help"}, "NAME [FINGERPRINT]"},
               {{"forget", "-h"}, "usage: zarn forget [--identity DIR] NAME"}};
  for (const auto &c : cases) {
    std::vector<std::string> argv = {kZarn};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const run_result r = run_command(argv, kWait);
    // Reading args[0] here and below needs every row to have at least one argument.
    EXPECT_EQ(r.status, 0) << c.args[0];
    EXPECT_NE(r.out.find(c.expect), std::string::npos) << r.out;
    // The version output is exempt; each help text, of the program or of a command, must also
    // carry an examples section whose first line runs zarn.
    if (c.args[0] != "--version") {
      EXPECT_NE(r.out.find("examples:\n  zarn "), std::string::npos) << r.out;
    }
  }
}

}  // namespace
