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
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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

TEST(SendCommand, BatchStopsAtOnceWhenTheReceiverIsNotReachable) {
  temp_dir dir;
  std::vector<std::string> argv = {kZarn, "send", "127.0.0.1:1"};
  for (int i = 0; i < 12; ++i) {
    write_file(dir.file("f" + std::to_string(i)), "data");
    argv.push_back(dir.file("f" + std::to_string(i)));
  }
  const run_result r = run_command(argv, kWait);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("error: send failed: connect to 127.0.0.1:1 failed: Connection refused\n"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("error: receiver not reachable: 12 files not sent\n"), std::string::npos) << r.err;
  // One line says why, not one per file.
  EXPECT_EQ(count_of(r.err, "connect to"), 1u) << r.err;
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
