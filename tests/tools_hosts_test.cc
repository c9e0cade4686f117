// SPDX-License-Identifier: MIT
// The zarn program between simulated hosts: who is listed as a receiver, a
// receiver found by its device name in any case, and the sender named by its
// device name beside its address; trust on first use, and the refusal of a
// machine that passes for a known one.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "support/json_lines.h"
#include "support/netlab.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;

namespace {

// The build supplies the path as a macro. The tests run the real program as separate processes and
// judge it only by its standard output, standard error, exit status and the files it leaves
// behind.
const std::string kZarn = ZARN_CLI_PATH;

// Everything `p` writes to standard output until it ends (bounded).
std::string output_of(netlab::process &p, int timeout_ms) {
  std::string out, line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    // The wait is cut into slices of 200 ms so that the loop regularly gets back to the deadline
    // and to the check whether the process still runs.
    if (p.read_line(&line, 200)) {
      out += line + "\n";
    } else if (!p.running()) {
      while (p.read_line(&line, 100)) out += line + "\n";
      // The process has ended, but lines may still be buffered from before its end; they are
      // drained first, or the last words of a short run would be lost.
      break;
    }
  }
  // Running out of time is not reported here: the text read so far is returned, and callers check
  // the exit status with wait() afterwards.
  return out;
}

// Looks for one line that has both the given start and the given end. What lies between is
// ignored, so column padding does not matter: "Desk1 " and " yes       new" match however wide the
// columns in between are.
bool has_line(const std::string &text, const std::string &start, const std::string &end) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t eol = text.find('\n', at);
    // On a last line without a newline, eol is npos and the count becomes huge; substr cuts it
    // down to the rest of the text.
    const std::string line = text.substr(at, eol - at);
    // rfind from position 0 can match only at the very start. The size test must come before the
    // subtraction below it, which would wrap around for a line shorter than `end` and make compare
    // throw.
    if (line.rfind(start, 0) == 0 && line.size() >= end.size() &&
        line.compare(line.size() - end.size(), end.size(), end) == 0)
      return true;
    // Without this stop, npos + 1 would wrap to 0 and the search would start over from the first
    // line for ever.
    if (eol == std::string::npos) break;
    at = eol + 1;
  }
  return false;
}

// Each simulated host keeps its key and known peers in a folder of its own.
struct configs {
  // One root holds the folders of the test's hosts; host 1, for example, gets "host1" in it.
  temp_dir root;
  std::vector<std::string> env(int i) const { return {"XDG_CONFIG_HOME=" + folder(i)}; }
  std::string folder(int i) const { return root.file("host" + std::to_string(i)); }
  // This is the folder a process started with env(i) uses, since the program's files lie in "zarn"
  // below XDG_CONFIG_HOME. It lets `--identity` commands prepare or inspect the same key and known
  // peers as the spawned host.
  std::string identity(int i) const { return folder(i) + "/zarn"; }
};

