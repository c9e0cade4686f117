// SPDX-License-Identifier: MIT
// zarn send driven as a user would, against a receiver written here that
// checks each stream byte by byte: outcomes and the exit status, receivers
// that are unreachable, plain or slow to accept, peers looked for by name,
// and the first contact with a receiver's key on a terminal.
// Runs in a private network namespace: `zarn send` starts discovery.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/cli_peers.h"
#include "support/temp_dir.h"
#include "support/tools_process.h"

using namespace std::chrono_literals;

namespace {

using namespace cli_test;

TEST(SendCommand, SendsEachFileAndSucceedsWhenAllAreConfirmed) {
  temp_dir dir;
  write_file(dir.file("one.txt"), "first file");
  write_file(dir.file("two.bin"), std::string(300000, '\x5a'));
  raw_receiver peer({{"one.txt", ACK}, {"two.bin", ACK}});
  const run_result r = run_command(
      {kZarn, "send", "--plain", "127.0.0.1:" + std::to_string(peer.port()), dir.file("one.txt"), dir.file("two.bin")},
      kWait);
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(peer.got().size(), 2u);
  EXPECT_EQ(peer.got()[0].name, "one.txt");
  EXPECT_EQ(peer.got()[0].data, "first file");
  EXPECT_EQ(peer.got()[1].name, "two.bin");
  EXPECT_EQ(peer.got()[1].data.size(), 300000u);
  EXPECT_TRUE(peer.got()[0].checksum_ok && peer.got()[1].checksum_ok);
  const std::string target = "127.0.0.1:" + std::to_string(peer.port());
  EXPECT_NE(r.out.find("sent '" + dir.file("one.txt") + "' to " + target + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("sent '" + dir.file("two.bin") + "' to " + target + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find('\r'), std::string::npos) << "not a terminal: no carriage return: " << r.err;
  EXPECT_NE(r.err.find("zarn: '" + dir.file("one.txt") + "' 10 B in "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("2 of 2 files confirmed"), std::string::npos) << r.err;
}

TEST(SendCommand, FailsWhenAnyFileIsNotConfirmed) {
  temp_dir dir;
  write_file(dir.file("good"), "g");
  write_file(dir.file("bad"), "b");
  write_file(dir.file("odd"), "o");
  // NAK, then a byte that is no verdict: neither confirms a file.
  raw_receiver peer({{"bad", NAK}, {"odd", 0x41}, {"good", ACK}});
  const run_result r = run_command({kZarn, "send", "--plain", "127.0.0.1:" + std::to_string(peer.port()), dir.file("bad"),
                                    dir.file("odd"), dir.file("missing"), dir.file("good")},
                                   kWait);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(peer.got().size(), 3u) << "the missing file never reaches the network";
  EXPECT_NE(r.err.find("error: '" + dir.file("bad") + "' not sent: send failed: the receiver answered NAK"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("error: '" + dir.file("odd") + "' not sent: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("error: '" + dir.file("missing") + "' not sent: "), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("sent '" + dir.file("good") + "'"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("1 of 4 files confirmed"), std::string::npos) << r.err;
}

// A receiver of the plain protocol only: it reads what comes, takes it for
// a header it cannot use, and closes, as older receivers and those without
// a key do with a handshake.
TEST(SendCommand, ReceiverWithoutSecureTransfersIsNotUsedSilently) {
  temp_dir dir;
  write_file(dir.file("secret-name.txt"), "secret content");
  int port = 0;
  const int fd = loopback_listener(&port);
  std::string seen;
  std::thread old_receiver([&] {
    for (;;) {
      const int c = accept(fd, nullptr, nullptr);
      if (c < 0) return;
      set_timeouts(c);
      char buf[4096];
      const ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n > 0) seen.append(buf, static_cast<std::size_t>(n));
      close(c);
    }
  });
  const std::string target = "127.0.0.1:" + std::to_string(port);
  const run_result r = run_command({kZarn, "send", target, dir.file("secret-name.txt")}, kWait);
  shutdown(fd, SHUT_RDWR);
  old_receiver.join();
  close(fd);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("error: " + target + " does not accept secure transfers; nothing was sent\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("'zarn send --plain'"), std::string::npos) << r.err;
  EXPECT_FALSE(seen.empty()) << "nothing reached the receiver: the test shows nothing";
  EXPECT_EQ(seen.find("secret"), std::string::npos) << "the file's name or content left in the clear";
}

// The count says what the batch would have sent: a folder sent securely
// goes as its files, with --tar as one archive.
TEST(SendCommand, BatchStopsAtOnceWhenTheReceiverIsNotReachable) {
  temp_dir dir;
  std::vector<std::string> files;
  for (int i = 0; i < 12; ++i) {
    write_file(dir.file("f" + std::to_string(i)), "data");
    files.push_back(dir.file("f" + std::to_string(i)));
  }
  const std::string folder = dir.file("photos");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((folder + "/2026").c_str(), 0755), 0);
  for (const char *name : {"/a.jpg", "/2026/b.jpg", "/2026/c.jpg"}) write_file(folder + name, "jpg");
  const struct {
    const char *label;
    std::vector<std::string> options, operands;
    const char *count;
  } cases[] = {
      {"files", {}, files, "12 files"},
      {"a folder and a file", {}, {folder, files[0]}, "4 files"},
      {"a folder as an archive", {"--tar"}, {folder, files[0]}, "2 files"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> argv = {kZarn, "send"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.push_back("127.0.0.1:1");
    argv.insert(argv.end(), c.operands.begin(), c.operands.end());
    const run_result r = run_command(argv, kWait);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("error: send failed: connect to 127.0.0.1:1 failed: Connection refused\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(std::string("error: receiver not reachable: ") + c.count + " not sent\n"), std::string::npos)
        << r.err;
    // One line says why, not one per file.
    EXPECT_EQ(count_of(r.err, "connect to"), 1u) << r.err;
  }
}

TEST(SendCommand, SaysWhileTheReceiverHasNotAccepted) {
  temp_dir dir;
  // Larger than what the socket buffers hold, so the data stops moving.
  write_file(dir.file("big.bin"), std::string(16 << 20, 'w'));
  const int port = 21041;
  child_process z({kZarn, "recv", "--ask", "-p", std::to_string(port), "-d", dir.file("")});
  ASSERT_TRUE(z.wait_for_err("receiving on port", kWait)) << z.err();
  child_process send({kZarn, "send", "--trust-new", "127.0.0.1:" + std::to_string(port), dir.file("big.bin")});
  ASSERT_TRUE(z.wait_for_err("accept #1 'big.bin'", kWait)) << z.err();
  ASSERT_TRUE(send.wait_for_err("zarn: '" + dir.file("big.bin") + "': waiting for 127.0.0.1:" + std::to_string(port) +
                                    " to accept",
                                kWait))
      << send.err();
  z.write_input("y\n");
  EXPECT_EQ(send.wait_exit(kWait), 0) << send.err();
  EXPECT_EQ(send.err().find('\r'), std::string::npos) << "not a terminal: no carriage return";
  EXPECT_EQ(z.stop(SIGTERM, kWait), 0);
}

TEST(SendCommand, NobodyListeningIsAFailure) {
  temp_dir dir;
  write_file(dir.file("f"), "data");
  // Port 1 on loopback: nothing listens in a fresh namespace.
  const run_result r = run_command({kZarn, "send", "127.0.0.1:1", dir.file("f")}, kWait);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not sent"), std::string::npos) << r.err;
}

// The socket inodes of the established TCP connections to `port` on
// loopback, from their connecting side, as /proc/net/tcp lists them.
std::set<std::string> connections_to(int port) {
  char want[16];
  std::snprintf(want, sizeof want, ":%04X", port);
  std::set<std::string> inodes;
  std::istringstream table(read_file("/proc/net/tcp"));
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, skip, inode;
    f >> slot >> local >> remote >> state;
    for (int i = 0; i < 5; ++i) f >> skip;  // queues, timers, retransmits, uid, timeout
    f >> inode;
    if (state == "01" && remote.size() > 5 && remote.substr(remote.size() - 5) == want) inodes.insert(inode);
  }
  return inodes;
}

// The socket inodes that process `pid` holds open.
std::set<std::string> sockets_of(pid_t pid) {
  std::set<std::string> inodes;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR *d = opendir(fds.c_str());
  if (d == nullptr) return inodes;
  while (const dirent *e = readdir(d)) {
    char target[64] = "";
    const std::string link = fds + "/" + e->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    const std::string t(target, n > 0 ? static_cast<std::size_t>(n) : 0);
    if (t.rfind("socket:[", 0) == 0) inodes.insert(t.substr(8, t.size() - 9));
  }
  closedir(d);
  return inodes;
}

// The processes that `pid` started, over all its threads.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> kids;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR *d = opendir(tasks.c_str());
  if (d == nullptr) return kids;
  while (const dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::istringstream list(read_file(tasks + "/" + e->d_name + "/children"));
    for (pid_t kid; list >> kid;) kids.push_back(kid);
  }
  closedir(d);
  return kids;
}

// One process sends the whole batch: while a receiver that asks holds it
// undecided (a secure batch: one offer over one connection; a plain one: 8
// offers of 20 files, 8 connections), every connection is zarn send's own,
// and no process it started holds any of them. Then every file arrives.
TEST(SendCommand, OneProcessSendsTheBatch) {
  const struct {
    const char *label;
    std::string how;  // --plain or --trust-new
    std::size_t connections;
    std::string answer;
  } cases[] = {{"secure_session", "--trust-new", 1, "y\n"}, {"plain_sends", "--plain", 8, "a\n"}};
  int port = 21046;  // and 21047
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    temp_dir dir;
    child_process z({kZarn, "recv", "--ask", "--identity", dir.file("desk"), "-p", std::to_string(port), "-d",
                     dir.file("in")});
    ASSERT_TRUE(z.wait_for_err("receiving on port", kWait)) << z.err();
    std::vector<std::string> argv = {kZarn, "send", c.how, "--identity", dir.file("laptop"),
                                     "127.0.0.1:" + std::to_string(port++)};
    for (int i = 0; i < 20; ++i) {
      write_file(dir.file("f" + std::to_string(i)), "file " + std::to_string(i));
      argv.push_back(dir.file("f" + std::to_string(i)));
    }
    child_process send(argv);
    ASSERT_TRUE(z.wait_for_err("? [y/N/", kWait)) << z.err();
    std::set<std::string> open_now;
    for (auto deadline = std::chrono::steady_clock::now() + kWait;
         open_now.size() < c.connections && std::chrono::steady_clock::now() < deadline;) {
      z.wait_for_err("\x01", 20ms);
      open_now = connections_to(port - 1);
    }
    ASSERT_EQ(open_now.size(), c.connections) << "files in flight: " << z.err();
    const std::set<std::string> own = sockets_of(send.pid());
    for (const std::string &inode : open_now)
      EXPECT_EQ(own.count(inode), 1u) << "a connection zarn send does not hold";
    for (pid_t kid : children_of(send.pid()))
      for (const std::string &inode : sockets_of(kid))
        EXPECT_EQ(open_now.count(inode), 0u) << "process " << kid << " holds a connection of the batch";
    z.write_input(c.answer);
    EXPECT_EQ(send.wait_exit(kWait), 0) << send.err();
    EXPECT_EQ(count_of(send.out(), "sent '"), 20u) << send.out();
    for (int i = 0; i < 20; ++i)
      EXPECT_EQ(read_file(dir.file("in/f" + std::to_string(i))), "file " + std::to_string(i));
    EXPECT_EQ(z.stop(SIGTERM, kWait), 0);
  }
}

// The first Ctrl-C while files are in flight ends the batch at once: the
// receiver sees each connection cut, and stores nothing.
TEST(SendCommand, InterruptCutsTheSendsUnderWay) {
  temp_dir dir;
  const int port = 21048;
  child_process z({kZarn, "recv", "--ask", "-p", std::to_string(port), "-d", dir.file("in")});
  ASSERT_TRUE(z.wait_for_err("receiving on port", kWait)) << z.err();
  // Sparse: read at once, far longer to store than the wait below.
  for (const char *name : {"a.bin", "b.bin"}) {
    write_file(dir.file(name), "");
    ASSERT_EQ(truncate(dir.file(name).c_str(), off_t{2} << 30), 0);
  }
  child_process send({kZarn, "send", "--plain", "127.0.0.1:" + std::to_string(port), dir.file("a.bin"),
                      dir.file("b.bin")});
  ASSERT_TRUE(z.wait_for_out("offer #2", kWait)) << z.out() << z.err();
  z.write_input("a\n");
  ASSERT_TRUE(z.wait_for_out("accepted #2", kWait)) << z.out();
  const auto stopped = std::chrono::steady_clock::now();
  EXPECT_EQ(send.stop(SIGINT, kWait), 130) << send.err();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 2s) << "not at once";
  EXPECT_NE(send.err().find("zarn: interrupted\n"), std::string::npos) << send.err();
  EXPECT_EQ(send.out(), "");
  ASSERT_TRUE(z.wait_for_out("failed #1", kWait)) << z.out();
  ASSERT_TRUE(z.wait_for_out("failed #2", kWait)) << z.out();
  EXPECT_EQ(count_of(z.out(), "connection lost after "), 2u) << z.out();
  EXPECT_EQ(z.stop(SIGTERM, kWait), 0);
  EXPECT_EQ(run_command({"/bin/ls", "-A", dir.file("in")}, kWait).out, "");
}

// Discovery's UDP port is bound in this namespace (the program listens).
bool udp_port_bound(int port) {
  char want[16];
  std::snprintf(want, sizeof want, ":%04X ", port);
  const std::string table = read_file("/proc/net/udp");
  return table.find(want) != std::string::npos;
}

// The first Ctrl-C (or SIGTERM, SIGHUP) ends the program at once while it
// looks for the peer.
TEST(SendCommand, InterruptStopsThePeerSearchAtOnce) {
  temp_dir dir;
  write_file(dir.file("f"), "data");
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    child_process send({kZarn, "send", "--peer", "nobody-here", "--seconds", "60", dir.file("f")});
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!udp_port_bound(9877) && std::chrono::steady_clock::now() < deadline) send.wait_for_err("\x01", 20ms);
    ASSERT_TRUE(udp_port_bound(9877));
    EXPECT_EQ(send.stop(sig, kWait), 130) << send.err();
    EXPECT_NE(send.err().find("zarn: interrupted\n"), std::string::npos) << send.err();
    EXPECT_EQ(send.err().find("no peer named"), std::string::npos) << send.err();
  }
}

TEST(SendCommand, UnknownPeerNameFails) {
  temp_dir dir;
  write_file(dir.file("f"), "data");
  const run_result r = run_command({kZarn, "send", "--peer", "nobody-here", "--seconds", "1", dir.file("f")}, kWait);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no peer named 'nobody-here'"), std::string::npos) << r.err;
}

// On a terminal, the first send to a receiver shows its key and the
// verification code and asks; "n" sends nothing and remembers nothing, "y"
// trusts the key for good. The code is the one the receiver shows.
TEST(SendTrust, FirstContactOnATerminalAsksAndKeepsTheAnswer) {
  temp_dir dir;
  const std::string desk = dir.file("desk"), laptop = dir.file("laptop"), inbox = dir.file("in");
  write_file(dir.file("f.txt"), "hello");
  const run_result id = run_command({kZarn, "id", "--identity", desk}, kWait);
  ASSERT_EQ(id.status, 0) << id.err;
  const std::size_t fp_at = id.out.find("fingerprint  SHA256:");
  ASSERT_NE(fp_at, std::string::npos) << id.out;
  const std::string desk_key = id.out.substr(fp_at + 13, 50);

  const int port = 21045;
  const std::string target = "127.0.0.1:" + std::to_string(port);
  child_process z({kZarn, "recv", "-y", "--identity", desk, "-p", std::to_string(port), "-d", inbox});
  ASSERT_TRUE(z.wait_for_err("receiving on port", kWait)) << z.err();
  for (const char *answer : {"n", "y"}) {
    SCOPED_TRACE(answer);
    pty_child send({kZarn, "send", "--identity", laptop, target, dir.file("f.txt")}, 100);
    ASSERT_TRUE(send.wait_for("trust this key and send? [y/N] ", kWait)) << send.seen();
    EXPECT_NE(send.seen().find("first contact with " + target + "; its key is\r\n  " + desk_key + "\r\n"),
              std::string::npos)
        << send.seen();
    send.type(std::string(answer) + "\n");
    if (std::string(answer) == "n") {
      EXPECT_TRUE(send.wait_for("error: key not trusted; nothing was sent", kWait)) << send.seen();
      EXPECT_EQ(read_file(laptop + "/known_peers"), "");
      EXPECT_EQ(read_file(inbox + "/f.txt"), "");
      continue;
    }
    EXPECT_TRUE(send.wait_for("sent '" + dir.file("f.txt") + "' to " + target, kWait)) << send.seen();
    const std::size_t code_at = send.seen().find("verification code ");
    ASSERT_NE(code_at, std::string::npos) << send.seen();
    ASSERT_TRUE(z.wait_for_out("received #1: ", kWait)) << z.out();
    EXPECT_NE(z.out().find("(verification code " + send.seen().substr(code_at + 18, 9) + ")\n"), std::string::npos)
        << z.out() << send.seen();
  }
  EXPECT_NE(read_file(laptop + "/known_peers").find("\n" + target + " " + desk_key + " "), std::string::npos)
      << read_file(laptop + "/known_peers");
  EXPECT_EQ(read_file(inbox + "/f.txt"), "hello");
  // Known now: sent without a question, from a pipe too.
  const run_result again = run_command({kZarn, "send", "--identity", laptop, target, dir.file("f.txt")}, kWait);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(z.stop(SIGTERM, kWait), 0);

  // A key that others may read is refused, and the message names it.
  ASSERT_EQ(chmod((desk + "/key.pem").c_str(), 0644), 0);
  const run_result open_key = run_command({kZarn, "id", "--identity", desk}, kWait);
  EXPECT_EQ(open_key.status, 1);
  EXPECT_NE(open_key.err.find("error: cannot open this machine's key: identity key " + desk + "/key.pem"),
            std::string::npos)
      << open_key.err;
}

}  // namespace
