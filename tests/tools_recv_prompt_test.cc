// SPDX-License-Identifier: MIT
// zarn recv's questions: answers from a pipe or a terminal decide the offers
// asked about, together for offers that came together; on a terminal the
// prompt and the progress line fit its width, names escaped once.
// Runs in a private network namespace: `zarn recv` starts discovery.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/cli_peers.h"
#include "support/temp_dir.h"
#include "support/tools_process.h"

using namespace std::chrono_literals;

namespace {

using namespace cli_test;

TEST_F(RecvCommand, PromptAnswersDecideOffers) {
  start(21003, {"--ask"});
  raw_sender refused(port_);
  ASSERT_TRUE(refused.offer("a.txt", "first"));
  ASSERT_TRUE(zarn_->wait_for_err("accept #1 'a.txt' (5 B) from 127.0.0.1? [y/N/a] ", kWait)) << zarn_->err();
  zarn_->write_input("what\n");
  ASSERT_TRUE(zarn_->wait_for_err("please answer y, n or a", kWait)) << zarn_->err();
  zarn_->write_input("n\n");
  EXPECT_EQ(refused.verdict(), NAK);
  EXPECT_TRUE(refused.closed());
  ASSERT_TRUE(zarn_->wait_for_out("rejected #1\n", kWait)) << zarn_->out();

  raw_sender taken(port_);
  ASSERT_TRUE(taken.offer("b.txt", "second"));
  ASSERT_TRUE(zarn_->wait_for_err("accept #2 'b.txt'", kWait)) << zarn_->err();
  zarn_->write_input("Yes\n");
  EXPECT_EQ(taken.verdict(), ACK);
  ASSERT_TRUE(zarn_->wait_for_out("received #2: " + dir_.file("b.txt") + "\n", kWait)) << zarn_->out();
  EXPECT_EQ(read_file(dir_.file("b.txt")), "second");
  struct stat st;
  EXPECT_NE(stat(dir_.file("a.txt").c_str(), &st), 0) << "a rejected offer leaves no file";
}

TEST_F(RecvCommand, AnswersPipedInAdvanceAreUsedInOrder) {
  start(21004, {"--ask"});
  zarn_->write_input("n\ny\n");
  raw_sender first(port_);
  ASSERT_TRUE(first.offer("one", "1"));
  EXPECT_EQ(first.verdict(), NAK);
  raw_sender second(port_);
  ASSERT_TRUE(second.offer("two", "2"));
  EXPECT_EQ(second.verdict(), ACK);
  ASSERT_TRUE(zarn_->wait_for_out("received #2", kWait)) << zarn_->out();
}

TEST_F(RecvCommand, ClosedInputRefusesOffers) {
  start(21005, {"--ask"});
  zarn_->close_input();
  raw_sender s(port_);
  ASSERT_TRUE(s.offer("late.bin", "data"));
  EXPECT_EQ(s.verdict(), NAK);
  ASSERT_TRUE(zarn_->wait_for_out("rejected #1", kWait)) << zarn_->out();
}

TEST_F(RecvCommand, OffersThatComeTogetherAreAskedAboutTogether) {
  start(21012, {"--ask"});
  std::vector<std::unique_ptr<raw_sender>> batch;
  for (const char *name : {"b1", "b2", "b3"}) {
    batch.push_back(std::make_unique<raw_sender>(port_));
    ASSERT_TRUE(batch.back()->offer(name, "12345"));
  }
  const std::string prompt = "accept 3 files (15 B) from 127.0.0.1? [y/N/a/l] ";
  ASSERT_TRUE(zarn_->wait_for_err(prompt, kWait)) << zarn_->err();
  zarn_->write_input("l\n");
  ASSERT_TRUE(zarn_->wait_for_err("  #3 'b3' 5 B\n" + prompt, kWait)) << zarn_->err();
  EXPECT_NE(zarn_->err().find("  #1 'b1' 5 B\n"), std::string::npos) << zarn_->err();
  zarn_->write_input("a\n");
  for (auto &s : batch) EXPECT_EQ(s->verdict(), ACK);
  // "a" goes on for further offers from the same sender.
  raw_sender more(port_);
  ASSERT_TRUE(more.offer("b4", "x"));
  EXPECT_EQ(more.verdict(), ACK);
  ASSERT_TRUE(zarn_->wait_for_out("received #4: " + dir_.file("b4") + "\n", kWait)) << zarn_->out();
  EXPECT_EQ(zarn_->err().find("accept #4"), std::string::npos) << zarn_->err();
  // ...and for none with a key from that address: another sender.
  temp_dir files;
  write_file(files.file("b5"), "x");
  child_process keyed({kZarn, "send", "--trust-new", "127.0.0.1:" + std::to_string(port_), files.file("b5")});
  ASSERT_TRUE(zarn_->wait_for_err("accept #5 'b5' (1 B) from ", kWait)) << zarn_->err();
  zarn_->write_input("y\n");
  EXPECT_EQ(keyed.wait_exit(kWait), 0) << keyed.err();
}

TEST(RecvPrompt, ShowsTheWholeNameEscapedOrCutInTheMiddle) {
  const std::string name70 = std::string(50, 'r') + "-final-3.pdf.desktop";
  ASSERT_EQ(name70.size(), 70u);
  const std::string tricky = "it's\xe2\x80\x8b.txt";  // a quote and U+200B
  const std::string ellipsis = "\xe2\x80\xa6";
  const struct {
    const char *label;
    std::string name;
    unsigned short columns;
    std::string shown;  // the prompt line
  } cases[] = {
      {"whole_70_bytes", name70, 160, "accept #1 '" + name70 + "' (1 B) from 127.0.0.1? [y/N/a] "},
      // 80 columns leave 36 for the name: its start, "…", and its end.
      {"cut_keeps_the_end", name70, 80,
       "accept #1 '" + name70.substr(0, 17) + ellipsis + name70.substr(70 - 18) + "' (1 B) from 127.0.0.1? [y/N/a] "},
      {"quote_and_zero_width", tricky, 80, "accept #1 'it\\'s\\u200b.txt' (1 B) from 127.0.0.1? [y/N/a] "},
      {"hidden_warned", ".profile", 80, "accept #1 '.profile' (1 B, hidden name!) from 127.0.0.1? [y/N/a] "},
  };
  int port = 21020;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    temp_dir dir;
    pty_child z({kZarn, "recv", "-p", std::to_string(port), "-d", dir.path()}, c.columns);
    ASSERT_TRUE(z.wait_for("receiving on port", kWait)) << z.seen();
    raw_sender s(port++);
    ASSERT_TRUE(s.offer(c.name, "x"));
    ASSERT_TRUE(z.wait_for(c.shown, kWait)) << z.seen();
    z.type("y\n");
    EXPECT_EQ(s.verdict(), ACK);
    ASSERT_TRUE(z.wait_for("received #1: ", kWait)) << z.seen();
    // The file stored is the one the prompt named.
    EXPECT_EQ(read_file(dir.file(c.name)), "x");
  }
}

// The receiver's progress line on a narrow terminal: names cut in their
// middle (escaped once, as everywhere else) until it fits, then the count of
// the transfers left out.
TEST(RecvTerminal, ProgressLineFitsTheTerminal) {
  temp_dir dir;
  const int port = 21025;
  pty_child z({kZarn, "recv", "-y", "-p", std::to_string(port), "-d", dir.path()}, 40);
  ASSERT_TRUE(z.wait_for("receiving on port", kWait)) << z.seen();
  raw_sender first(port);
  ASSERT_TRUE(first.header("a\x1bz" + std::string(30, 'x') + ".bin", 1000000) &&
              first.bytes(std::string(150000, 'b')));
  ASSERT_TRUE(z.wait_for("\rreceiving #1 a\\x1bz", kWait)) << z.seen();
  raw_sender second(port);
  ASSERT_TRUE(second.header("second-file.dat", 1000000) && second.bytes(std::string(150000, 'b')));
  ASSERT_TRUE(z.wait_for("\rreceiving #1 a\xe2\x80\xa6.bin 15%, +1 more\x1b[K", kWait)) << z.seen();
  EXPECT_EQ(z.seen().find("\\\\x1b"), std::string::npos) << z.seen();
}

}  // namespace
