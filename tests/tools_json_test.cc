// SPDX-License-Identifier: MIT
// The zarn program's --json output, parsed as a script would: one object per
// event line on standard output, the field names the README documents, and
// names from the network carried exactly (or, for bytes that are no UTF-8,
// replaced), never breaking the line.
// Runs in a private network namespace: `zarn recv` starts discovery.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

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

std::string field(const json_object &o, const std::string &key) {
  const auto it = o.find(key);
  return it == o.end() ? "<absent>" : it->second.text;
}

// Every line of `out` is an object with an "event".
void expect_all_json(const std::vector<json_object> &events, const std::string &out) {
  EXPECT_FALSE(events.empty()) << out;
  for (const json_object &e : events) {
    EXPECT_EQ(e.count("!error"), 0u) << field(e, "!error");
    EXPECT_EQ(e.count("event"), 1u) << out;
  }
}

// The names of the events in order, for one id (or all, id 0), progress
// left out (whether one comes depends on timing).
std::string sequence(const std::vector<json_object> &events, int id = 0) {
  std::string s;
  for (const json_object &e : events)
    if ((id == 0 || field(e, "id") == std::to_string(id)) && field(e, "event") != "progress")
      s += (s.empty() ? "" : " ") + field(e, "event");
  return s;
}

// An offer written by hand, to give the receiver any name at all: the
// verdict on it.
int raw_offer(int port, const std::string &name, const std::string &data) {
  cli_test::raw_sender s(port);
  s.offer(name, data);
  return s.verdict();
}

TEST(JsonEvents, SendAndReceiveTellEachOutcomeAsObjects) {
  temp_dir in, files;
  write_file(files.file("report.pdf"), std::string(200000, 'r'));
  write_file(files.file(".bashrc"), "alias ls=rm");
  const int port = 21301;
  child_process recv({kZarn, "recv", "--yes", "--json", "-p", std::to_string(port), "-d", in.path()});
  ASSERT_TRUE(recv.wait_for_err("receiving on port", kWait)) << recv.err();

  const run_result send = run_command({kZarn, "send", "--plain", "--json", "127.0.0.1:" + std::to_string(port),
                                       files.file("report.pdf"), files.file(".bashrc")},
                                      kWait);
  EXPECT_EQ(send.status, 1) << send.err;  // the hidden name is refused
  const std::vector<json_object> sent = parse_json_lines(send.out);
  expect_all_json(sent, send.out);
  const auto stored = events_named(sent, "stored");
  ASSERT_EQ(stored.size(), 1u) << send.out;
  EXPECT_EQ(field(stored[0], "file"), files.file("report.pdf"));
  EXPECT_EQ(field(stored[0], "name"), "report.pdf");
  EXPECT_EQ(field(stored[0], "size"), "200000");
  EXPECT_EQ(field(stored[0], "target"), "127.0.0.1:" + std::to_string(port));
  const auto failed = events_named(sent, "failed");
  ASSERT_EQ(failed.size(), 1u) << send.out;
  EXPECT_EQ(field(failed[0], "name"), ".bashrc");
  EXPECT_NE(field(failed[0], "reason"), "") << send.out;
  const auto summary = events_named(sent, "summary");
  ASSERT_EQ(summary.size(), 1u) << send.out;
  EXPECT_EQ(sent.back().at("event").text, "summary") << "the summary comes last";
  EXPECT_EQ(field(summary[0], "files"), "2");
  EXPECT_EQ(field(summary[0], "stored"), "1");
  EXPECT_EQ(field(summary[0], "failed"), "1");
  // Human lines stay off standard output.
  EXPECT_EQ(send.out.find("sent '"), std::string::npos) << send.out;

  // A name no terminal should see raw, and a byte that is no UTF-8.
  const std::string hostile = std::string("\x1b[2J\"q\"\t\xe2\x80\xae") + "fdp.exe\xff";
  EXPECT_EQ(raw_offer(port, hostile, "x"), ACK);
  ASSERT_TRUE(recv.wait_for_out("\"event\":\"stored\",\"id\":3", kWait)) << recv.out();
  EXPECT_EQ(recv.stop(SIGTERM, kWait), 0) << recv.err();

  const std::vector<json_object> got = parse_json_lines(recv.out());
  expect_all_json(got, recv.out());
  EXPECT_EQ(got.back().at("event").text, "summary");
  const auto offers = events_named(got, "offer");
  ASSERT_EQ(offers.size(), 3u) << recv.out();
  // The two files of the batch travel at once: either may be offered first.
  const bool report_first = field(offers[0], "name") == "report.pdf";
  const json_object &report = offers[report_first ? 0 : 1];
  EXPECT_EQ(field(report, "name"), "report.pdf");
  EXPECT_EQ(field(report, "size"), "200000");
  EXPECT_EQ(report.at("size").type, json_value::number);
  EXPECT_EQ(field(report, "address"), "127.0.0.1");
  EXPECT_EQ(report.count("sender"), 1u);
  EXPECT_EQ(sequence(got, report_first ? 1 : 2), "offer accepted stored") << recv.out();
  EXPECT_EQ(sequence(got, report_first ? 2 : 1), "offer rejected failed") << recv.out();
  EXPECT_EQ(field(events_named(got, "stored")[0], "path"), in.file("report.pdf"));
  EXPECT_EQ(field(events_named(got, "failed")[0], "reason"), "rejected");
  EXPECT_EQ(field(offers[2], "name"), hostile.substr(0, hostile.size() - 1) + "\xef\xbf\xbd");
  const auto end = events_named(got, "summary")[0];
  EXPECT_EQ(field(end, "stored"), "2");
  EXPECT_EQ(field(end, "failed"), "1");
  // Escaped, not raw: no control byte, no reordering mark on the line.
  EXPECT_EQ(recv.out().find('\x1b'), std::string::npos);
  EXPECT_EQ(recv.out().find("\xe2\x80\xae"), std::string::npos);
  EXPECT_NE(recv.out().find("\\u001b[2J\\\"q\\\"\\t\\u202efdp.exe"), std::string::npos) << recv.out();
}