// Waits until `text` shows in what `p` wrote to standard error.
bool err_shows(netlab::process &p, const std::string &text, int timeout_ms = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The whole text is searched on each round, so words written before the call count too. A
  // process that ends without them is not noticed: the wait then lasts until the deadline.
  while (p.stderr_text().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A host's fingerprint, as `zarn id` prints it (the key is made on first use).
std::string fingerprint_of(const configs &c, int i) {
  const netlab::run_result r = netlab::run({kZarn, "id", "--identity", c.identity(i)});
  const std::string tag = "fingerprint  ";
  const std::size_t at = r.output.find(tag);
  // An empty string stands for failure; callers assert a length of 50 before they rely on the
  // result.
  if (r.status != 0 || at == std::string::npos) return "";
  // A fingerprint has 50 characters: 7 for "SHA256:" and 43 for the digest in base64 without
  // padding.
  return r.output.substr(at + tag.size(), 50);
}

TEST(ZarnBetweenHosts, ReceiversListedFoundByNameInAnyCaseAndSendersNamed) {
  if (auto why = netlab::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  netlab::lab lab(3, {"Desk"});  // Desk1 receives, Desk2 only looks, Desk3 sends
  temp_dir inbox, files;
  configs cfg;
  write_file(files.file("note.txt"), "hello");

  netlab::process &recv = lab.spawn(0, {kZarn, "recv", "-y", "-d", inbox.path()}, cfg.env(0));
  // The 60 seconds keep this host present through the listings below; the test ends it with
  // SIGTERM once it is no longer needed.
  netlab::process &bystander = lab.spawn(1, {kZarn, "peers", "--watch", "--seconds", "60"}, cfg.env(1));

  netlab::process &list = lab.spawn(2, {kZarn, "peers", "--seconds", "3"}, cfg.env(2));
  const std::string receivers = output_of(list, 10000);
  EXPECT_EQ(list.wait(5000), 0);
  // "new" because Desk3 has not yet met the key of Desk1.
  EXPECT_TRUE(has_line(receivers, "Desk1 ", " 10.231.0.11  19876  new")) << receivers;
  EXPECT_EQ(receivers.find("Desk2"), std::string::npos) << "a host that only looks is no receiver:\n" << receivers;

  // With --all the host that only looks appears as well, marked as no receiver and without a key.
  netlab::process &all = lab.spawn(2, {kZarn, "peers", "--all", "--seconds", "3"}, cfg.env(2));
  const std::string everyone = output_of(all, 10000);
  EXPECT_EQ(all.wait(5000), 0);
  EXPECT_TRUE(has_line(everyone, "NAME ", " RECEIVES  KEY")) << everyone;
  EXPECT_TRUE(has_line(everyone, "Desk1 ", " yes       new")) << everyone;
  EXPECT_TRUE(has_line(everyone, "Desk2 ", " no        none")) << everyone;

  // For scripts: one object per peer, then a summary.
  netlab::process &json = lab.spawn(2, {kZarn, "peers", "--all", "--json", "--seconds", "3"});
  const std::string objects = output_of(json, 10000);
  EXPECT_EQ(json.wait(5000), 0);
  const std::vector<json_object> events = parse_json_lines(objects);
  bool desk1 = false, desk2 = false;
  for (const json_object &e : events) {
    // This has to stop the test before the at() calls below, which throw when a field is missing.
    ASSERT_EQ(e.count("!error"), 0u) << objects;
    // Other events, such as the closing summary, carry no peer to check.
    if (e.at("event").text != "peer") continue;
    if (e.at("name").text == "Desk1")
      desk1 = e.at("address").text == "10.231.0.11" && e.at("port").text == "19876" && e.at("port").type == json_value::number &&
              e.at("receiver").text == "true";
    if (e.at("name").text == "Desk2") desk2 = e.at("receiver").text == "false";
  }
  EXPECT_TRUE(desk1 && desk2) << objects;
  // back() on an empty vector is undefined, so this is an assertion and not a mere expectation.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().at("event").text, "summary") << objects;

  // A bare target that no resolver knows is a peer's device name.
  netlab::process &send = lab.spawn(2, {kZarn, "send", "--trust-new", "dESK1", files.file("note.txt")}, cfg.env(2));
  const std::string sent = output_of(send, 20000);
  EXPECT_EQ(send.wait(5000), 0) << send.stderr_text();
  // Standard output holds the result line and nothing else; the note on how the name was resolved
  // is looked for on standard error.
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

  // The receiver runs until it is told to stop, and output_of reads until the process ends, so the
  // signal comes first. Ending this way counts as success, with status 0.
  recv.signal(SIGTERM);
  const std::string shown = output_of(recv, 10000);
  EXPECT_EQ(recv.wait(5000), 0) << recv.stderr_text();
  // The sender gave no name on its command line, yet the offer shows its device name beside the
  // address. The text stops at "SHA256:" as the key itself is not compared here.
  EXPECT_NE(shown.find("offer #1: 'note.txt' 5 B (5 bytes) from Desk3 (10.231.0.13), new key SHA256:"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("received #1: " + inbox.file("note.txt") + "\n"), std::string::npos) << shown;
  bystander.signal(SIGTERM);
  EXPECT_EQ(bystander.wait(5000), 0);
}

// Advertisements that host i sends, every 100 ms, until it goes: the name
// of another machine, with the fingerprint given or with none.
class spoofer {
 public:
  spoofer(netlab::lab &lab, int i, const std::string &datagram)
      : fd_(lab.socket_in(i, AF_INET, SOCK_DGRAM)), datagram_(datagram) {
    const int on = 1;
    // Without SO_BROADCAST the kernel refuses to send to the broadcast address.
    setsockopt(fd_.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    thread_ = std::thread([this] {
      sockaddr_in to {};
      to.sin_family = AF_INET;
      to.sin_port = htons(9877);
      to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
      while (!stop_) {
        sendto(fd_.get(), datagram_.data(), datagram_.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  // The thread uses the members through `this`, so it must be joined before they are destroyed;
  // destroying a joinable std::thread would also end the program. The join can take about 100 ms,
  // the length of one sleep.
  ~spoofer() {
    stop_ = true;
    thread_.join();
  }

 private:
  unique_fd fd_;
  std::string datagram_;
  // Written by the destructor and read by the thread, hence atomic.
  std::atomic<bool> stop_{false};
  // Declared last, so the socket, the text and the flag are constructed before a thread can touch
  // them.
  std::thread thread_;
};

// Host 0 receives, host 1 sends, host 2 passes for host 0 later on.
TEST(ZarnTrust, FirstContactTrustedOnPurposeAndAMachinePassingForAKnownOneRefused) {
  if (auto why = netlab::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  netlab::lab lab(3, {"h"});
  temp_dir inbox, files;
  configs cfg;
  write_file(files.file("note.txt"), "hello");
  // The keys are made before any host starts, so the fingerprints that both sides should show are
  // known in advance.
  const std::string desk_key = fingerprint_of(cfg, 0), laptop_key = fingerprint_of(cfg, 1);
  ASSERT_EQ(desk_key.size(), 50u) << desk_key;

  netlab::process &recv = lab.spawn(0, {kZarn, "recv", "-y", "-d", inbox.path()}, cfg.env(0));
  // The senders start only once the receiver says it is ready.
  ASSERT_TRUE(err_shows(recv, "receiving on port")) << recv.stderr_text();

  // Without a terminal, a key never met is not trusted by itself.
  netlab::process &shy = lab.spawn(1, {kZarn, "send", "--peer", "h1", files.file("note.txt")}, cfg.env(1));
  EXPECT_EQ(output_of(shy, 15000), "");
  EXPECT_EQ(shy.wait(5000), 1);
  EXPECT_NE(shy.stderr_text().find("h1 (10.231.0.11:19876) is not known yet; nothing was sent"), std::string::npos)
      << shy.stderr_text();
  // The refusal shows the fingerprint, so that the user can compare it, and names the option that
  // accepts it.
  EXPECT_NE(shy.stderr_text().find(desk_key), std::string::npos) << shy.stderr_text();
  EXPECT_NE(shy.stderr_text().find("--trust-new"), std::string::npos) << shy.stderr_text();
  // A refused first contact must not leave a record, or the next attempt would find the key known.
  EXPECT_EQ(read_file(cfg.identity(1) + "/known_peers"), "");

  netlab::process &first =
      lab.spawn(1, {kZarn, "send", "--trust-new", "--peer", "h1", files.file("note.txt")}, cfg.env(1));
  EXPECT_EQ(output_of(first, 15000), "sent '" + files.file("note.txt") + "' to 10.231.0.11:19876\n")
      << first.stderr_text();
  EXPECT_EQ(first.wait(5000), 0);
  const std::string said = first.stderr_text();
  const std::size_t code_at = said.find("(verification code ");
  ASSERT_NE(code_at, std::string::npos) << said;
  // "(verification code " is 19 characters long, and the code after it takes 9. It is kept for
  // comparison with what the receiver prints.
  const std::string code = said.substr(code_at + 19, 9);
  // The newline in front ties the match to the start of a line, so the entry is for exactly the
  // name h1.
  EXPECT_NE(read_file(cfg.identity(1) + "/known_peers").find("\nh1 " + desk_key + " 20"), std::string::npos)
      << read_file(cfg.identity(1) + "/known_peers");

  // Known now: no question, no note.
  netlab::process &again = lab.spawn(1, {kZarn, "send", "--peer", "h1", files.file("note.txt")}, cfg.env(1));
  EXPECT_EQ(output_of(again, 15000), "sent '" + files.file("note.txt") + "' to 10.231.0.11:19876\n")
      << again.stderr_text();
  EXPECT_EQ(again.wait(5000), 0);
  EXPECT_EQ(again.stderr_text().find("trust"), std::string::npos) << again.stderr_text();

  // A plain offer from a host that advertises nothing.
  write_file(files.file("plain.txt"), "clear");
  netlab::process &plain = lab.spawn(2, {kZarn, "send", "--plain", "10.231.0.11", files.file("plain.txt")}, cfg.env(2));
  EXPECT_EQ(plain.wait(15000), 0) << plain.stderr_text();

  // Stopping the receiver yields its full output and also silences the real h1, whose name the
  // last part of the test takes over.
  recv.signal(SIGTERM);
  const std::string shown = output_of(recv, 10000);
  EXPECT_EQ(recv.wait(5000), 0) << recv.stderr_text();
  EXPECT_NE(shown.find("offer #1: 'note.txt' 5 B (5 bytes) from h2 (10.231.0.12), new key " + laptop_key +
                       " (verification code " + code + ")\n"),
            std::string::npos)
      << "both machines show the same code:\n" << shown;
  // This is offer #3 because the refused first attempt never became an offer: the two sends from
  // h2 took #1 and #2. The sender may be shown as a bare address or as a name with the address in
  // parentheses; both forms pass.
  EXPECT_TRUE(has_line(shown, "offer #3: 'plain.txt' 5 B (5 bytes) from ", "10.231.0.13, UNENCRYPTED") ||
              has_line(shown, "offer #3: 'plain.txt' 5 B (5 bytes) from ", "10.231.0.13), UNENCRYPTED"))
      << shown;
  EXPECT_EQ(read_file(inbox.file("plain.txt")), "clear");

  // h1 is gone; h3 calls itself h1 now, with a key of its own, then with
  // none. Nothing may even connect to it.
  unique_fd trap = lab.socket_in(2, AF_INET, SOCK_STREAM);
  // The zeroed address means every interface of the host, and port 20000 is the one the false
  // advertisements give.
  sockaddr_in at {};
  at.sin_family = AF_INET;
  at.sin_port = htons(20000);
  ASSERT_EQ(bind(trap.get(), reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
  // The kernel completes connections to a listening socket even if nobody calls accept, so a
  // sender that connected would leave a trace here for the poll below.
  ASSERT_EQ(listen(trap.get(), 8), 0);
  // 7 + 42 + 1 = 50 characters, the same length as a real fingerprint.
  const std::string other_key = "SHA256:" + std::string(42, 'x') + "0";
  // Each case gives the advertisement, extra options for the sender, and the pieces of text that
  // must all appear in its refusal. The last case shows that asking for --plain does not get round
  // a known key.
  const struct {
    const char *label;
    std::string datagram;
    std::vector<std::string> flags;
    std::vector<std::string> said;
  } cases[] = {
      {"another key", "{\"name\":\"h1\",\"os\":\"linux\",\"port\":20000,\"fp\":\"" + other_key + "\"}", {},
       {"h1 (10.231.0.13:20000) presents another key than the one known for it; nothing was sent", desk_key,
        other_key, "'zarn trust h1 " + other_key + "'", "'zarn forget h1'"}},
      {"no key", "{\"name\":\"h1\",\"os\":\"linux\",\"port\":20000}", {},
       {"h1 (10.231.0.13:20000) presents no key, though its key is known; nothing was sent", desk_key,
        "'zarn forget h1'"}},
      {"no key, plain asked for", "{\"name\":\"h1\",\"os\":\"linux\",\"port\":20000}", {"--plain"},
       {"presents no key"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    // Lives for one round only: its destructor stops the thread before the next case begins to
    // advertise something else.
    const spoofer fake(lab, 2, c.datagram);
    std::vector<std::string> argv = {kZarn, "send"};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    argv.insert(argv.end(), {"--peer", "h1", files.file("note.txt")});
    netlab::process &fooled = lab.spawn(1, argv, cfg.env(1));
    EXPECT_EQ(output_of(fooled, 15000), "");
    EXPECT_EQ(fooled.wait(5000), 1);
    for (const std::string &part : c.said)
      EXPECT_NE(fooled.stderr_text().find(part), std::string::npos) << part << "\n" << fooled.stderr_text();
  }
  // A timeout of 0 only looks and does not wait. The senders have all ended by now, so a result of
  // 0 covers the three cases at once.
  pollfd waiting {trap.get(), POLLIN, 0};
  EXPECT_EQ(poll(&waiting, 1, 0), 0) << "a sender connected to the machine passing for h1";
  EXPECT_NE(read_file(cfg.identity(1) + "/known_peers").find("\nh1 " + desk_key + " 20"), std::string::npos)
      << "the known key stays";
}

// Host 0 receives from known machines only; host 1 is known there, host 2
// is known with another key.
TEST(ZarnTrust, KnownOnlyWithYesAcceptsKnownMachinesAndRefusesTheRest) {
  if (auto why = netlab::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  netlab::lab lab(3, {"h"});
  temp_dir inbox, files;
  configs cfg;
  // Each file holds its own name, five characters, which is where the "5 B" in the offers comes
  // from.
  for (const char *name : {"a.txt", "b.txt", "c.txt"}) write_file(files.file(name), name);
  const std::string laptop_key = fingerprint_of(cfg, 1);
  ASSERT_EQ(laptop_key.size(), 50u) << laptop_key;
  // Host 0 learns h2's true key before the receiver starts, so the first offer comes from a known
  // machine.
  const netlab::run_result trusted = netlab::run({kZarn, "trust", "--identity", cfg.identity(0), "h2", laptop_key});
  ASSERT_EQ(trusted.status, 0) << trusted.output;
  // h3 was known with another key: its offers show the change.
  const std::string old_key = "SHA256:" + std::string(42, 'o') + "0";
  ASSERT_EQ(netlab::run({kZarn, "trust", "--identity", cfg.identity(0), "h3", old_key}).status, 0);

  netlab::process &recv = lab.spawn(0, {kZarn, "recv", "-y", "--known-only", "-d", inbox.path()}, cfg.env(0));
  ASSERT_TRUE(err_shows(recv, "from known machines only, accepting their offers")) << recv.stderr_text();

  // --trust-new settles the sender's side, which has not met the receiver either; what is left to
  // test is the receiver's decision. Each send is waited for before the next starts, which fixes
  // the offer numbers as #1, #2 and #3.
  netlab::process &known = lab.spawn(1, {kZarn, "send", "--trust-new", "10.231.0.11", files.file("a.txt")}, cfg.env(1));
  EXPECT_EQ(known.wait(15000), 0) << known.stderr_text();
  netlab::process &stranger =
      lab.spawn(2, {kZarn, "send", "--trust-new", "10.231.0.11", files.file("b.txt")}, cfg.env(2));
  EXPECT_EQ(stranger.wait(15000), 1) << stranger.stderr_text();
  netlab::process &plain = lab.spawn(2, {kZarn, "send", "--plain", "10.231.0.11", files.file("c.txt")}, cfg.env(2));
  EXPECT_EQ(plain.wait(15000), 1) << plain.stderr_text();

  recv.signal(SIGTERM);
  const std::string shown = output_of(recv, 10000);
  EXPECT_EQ(recv.wait(5000), 0) << recv.stderr_text();
  EXPECT_NE(shown.find("offer #1: 'a.txt' 5 B (5 bytes) from h2 (10.231.0.12), known key\n"), std::string::npos)
      << shown;
  EXPECT_NE(shown.find("received #1: " + inbox.file("a.txt") + "\n"), std::string::npos) << shown;
  // The line gives both the key presented now and the one on record, so a changed key can be told
  // from an unknown one.
  EXPECT_TRUE(has_line(shown, "offer #2: 'b.txt' 5 B (5 bytes) from h3 (10.231.0.13), CHANGED KEY SHA256:",
                       "; the key known for h3 is " + old_key))
      << shown;
  EXPECT_NE(shown.find("rejected #2: changed key (--known-only)\n"), std::string::npos) << shown;
  // A plain offer is turned away with a line of its own, "refused" and not "offer", but still
  // takes the next number.
  EXPECT_TRUE(has_line(shown, "refused #3: 'c.txt' 5 B from ",
                       ": plain offer refused: this receiver takes secure transfers only"))
      << shown;
  EXPECT_EQ(read_file(inbox.file("a.txt")), "a.txt");
  // Nothing from the two offers turned away may reach the inbox.
  EXPECT_EQ(read_file(inbox.file("b.txt")), "");
  EXPECT_EQ(read_file(inbox.file("c.txt")), "");
}

}  // namespace
