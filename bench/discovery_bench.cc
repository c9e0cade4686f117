// How soon a host that starts discovery is listed by another.
//
//   discovery_bench [--tries 7]
//
// Simulated hosts: network namespaces whose veths are ports of one bridge
// that lives in a namespace of its own (nothing reaches the namespace this
// runs in). Host 0 runs discovery throughout and watches its peer table;
// each try starts discovery on a fresh host (its process already loaded and
// waiting) and measures the time from that host's zarn_peers_start to its
// address appearing in host 0's table. Prints each try and the median.
//
// Needs root and `ip` (iproute2); without them it says so and exits 77
// (skipped). Namespaces are named zb<pid>-...; those of runs whose process is
// gone are removed first, and this run's on the way out.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "zarn.h"

namespace {

using bench::now;

constexpr int kSkipped = 77;

// Runs argv (no shell) and returns its exit status and standard output.
int run(const std::vector<std::string> &argv, std::string *out = nullptr) {
  bench::child c(argv);
  std::string line, all;
  while (c.hear(&line, 10)) all += line + "\n";
  if (out) *out = all;
  return c.wait(10) ? 0 : 1;
}

std::string host_ip(int i) {
  char ip[32];
  std::snprintf(ip, sizeof ip, "10.231.0.%d", 11 + i);
  return ip;
}

class lab {
 public:
  explicit lab(int hosts) : prefix_(name_prefix()) {
    remove_stale();
    sw_ = prefix_ + "-s";
    ok_ = run({"ip", "netns", "add", sw_}) == 0 && run({"ip", "-n", sw_, "link", "set", "lo", "up"}) == 0 &&
          run({"ip", "-n", sw_, "link", "add", "br0", "type", "bridge", "stp_state", "0"}) == 0 &&
          run({"ip", "-n", sw_, "link", "set", "br0", "up"}) == 0;
    for (int i = 0; ok_ && i < hosts; ++i) {
      char port[16];
      std::snprintf(port, sizeof port, "p%d", i);
      const std::string h = host(i);
      ok_ = run({"ip", "netns", "add", h}) == 0 &&
            run({"ip", "-n", sw_, "link", "add", port, "type", "veth", "peer", "name", "veth0", "netns", h}) == 0 &&
            run({"ip", "-n", sw_, "link", "set", port, "master", "br0", "up"}) == 0 &&
            run({"ip", "-n", h, "link", "set", "lo", "up"}) == 0 &&
            run({"ip", "-n", h, "addr", "add", host_ip(i) + "/16", "dev", "veth0"}) == 0 &&
            run({"ip", "-n", h, "link", "set", "veth0", "up"}) == 0 &&
            run({"ip", "-n", h, "route", "add", "default", "dev", "veth0"}) == 0;
      if (ok_) made_.push_back(h);
    }
  }
  ~lab() {
    procs_.clear();  // kills what still runs (by pid)
    for (const auto &h : made_) run({"ip", "netns", "del", h});
    run({"ip", "netns", "del", sw_});
  }
  bool ok() const { return ok_; }
  std::string host(int i) const {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "-h%d", i);
    return prefix_ + suffix;
  }

  // Starts argv in host i under its own host name.
  bench::child &spawn(int i, const std::vector<std::string> &argv, const std::string &log) {
    char script[64];
    std::snprintf(script, sizeof script, "hostname bench-host-%d && exec \"$@\"", i);
    std::vector<std::string> full = {"ip", "netns", "exec", host(i), "unshare", "--uts", "sh", "-c", script, "sh"};
    full.insert(full.end(), argv.begin(), argv.end());
    procs_.push_back(std::make_unique<bench::child>(full, -1, log));
    return *procs_.back();
  }

 private:
  static std::string name_prefix() {
    char p[32];
    std::snprintf(p, sizeof p, "zb%ld", static_cast<long>(getpid()));
    return p;
  }
  // Namespaces zb<pid>-... of processes that no longer exist.
  static void remove_stale() {
    std::string list;
    run({"ip", "netns", "list"}, &list);
    std::istringstream in(list);
    std::string name;
    while (in >> name) {
      if (name.rfind("zb", 0) != 0) continue;
      const long pid = std::atol(name.c_str() + 2);
      if (pid <= 0 || kill(static_cast<pid_t>(pid), 0) == 0) continue;
      std::string pids;
      run({"ip", "netns", "pids", name}, &pids);
      std::istringstream p(pids);
      long victim;
      while (p >> victim) kill(static_cast<pid_t>(victim), SIGKILL);
      run({"ip", "netns", "del", name});
      std::string rest;
      std::getline(in, rest);  // "(id: N)" that may follow the name
    }
  }

