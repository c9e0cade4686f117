// SPDX-License-Identifier: MIT
// netlab: simulated hosts on one machine, for multi-host tests.
//
// A lab is one "switch" network namespace holding a bridge (br0, STP off) and
// N host namespaces, each with one veth (veth0) whose other end is a port of
// that bridge. Host i (0-based) has the address 10.231.0.(11 + i) in
// 10.231.0.0/16 (10.231.1.x and up past 244 hosts) and an on-link default
// route through veth0, so limited broadcasts (255.255.255.255) reach every
// host, the sender included, and the machine's identity lookup reports the
// 10.231 address. Nothing is routed or bridged to the namespace the test runs
// in: a lab can be built from inside a private namespace (run_in_netns.sh)
// too, since namespaces are named by bind mounts, not by network.
//
// Labs are built, entered and removed by scripts/netlab.sh, the helper that
// the benchmarks and the scripts use too; it names each lab after the test's
// pid and start time, and building a lab first removes the labs whose owner
// is gone (a killed test), killing what still runs inside them. The
// destructor kills every process the lab spawned (by pid), then deletes the
// lab's namespaces.
//
// Needs root and the `ip` program (iproute2); fault rules need `nft`
// (nftables). Tests check unavailable_reason() first and skip:
//
//   if (auto why = netlab::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
//   netlab::lab lab(3);
//   netlab::process &a = lab.spawn(0, {agent_path(), "..."});
//   EXPECT_EQ(a.command("peers_start 0"), "0");
//
// Processes are spawned as `netlab.sh exec --hostname NAME LAB I CMD`, which
// runs `ip netns exec H unshare --uts sh -c 'hostname NAME; exec CMD'`, each
// exec replacing the last, so the pid of the process object is the pid of
// CMD itself. Its stdin and stdout are pipes (line
// commands in, line answers out); its stderr goes to a file kept until the
// process object goes, readable with stderr_text().
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "core/fd.h"

namespace netlab {

// Why no lab can be built here, or "" when one can (netlab.sh check: root,
// iproute2, util-linux, and a namespace that can really be made).
std::string unavailable_reason();
// True when `program` is an executable in PATH (e.g. "nft" before fault rules).
bool have_program(const std::string &program);

struct run_result {
  int status = -1;     // exit status; -1 when it did not exit normally
  std::string output;  // standard output and standard error together
};

// Runs argv[0] (looked up in PATH) with the arguments, feeds it `input` on
// standard input and waits for it to end. No shell is involved.
run_result run(const std::vector<std::string> &argv, const std::string &input = "");

// A child process with its stdin and stdout on pipes and its stderr in a file.
class process {
 public:
  // Starts argv (argv[0] looked up in PATH). `env` entries "NAME=VALUE" are
  // added to the inherited environment; "-NAME" removes NAME from it.
  // Throws std::runtime_error when the process cannot be started.
  process(const std::vector<std::string> &argv, const std::vector<std::string> &env = {});
  ~process();  // kills the process (SIGKILL) if it still runs, and reaps it
  process(const process &) = delete;
  process &operator=(const process &) = delete;

  pid_t pid() const { return pid_; }

  // Writes `line` and a newline to the process's stdin.
  bool write_line(const std::string &line);
  // Reads one line of its stdout (newline removed) within timeout_ms.
  // False on timeout or end of output.
  bool read_line(std::string *line, int timeout_ms);
  // write_line, then read_line: the answer, or "<no answer>" when there was
  // none within timeout_ms.
  std::string command(const std::string &line, int timeout_ms = 10000);

  // Everything the process has written to stderr so far.
  std::string stderr_text() const;
  const std::string &stderr_path() const { return stderr_path_; }

  // Sends `sig` to the process (by its pid). No-op once it has been reaped.
  void signal(int sig);
  // Waits up to timeout_ms for the process to end. Returns its exit status,
  // 128 + signal when killed by a signal, or -1 when it still runs.
  int wait(int timeout_ms);
  bool running();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  unique_fd in_, out_;
  std::string pending_;  // bytes of stdout read beyond the last line returned
  std::string stderr_path_;
};

struct host {
  std::string ns;       // network namespace name
  std::string name;     // host name given to processes spawned in it
  std::string address;  // dotted IPv4 address on veth0
};

struct lab_options {
  std::string name_prefix = "host";  // host i is named name_prefix + (i + 1)
};

class lab {
 public:
  // Builds the switch and `hosts` hosts. Throws std::runtime_error (with the
  // failing command's output) when setup fails; what was built is removed.
  explicit lab(int hosts, lab_options options = {});
  ~lab();
  lab(const lab &) = delete;
  lab &operator=(const lab &) = delete;

  int size() const { return static_cast<int>(hosts_.size()); }
  const host &at(int i) const { return hosts_.at(static_cast<std::size_t>(i)); }
  const std::string &switch_ns() const { return switch_ns_; }

  // Runs argv inside host i's network namespace and waits for it.
  run_result exec(int i, const std::vector<std::string> &argv, const std::string &input = "");

  // Starts argv inside host i, with the host's own name in a UTS namespace of
  // its own. `env` as for process. The lab owns the process; the reference
  // stays valid until the lab goes.
  process &spawn(int i, const std::vector<std::string> &argv, const std::vector<std::string> &env = {});

  // A socket of the given domain and type created inside host i's network
  // namespace; it stays there and may be used from any thread. Lets a test
  // send crafted datagrams from a host's address, or listen as a host.
  unique_fd socket_in(int i, int domain, int type);

  // Loads an nftables ruleset (nft -f syntax) inside host i; throws on error.
  void add_nft_rules(int i, const std::string &ruleset);
  // Drops `percent` % of the UDP datagrams that arrive at host i for `port`
  // (table "inet fault", chain "input"; its rule counts what it dropped).
  void drop_udp_input(int i, int port, int percent);

 private:
  void teardown();

  std::string name_;  // the lab's name in netlab.sh
  std::string switch_ns_;
  std::vector<host> hosts_;
  std::vector<std::unique_ptr<process>> processes_;
};

// The address of host i (0-based) in a lab.
std::string host_address(int i);

}  // namespace netlab
