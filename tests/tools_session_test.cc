// SPDX-License-Identifier: MIT
// zarn send to zarn recv with batches: several files, or a folder, are one
// offer asked about once (y/N/l), judged as a whole, and followed file by
// file on both ends, each with its line and the receiver's reason, to a
// summary; a refused batch writes nothing; a folder arrives as its tree, or
// as an archive with --tar.
// Runs in a private network namespace: both ends start discovery.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/cli_peers.h"
#include "support/temp_dir.h"
#include "support/tools_process.h"

namespace {

using namespace cli_test;

// Every entry below `root`: "d" for a folder, "l:TARGET" for a symbolic
// link, "f:CONTENT" for a file.
std::map<std::string, std::string> tree_of(const std::string &root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> tree;
  for (const fs::directory_entry &e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    if (e.is_symlink())
      tree[rel] = "l:" + fs::read_symlink(e.path()).string();
    else if (e.is_directory())
      tree[rel] = "d";
    else
      tree[rel] = "f:" + read_file(e.path().string());
  }
  return tree;
}

// The positions of `lines` in `text`, each after the one before: -1 for the
// first one missing or out of order.
int in_order(const std::string &text, const std::vector<std::string> &lines) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    at = text.find(lines[i], at);
    if (at == std::string::npos) return static_cast<int>(i);
    at += lines[i].size();
  }
  return -1;
}

// A sender with a key of its own (apart from the receiver's), and a
// receiver storing into a folder of the test's own.
class Session : public testing::Test {
 protected:
  void SetUp() override {
    sender_id_ = work_.file("sender-id");
    in_ = work_.file("in");
    ASSERT_EQ(mkdir(in_.c_str(), 0755), 0);
  }

  void start_recv(int port, const std::vector<std::string> &flags) {
    port_ = port;
    std::vector<std::string> argv = {kZarn, "recv", "-p", std::to_string(port), "-d", in_};
    argv.insert(argv.end(), flags.begin(), flags.end());
    recv_ = std::make_unique<child_process>(argv);
    ASSERT_TRUE(recv_->wait_for_err("receiving on port", kWait)) << recv_->err();
  }
  void TearDown() override {
    if (recv_) {
      EXPECT_EQ(recv_->stop(SIGTERM, kWait), 0) << recv_->err();
    }
  }

  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }
  std::unique_ptr<child_process> send(const std::vector<std::string> &files) {
    std::vector<std::string> argv = {kZarn, "send", "--identity", sender_id_, "--trust-new", target()};
    argv.insert(argv.end(), files.begin(), files.end());
    return std::make_unique<child_process>(argv);
  }

  // The receiver knows the sender's key as `name`.
  void trust_sender(const std::string &name) {
    const run_result id = run_command({kZarn, "id", "--identity", sender_id_}, kWait);
    ASSERT_EQ(id.status, 0) << id.err;
    const std::size_t at = id.out.find("SHA256:");
    ASSERT_NE(at, std::string::npos) << id.out;
    const run_result t = run_command({kZarn, "trust", name, id.out.substr(at, 50)}, kWait);
    ASSERT_EQ(t.status, 0) << t.err;
  }

  temp_dir work_;
  std::string sender_id_, in_;
  int port_ = 0;
  std::unique_ptr<child_process> recv_;
};