TEST(JsonEvents, ProgressAtMostEverySecondWhileDataFlows) {
  temp_dir files;
  write_file(files.file("big.bin"), std::string(32 << 20, 'b'));
  // The offer waits, then the data flows for about three seconds: 1 MiB
  // every 100 ms.
  cli_test::slow_receiver peer({1500ms, 1 << 20, 100ms, 0ms});
  const auto start = std::chrono::steady_clock::now();
  child_process send({kZarn, "send", "--plain", "--json", "127.0.0.1:" + std::to_string(peer.port()),
                      files.file("big.bin")});
  EXPECT_EQ(send.wait_exit(30s), 0) << send.err();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  const std::vector<json_object> sent = parse_json_lines(send.out());
  expect_all_json(sent, send.out());
  EXPECT_EQ(events_named(sent, "accepted").size(), 1u) << send.out();
  // A progress event tells the bytes sent so far, never twice a second.
  const auto progress = events_named(sent, "progress");
  ASSERT_FALSE(progress.empty()) << send.out();
  for (const json_object &p : progress) {
    EXPECT_EQ(field(p, "size"), std::to_string(32 << 20));
    EXPECT_EQ(p.at("sent").type, json_value::number);
    EXPECT_EQ(p.at("rate").type, json_value::number);
  }
  EXPECT_LE(progress.size(), static_cast<std::size_t>(seconds.count()) + 1) << send.out();
  EXPECT_EQ(events_named(sent, "stored").size(), 1u) << send.out();
}

// A secure batch: one offer with its files' count and total, each file's
// outcome naming its batch, and the batch's end; the sender tells each file.
TEST(JsonEvents, ABatchIsOneOfferThenItsFilesThenItsEnd) {
  temp_dir in, files;
  write_file(files.file("one.txt"), "first");
  write_file(files.file("two.txt"), "second");
  const int port = 21303;
  child_process recv({kZarn, "recv", "--yes", "--json", "-p", std::to_string(port), "-d", in.path()});
  ASSERT_TRUE(recv.wait_for_err("receiving on port", kWait)) << recv.err();
  const run_result send = run_command({kZarn, "send", "--trust-new", "--json", "127.0.0.1:" + std::to_string(port),
                                       files.file("one.txt"), files.file("two.txt")},
                                      kWait);
  EXPECT_EQ(send.status, 0) << send.err;
  const std::vector<json_object> sent = parse_json_lines(send.out);
  expect_all_json(sent, send.out);
  ASSERT_EQ(events_named(sent, "stored").size(), 2u) << send.out;
  EXPECT_EQ(field(events_named(sent, "stored")[1], "name"), "two.txt");
  EXPECT_EQ(field(events_named(sent, "summary")[0], "stored"), "2") << send.out;

  ASSERT_TRUE(recv.wait_for_out("\"event\":\"batch\"", kWait)) << recv.out();
  EXPECT_EQ(recv.stop(SIGTERM, kWait), 0) << recv.err();
  const std::vector<json_object> got = parse_json_lines(recv.out());
  expect_all_json(got, recv.out());
  EXPECT_EQ(sequence(got), "offer accepted stored stored batch summary") << recv.out();
  const json_object offer = events_named(got, "offer")[0];
  EXPECT_EQ(field(offer, "files"), "2");
  EXPECT_EQ(field(offer, "size"), "11");
  EXPECT_EQ(field(offer, "secure"), "true");
  const auto stored = events_named(got, "stored");
  for (const json_object &e : stored) EXPECT_EQ(field(e, "batch"), field(offer, "id")) << recv.out();
  EXPECT_EQ(field(stored[0], "name"), "one.txt");
  EXPECT_EQ(field(stored[1], "path"), in.file("two.txt"));
  const json_object end = events_named(got, "batch")[0];
  EXPECT_EQ(field(end, "id"), field(offer, "id"));
  EXPECT_EQ(field(end, "files"), "2");
  EXPECT_EQ(field(end, "stored"), "2");
  EXPECT_EQ(field(end, "failed"), "0");
  EXPECT_EQ(field(end, "reason"), "");
  EXPECT_EQ(field(events_named(got, "summary")[0], "stored"), "2");
}

}  // namespace
