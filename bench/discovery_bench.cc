// SPDX-License-Identifier: MIT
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
// The simulated hosts are built by scripts/netlab.sh, the helper the tests
// and the demo use too; it names the lab after this process and removes labs
// whose owner is gone. Where it cannot build them (no root, no iproute2, no
// namespaces allowed) this says why and exits 77 (skipped).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "zarn.h"

namespace {

using bench::now;

constexpr int kSkipped = 77;

// Runs argv (no shell) and returns its exit status (-1 when it did not end
// in time) and standard output.
int run(const std::vector<std::string> &argv, std::string *out = nullptr) {
  bench::child c(argv);
  std::string line, all;
  while (c.hear(&line, 10)) all += line + "\n";
  if (out) *out = all;
  c.wait(10);
  return c.status();
}

std::string host_ip(int i) {
  char ip[32];
  std::snprintf(ip, sizeof ip, "10.231.0.%d", 11 + i);
  return ip;
}

// The simulated-host helper shared with the tests and the demo.
std::string netlab_script() {
  const char *override = std::getenv("ZARN_NETLAB_SCRIPT");
  return override && *override ? override : ZARN_NETLAB_SCRIPT;
}

// Hosts 0 .. hosts-1 (the helper's hosts 1 .. hosts).
class lab {
 public:
  explicit lab(int hosts) {
    std::string out;
    if (run({netlab_script(), "up", std::to_string(getpid()), "bench", std::to_string(hosts)}, &out) == 0)
      name_ = out.substr(0, out.find('\n'));
  }
  ~lab() {
    procs_.clear();  // kills what still runs (by pid)
    if (!name_.empty()) run({netlab_script(), "down", name_});
  }
  bool ok() const { return !name_.empty(); }

  // Starts argv in host i under its own host name.
  bench::child &spawn(int i, const std::vector<std::string> &argv, const std::string &log) {
    std::vector<std::string> full = {netlab_script(), "exec", "--hostname", "bench-host-" + std::to_string(i),
                                     name_, std::to_string(i + 1)};
    full.insert(full.end(), argv.begin(), argv.end());
    procs_.push_back(std::make_unique<bench::child>(full, -1, log));
    return *procs_.back();
  }

 private:
  std::string name_;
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
  std::string why;
  if (const int rc = run({netlab_script(), "check"}, &why); rc != 0) {
    if (rc != kSkipped) return std::printf("discovery: %s check failed\n", netlab_script().c_str()), 1;
    std::printf("discovery: skipped (%s)\n", why.substr(0, why.find('\n')).c_str());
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