TEST_F(Session, OneQuestionForTheBatchThenALineForEachFileAndASummary) {
  for (const char *n : {"a.txt", "b.txt", "c.txt"}) write_file(work_.file(n), std::string("data-") + n[0]);
  write_file(in_ + "/b.txt", "old");  // taken: the batch's b.txt is stored beside it
  trust_sender("laptop");
  start_recv(21301, {"--ask"});
  const auto sender = send({work_.file("a.txt"), work_.file("b.txt"), work_.file("c.txt")});

  const std::string prompt = "accept 3 files (18 B) from laptop (127.0.0.1, known key)? [y/N/l] ";
  ASSERT_TRUE(recv_->wait_for_err(prompt, kWait)) << recv_->err() << recv_->out();
  EXPECT_NE(recv_->out().find("offer #1: 'a.txt and 2 more' 3 files, 18 B (18 bytes) from laptop (127.0.0.1), "
                              "known key\n"),
            std::string::npos)
      << recv_->out();
  recv_->write_input("a\n");  // no "a" for a batch
  ASSERT_TRUE(recv_->wait_for_err("please answer y, n or l\n" + prompt, kWait)) << recv_->err();
  recv_->write_input("l\n");
  ASSERT_TRUE(recv_->wait_for_err("  #2 'a.txt' 6 B\n  #3 'b.txt' 6 B\n  #4 'c.txt' 6 B\n" + prompt, kWait))
      << recv_->err();
  recv_->write_input("y\n");

  ASSERT_TRUE(recv_->wait_for_out("batch #1: 'a.txt and 2 more': 3 of 3 files stored\n", kWait)) << recv_->out();
  EXPECT_EQ(in_order(recv_->out(), {"accepted #1\n", "received #2: " + in_ + "/a.txt\n",
                                    "received #3: " + in_ + "/b.txt.1 (stored as b.txt.1)\n",
                                    "received #4: " + in_ + "/c.txt\n", "batch #1: "}),
            -1)
      << recv_->out();
  EXPECT_EQ(count_of(recv_->err(), "accept "), 3u) << "asked once (and again after 'a' and 'l'): " << recv_->err();
  EXPECT_EQ(read_file(in_ + "/a.txt"), "data-a");
  EXPECT_EQ(read_file(in_ + "/b.txt"), "old");
  EXPECT_EQ(read_file(in_ + "/b.txt.1"), "data-b");
  EXPECT_EQ(read_file(in_ + "/c.txt"), "data-c");

  EXPECT_EQ(sender->wait_exit(kWait), 0) << sender->err();
  EXPECT_EQ(sender->out(), "sent '" + work_.file("a.txt") + "' to " + target() + "\nsent '" + work_.file("b.txt") +
                               "' to " + target() + "\nsent '" + work_.file("c.txt") + "' to " + target() + "\n");
  EXPECT_NE(sender->err().find("zarn: 3 of 3 files confirmed\n"), std::string::npos) << sender->err();
}

// Refused by the person, by a hidden name with --yes, by the size limit: one
// line on each end, and nothing of the batch in the receiving folder.
TEST_F(Session, ARefusedBatchWritesNothing) {
  const struct {
    const char *label;
    std::vector<std::string> flags;
    std::string answer;
    std::string rejected;  // the receiver's line
  } cases[] = {
      {"answered_no", {"--ask"}, "n\n", "rejected #1\n"},
      {"hidden_with_yes", {"-y"}, "", "rejected #1: hidden name 'photos/.git/config'; use --allow-hidden to accept\n"},
      {"over_the_limit", {"-y", "--max-size", "10"}, "",
       "rejected #1: larger than the receiver's limit of 10 B (10 bytes)\n"},
  };
  const std::string src = work_.file("photos");
  for (const std::string &d : {src, src + "/sub", src + "/.git"}) ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;
  write_file(src + "/a.txt", "alpha");
  write_file(src + "/sub/b.txt", "bravo");
  write_file(src + "/.git/config", "c");
  int port = 21310;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    start_recv(port++, c.flags);
    const auto sender = send({src});
    if (!c.answer.empty()) {
      ASSERT_TRUE(recv_->wait_for_err("accept 3 files (11 B, 1 with a hidden name!) from ", kWait)) << recv_->err();
      recv_->write_input(c.answer);
    }
    ASSERT_TRUE(recv_->wait_for_out(c.rejected + "failed #1: 'photos': rejected\n", kWait)) << recv_->out();
    EXPECT_EQ(sender->wait_exit(kWait), 1) << sender->err();
    EXPECT_EQ(count_of(sender->err(), " not sent: "), 1u) << sender->err();
    EXPECT_NE(sender->err().find("error: 'photos' (3 files) not sent: "), std::string::npos) << sender->err();
    EXPECT_NE(sender->err().find("rejected"), std::string::npos) << sender->err();
    EXPECT_EQ(sender->out(), "");
    EXPECT_EQ(recv_->out().find("received #"), std::string::npos) << recv_->out();
    EXPECT_EQ(recv_->stop(SIGTERM, kWait), 0) << recv_->err();
    recv_.reset();
    EXPECT_EQ(run_command({"/bin/ls", "-A", in_}, kWait).out, "");
  }
}