  std::string prefix_, sw_;
  bool ok_ = false;
  std::vector<std::string> made_;
  std::vector<std::unique_ptr<bench::child>> procs_;
};

// Host 0: discovery throughout; on "expect IP" reports when IP is listed.
int role_observer() {
  if (zarn_peers_start(0) != 0) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  char line[128];
  while (std::fgets(line, sizeof line, stdin)) {
    char ip[64];
    if (std::sscanf(line, "expect %63s", ip) != 1) break;
    const double deadline = now() + 5;
    bool seen = false;
    while (!seen && now() < deadline) {
      for (int i = 0, n = zarn_peer_count(); i < n && !seen; ++i)
        seen = std::strcmp(zarn_peer_field(i, "ip"), ip) == 0;
      if (!seen) bench::sleep_s(0.0002);
    }
    std::printf(seen ? "seen %.9f\n" : "missed %.9f\n", now());
    std::fflush(stdout);
  }
  zarn_peers_stop();
  return 0;
}

// A new host: loaded and waiting; on "go" starts discovery and keeps it on.
int role_newcomer() {
  std::printf("ready\n");
  std::fflush(stdout);
  char line[16];
  if (!std::fgets(line, sizeof line, stdin)) return 1;
  const double t0 = now();
  const int rc = zarn_peers_start(0);
  std::printf("t0 %.9f\nrc %d\n", t0, rc);
  std::fflush(stdout);
  while (std::fgets(line, sizeof line, stdin)) {
  }
  zarn_peers_stop();
  return rc == 0 ? 0 : 1;
}

int drive(int tries) {
  if (geteuid() != 0 || std::system("command -v ip >/dev/null 2>&1") != 0) {
    std::printf("discovery: skipped (needs root and iproute2 for network namespaces)\n");
    return kSkipped;
  }
  const std::string self = bench::self_path();
  bench::temp_dir tmp;
  const std::string log = tmp.path() + "/children.log";
  lab l(tries + 1);
  if (!l.ok()) {
    std::printf("discovery: cannot build the simulated hosts\n");
    return 1;
  }
  bench::child &observer = l.spawn(0, {self, "--role", "observer"}, log);
  std::string v;
  if (!observer.hear_key("ready", &v, 20)) return std::printf("observer did not start\n"), 1;
  std::printf("discovery: %d tries, one new host each, watched from %s\n", tries, host_ip(0).c_str());
  std::vector<double> ms;
  for (int i = 1; i <= tries; ++i) {
    bench::child &nc = l.spawn(i, {self, "--role", "newcomer"}, log);
    if (!nc.hear_key("ready", &v, 20)) return std::printf("host %d did not start\n", i), 1;
    observer.say("expect " + host_ip(i));
    nc.say("go");
    std::string t0, seen;
    if (!nc.hear_key("t0", &t0, 10) || !observer.hear_key("seen", &seen, 10)) {
      std::printf("try %d: host %s not listed within 5 s\n", i, host_ip(i).c_str());
      return 1;
    }
    ms.push_back((std::atof(seen.c_str()) - std::atof(t0.c_str())) * 1000);
    std::printf("try %d: %s listed after %.2f ms\n", i, host_ip(i).c_str(), ms.back());
    std::fflush(stdout);
  }
  auto s = bench::summarize(ms);
  std::printf("\nnew host listed after: median %.2f ms (%.2f to %.2f)\n", s.median, s.min, s.max);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  int tries = 7;
  std::string role;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--tries") == 0) tries = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--role") == 0) role = argv[i + 1];
    else return std::fprintf(stderr, "usage: discovery_bench [--tries 7]\n"), 2;
  }
  if (argc % 2 == 0 || tries < 1) return std::fprintf(stderr, "usage: discovery_bench [--tries 7]\n"), 2;
  if (role == "observer") return role_observer();
  if (role == "newcomer") return role_newcomer();
  return drive(tries);
}
