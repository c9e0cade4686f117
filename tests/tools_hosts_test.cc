// The zarn program between simulated hosts: who is listed as a receiver, a
// receiver found by its device name in any case, and the sender named by its
// device name beside its address.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/json_lines.h"
#include "support/netlab.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;

namespace {

const std::string kZarn = ZARN_CLI_PATH;

// Everything `p` writes to standard output until it ends (bounded).
std::string output_of(netlab::process &p, int timeout_ms) {
  std::string out, line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (p.read_line(&line, 200)) {
      out += line + "\n";
    } else if (!p.running()) {
      while (p.read_line(&line, 100)) out += line + "\n";
      break;
    }
  }
  return out;
}

bool has_line(const std::string &text, const std::string &start, const std::string &end) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t eol = text.find('\n', at);
    const std::string line = text.substr(at, eol - at);
    if (line.rfind(start, 0) == 0 && line.size() >= end.size() &&
        line.compare(line.size() - end.size(), end.size(), end) == 0)
      return true;
    if (eol == std::string::npos) break;
    at = eol + 1;
  }
  return false;
}

TEST(ZarnBetweenHosts, ReceiversListedFoundByNameInAnyCaseAndSendersNamed) {
  if (auto why = netlab::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  netlab::lab lab(3, {"Desk"});  // Desk1 receives, Desk2 only looks, Desk3 sends
  temp_dir inbox, files;
  write_file(files.file("note.txt"), "hello");

  netlab::process &recv = lab.spawn(0, {kZarn, "recv", "-y", "-d", inbox.path()});
  netlab::process &bystander = lab.spawn(1, {kZarn, "peers", "--watch", "--seconds", "60"});

  netlab::process &list = lab.spawn(2, {kZarn, "peers", "--seconds", "3"});
  const std::string receivers = output_of(list, 10000);
  EXPECT_EQ(list.wait(5000), 0);
  EXPECT_TRUE(has_line(receivers, "Desk1 ", " 10.231.0.11  19876")) << receivers;
  EXPECT_EQ(receivers.find("Desk2"), std::string::npos) << "a host that only looks is no receiver:\n" << receivers;

  netlab::process &all = lab.spawn(2, {kZarn, "peers", "--all", "--seconds", "3"});
  const std::string everyone = output_of(all, 10000);
  EXPECT_EQ(all.wait(5000), 0);
  EXPECT_TRUE(has_line(everyone, "NAME ", " RECEIVES")) << everyone;
  EXPECT_TRUE(has_line(everyone, "Desk1 ", " yes")) << everyone;
  EXPECT_TRUE(has_line(everyone, "Desk2 ", " no")) << everyone;

  // A bare target that no resolver knows is a peer's device name.
  // For scripts: one object per peer, then a summary.
  netlab::process &json = lab.spawn(2, {kZarn, "peers", "--all", "--json", "--seconds", "3"});
  const std::string objects = output_of(json, 10000);
  EXPECT_EQ(json.wait(5000), 0);
  const std::vector<json_object> events = parse_json_lines(objects);
  bool desk1 = false, desk2 = false;
  for (const json_object &e : events) {
    ASSERT_EQ(e.count("!error"), 0u) << objects;
    if (e.at("event").text != "peer") continue;
    if (e.at("name").text == "Desk1")
      desk1 = e.at("address").text == "10.231.0.11" && e.at("port").text == "19876" && e.at("port").type == json_value::number &&
              e.at("receiver").text == "true";
    if (e.at("name").text == "Desk2") desk2 = e.at("receiver").text == "false";
  }
  EXPECT_TRUE(desk1 && desk2) << objects;
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().at("event").text, "summary") << objects;

  netlab::process &send = lab.spawn(2, {kZarn, "send", "dESK1", files.file("note.txt")});
  const std::string sent = output_of(send, 20000);
  EXPECT_EQ(send.wait(5000), 0) << send.stderr_text();
  EXPECT_EQ(sent, "sent '" + files.file("note.txt") + "' to 10.231.0.11:19876\n") << send.stderr_text();
  EXPECT_EQ(read_file(inbox.file("note.txt")), "hello");
  EXPECT_NE(send.stderr_text().find("zarn: 'dESK1' is the peer Desk1 at 10.231.0.11:19876; sending to it"),
            std::string::npos)
      << send.stderr_text();
  // One that no peer has either: the failure points to the list of peers.
  netlab::process &unknown = lab.spawn(2, {kZarn, "send", "--seconds", "1", "nobody", files.file("note.txt")});
  EXPECT_EQ(unknown.wait(15000), 1);
  EXPECT_NE(unknown.stderr_text().find("error: cannot resolve 'nobody'"), std::string::npos) << unknown.stderr_text();
  EXPECT_NE(unknown.stderr_text().find("(see 'zarn peers')"), std::string::npos) << unknown.stderr_text();

  recv.signal(SIGTERM);
  const std::string shown = output_of(recv, 10000);
  EXPECT_EQ(recv.wait(5000), 0) << recv.stderr_text();
  EXPECT_NE(shown.find("offer #1: 'note.txt' 5 B (5 bytes) from Desk3 (10.231.0.13)\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("received #1: " + inbox.file("note.txt") + "\n"), std::string::npos) << shown;
  bystander.signal(SIGTERM);
  EXPECT_EQ(bystander.wait(5000), 0);
}

}  // namespace