// Nested folders, names beyond ASCII and with a newline, a folder of that
// name already there: the tree arrives as it was sent, its files stored
// beside what was there; what a batch of files cannot carry is named.
TEST_F(Session, AFolderWithNestedFoldersArrivesIntact) {
  const std::string src = work_.file("photos");
  for (const std::string &d : {src, src + "/sub", src + "/sub/deep", src + "/empty"})
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;
  write_file(src + "/a.txt", "top");
  write_file(src + "/sub/deep/b.bin", std::string(200000, '\x7e'));
  write_file(src + "/sub/new\nline", "odd name");
  write_file(src + "/caf\xc3\xa9.txt", "utf8");
  ASSERT_EQ(symlink("a.txt", (src + "/link").c_str()), 0);
  ASSERT_EQ(mkdir((in_ + "/photos").c_str(), 0755), 0);
  write_file(in_ + "/photos/a.txt", "there before");
  start_recv(21320, {"-y"});
  const auto sender = send({src + "/"});

  ASSERT_TRUE(recv_->wait_for_out("batch #1: 'photos': 4 of 4 files stored\n", kWait)) << recv_->out();
  EXPECT_EQ(count_of(recv_->out(), "received #"), 4u) << recv_->out();
  EXPECT_NE(recv_->out().find(": " + in_ + "/photos/a.txt.1 (stored as a.txt.1)\n"), std::string::npos)
      << recv_->out();
  EXPECT_EQ(sender->wait_exit(kWait), 0) << sender->err();
  EXPECT_NE(sender->err().find("zarn: warning: skipping '" + src + "/link': a symbolic link\n"), std::string::npos)
      << sender->err();
  EXPECT_NE(sender->err().find("zarn: warning: skipping '" + src + "/empty': an empty folder\n"), std::string::npos)
      << sender->err();
  EXPECT_NE(sender->out().find("sent '" + src + "/sub/deep/b.bin' as 'photos/sub/deep/b.bin' to " + target() + "\n"),
            std::string::npos)
      << sender->out();

  std::map<std::string, std::string> want = tree_of(src);
  want.erase("link");
  want.erase("empty");
  want["a.txt.1"] = want["a.txt"];
  want["a.txt"] = "f:there before";
  EXPECT_EQ(tree_of(in_ + "/photos"), want);
}

// A file that the receiver cannot store fails alone, with the receiver's
// reason on both ends, while the rest of the batch is stored.
TEST_F(Session, AFileThatFailsHasTheReceiversReasonOnBothEnds) {
  const std::string src = work_.file("docs");
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  write_file(src + "/full.txt", "no room for this name");
  write_file(src + "/fine.txt", "stored");
  // Every name that full.txt could take is taken.
  ASSERT_EQ(mkdir((in_ + "/docs").c_str(), 0755), 0);
  write_file(in_ + "/docs/full.txt", "");
  for (int i = 1; i <= 999; ++i) write_file(in_ + "/docs/full.txt." + std::to_string(i), "");
  start_recv(21330, {"-y"});
  const auto sender = send({src});

  ASSERT_TRUE(recv_->wait_for_out("batch #1: 'docs': 1 of 2 files stored, 1 failed\n", kWait)) << recv_->out();
  EXPECT_EQ(in_order(recv_->out(), {"received #2: " + in_ + "/docs/fine.txt\n",
                                    "failed #3: 'docs/full.txt': no free name\n"}),
            -1)
      << recv_->out();
  EXPECT_EQ(read_file(in_ + "/docs/fine.txt"), "stored");
  EXPECT_EQ(sender->wait_exit(kWait), 1) << sender->err();
  EXPECT_NE(sender->err().find("error: '" + src + "/full.txt' not sent: no free name\n"), std::string::npos)
      << sender->err();
  EXPECT_NE(sender->out().find("sent '" + src + "/fine.txt' as 'docs/fine.txt' to "), std::string::npos)
      << sender->out();
  EXPECT_NE(sender->err().find("zarn: 1 of 2 files confirmed\n"), std::string::npos) << sender->err();
}

// With --tar each folder is one archive among the batch's files, unpacked
// by a receiver that extracts, links and empty folders included.
TEST_F(Session, WithTarTheFoldersAreArchivesOfTheBatch) {
  SKIP_WITHOUT_FOLDERS();
  for (const std::string name : {"one", "two"}) {
    const std::string src = work_.file(name);
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((src + "/empty").c_str(), 0755), 0);
    write_file(src + "/f.txt", name);
    ASSERT_EQ(symlink("f.txt", (src + "/link").c_str()), 0);
  }
  start_recv(21340, {"-y", "--extract"});
  const run_result r = run_command({kZarn, "send", "--tar", "--identity", sender_id_, "--trust-new", target(),
                                    work_.file("one"), work_.file("two")},
                                   kWait);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("sent '" + work_.file("two") + "' as 'two.tar' to "), std::string::npos) << r.out;
  ASSERT_TRUE(recv_->wait_for_out("batch #1: 'one.tar and 1 more': 2 of 2 files stored\n", kWait)) << recv_->out();
  for (const std::string name : {"one", "two"}) {
    ASSERT_TRUE(recv_->wait_for_out(": " + in_ + "/" + name + " (3 entries)\n", kWait)) << recv_->out();
    EXPECT_EQ(tree_of(in_ + "/" + name), tree_of(work_.file(name)));
  }
}

}  // namespace
