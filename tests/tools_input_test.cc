// SPDX-License-Identifier: MIT
// What zarn sends besides files (standard input, a short text) and how the
// receiving program shows a text; the phases a send goes through, named in a
// log; the receiver's refusal of a folder it cannot store into.
// Runs in a private network namespace: `zarn recv` starts discovery.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "proto/stream.h"
#include "support/cli_peers.h"
#include "support/json_lines.h"
#include "support/cli_test_env.h"
#include "support/temp_dir.h"
#include "support/tools_process.h"

using namespace std::chrono_literals;

namespace {

using cli_test::kWait;
using cli_test::kZarn;

std::string listing(const std::string &dir) {
  std::string out;
  for (const auto &e : std::filesystem::directory_iterator(dir)) out += e.path().filename().string() + "\n";
  return out;
}

TEST(SendInput, StandardInputArrivesUnderItsName) {
  temp_dir in;
  const int port = 21311;
  child_process recv({kZarn, "recv", "--yes", "-p", std::to_string(port), "-d", in.path()});
  ASSERT_TRUE(recv.wait_for_err("receiving on port", kWait)) << recv.err();
  std::string data;
  for (int i = 0; i < 70000; ++i) data += static_cast<char>(i * 7 % 251);
  child_process send({kZarn, "send", "--plain", "127.0.0.1:" + std::to_string(port), "-", "--name", "dump.bin"});
  send.write_input(data);
  send.close_input();
  EXPECT_EQ(send.wait_exit(kWait), 0) << send.err();
  EXPECT_EQ(send.out(), "sent standard input as 'dump.bin' to 127.0.0.1:" + std::to_string(port) + "\n");
  ASSERT_TRUE(recv.wait_for_out("received #1: ", kWait)) << recv.out();
  EXPECT_EQ(read_file(in.file("dump.bin")), data);
  EXPECT_EQ(recv.stop(SIGTERM, kWait), 0);
}

TEST(SendInput, TextIsPrintedOrKeptAsNameTxt) {
  temp_dir here, in;
  const int port = 21312;
  // No folder given: the current one, where the text leaves nothing.
  child_process printing({"/bin/sh", "-c", "cd \"$0\" && exec \"$1\" recv --yes -p \"$2\"", here.path(), kZarn,
                          std::to_string(port)});
  ASSERT_TRUE(printing.wait_for_err("receiving on port", kWait)) << printing.err();
  const std::string target = "127.0.0.1:" + std::to_string(port);
  run_result r = run_command({kZarn, "send", "--plain", target, "--text", "door code 4711"}, kWait);
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(printing.wait_for_out("text #1 from 127.0.0.1: door code 4711\n", kWait)) << printing.out();
  r = run_command({kZarn, "send", "--plain", target, "--text", "two\nlines\x1b[2J", "--name", "n"}, kWait);
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(printing.wait_for_out("text #2 from 127.0.0.1:\n  two\n  lines\\x1b[2J\n", kWait)) << printing.out();
  EXPECT_EQ(printing.stop(SIGTERM, kWait), 0);
  EXPECT_EQ(printing.out().find("received #"), std::string::npos) << printing.out();
  EXPECT_EQ(listing(here.path()), "") << "a printed text is not kept";

  // With a folder, kept as NAME.txt, never over a file of that name.
  write_file(in.file("note.txt"), "older");
  child_process keeping({kZarn, "recv", "--yes", "--json", "-p", std::to_string(port), "-d", in.path()});
  ASSERT_TRUE(keeping.wait_for_err("receiving on port", kWait)) << keeping.err();
  r = run_command({kZarn, "send", "--plain", target, "--text", "milk, eggs", "--name", "note"}, kWait);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "sent the text as 'note.zarn-text' to 127.0.0.1:" + std::to_string(port) + "\n");
  ASSERT_TRUE(keeping.wait_for_out("\"event\":\"stored\"", kWait)) << keeping.out();
  EXPECT_EQ(keeping.stop(SIGTERM, kWait), 0);
  EXPECT_EQ(read_file(in.file("note.txt")), "older");
  EXPECT_EQ(read_file(in.file("note.txt.1")), "milk, eggs");
  const auto events = parse_json_lines(keeping.out());
  const auto texts = events_named(events, "text");
  ASSERT_EQ(texts.size(), 1u) << keeping.out();
  EXPECT_EQ(texts[0].at("text").text, "milk, eggs");
  EXPECT_EQ(texts[0].at("name").text, "note");
  EXPECT_EQ(events_named(events, "stored").at(0).at("path").text, in.file("note.txt.1"));
  EXPECT_EQ(events_named(events, "offer").at(0).at("text").text, "true");
}

TEST(SendPhases, ALogNamesEachPhaseThatLasts) {
  temp_dir files;
  // More than the socket buffers hold, so that the data stops while the
  // receiver has not accepted.
  write_file(files.file("big.bin"), std::string(24 << 20, 'p'));
  cli_test::slow_receiver peer({2000ms, 0, 0ms, 2000ms});
  const std::string target = "127.0.0.1:" + std::to_string(peer.port());
  const run_result r = run_command({kZarn, "send", "--plain", target, files.file("big.bin")}, 30s);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string quoted = "zarn: '" + files.file("big.bin") + "': ";
  const std::size_t waiting = r.err.find(quoted + "waiting for " + target + " to accept\xe2\x80\xa6\n");
  const std::size_t verifying = r.err.find(quoted + "verifying\xe2\x80\xa6\n");
  EXPECT_NE(waiting, std::string::npos) << r.err;
  EXPECT_NE(verifying, std::string::npos) << r.err;
  EXPECT_LT(waiting, verifying) << r.err;
  // The rate counts from the acceptance: the two seconds of waiting make no
  // slow transfer of a fast one.
  EXPECT_EQ(r.err.find(" B/s)"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("KB/s)"), std::string::npos) << r.err;
}

TEST(RecvFolder, AFileOrAnUnwritableFolderIsRefusedAtStart) {
  temp_dir dir;
  write_file(dir.file("somefile"), "x");
  run_result r = run_command({kZarn, "recv", "--yes", "-p", "21313", "-d", dir.file("somefile")}, kWait);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: cannot store files in '" + dir.file("somefile") + "': not a folder\n");

  // Root writes anywhere: the folder is unwritable for another user only.
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
  const std::string locked = dir.file("locked");
  ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  r = run_command({"/bin/sh", "-c",
                   "cd \"$0\" && exec setpriv --reuid=65534 --regid=65534 --clear-groups \"$1\" recv --yes -p 21314",
                   locked, kZarn},
                  kWait);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "error: cannot store files in '.': Permission denied\n");
}

}  // namespace
