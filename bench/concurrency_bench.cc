// SPDX-License-Identifier: MIT
// Sixteen transfers at once into one receiver, beside one transfer alone.
//
//   concurrency_bench [--size 64m] [--senders 16] [--runs 3] [--dir BASE]
//
// One receiving process runs our receiver and accepts every offer as it
// comes; each sender is a process of its own (the library sends one file at a
// time per process), all released at the same moment. A run ends when every
// sender has its verdict (ACK comes after the receiver verified and stored
// the file). Printed: aggregate GB/s of the sixteen and of one alone, their
// ratio, and the receiving process's peak resident memory beyond its idle
// size (VmHWM after the transfers minus VmHWM once the receiver is idle).
// Every output is checked against its input.
//
// The binary runs itself in a private network namespace (the receiver starts
// discovery, which broadcasts). Roles (--role ...) are its own children.
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

struct options {
  uint64_t size = 64ULL << 20;
  int senders = 16, runs = 3;
  std::string dir, role, file, out;
  int port = 0;
};

bool parse(int argc, char **argv, options *o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return false;
    std::string v = argv[++i];
    if (a == "--size") {
      if (!bench::parse_size(v, &o->size)) return false;
    } else if (a == "--senders") {
      if ((o->senders = std::atoi(v.c_str())) < 1) return false;
    } else if (a == "--runs") {
      if ((o->runs = std::atoi(v.c_str())) < 1) return false;
    } else if (a == "--dir") {
      o->dir = v;
    } else if (a == "--role") {
      o->role = v;
    } else if (a == "--file") {
      o->file = v;
    } else if (a == "--out") {
      o->out = v;
    } else if (a == "--port") {
      o->port = std::atoi(v.c_str());
    } else {
      return false;
    }
  }
  return true;
}

// Receiver: reports its idle peak, accepts every offer, and on "report"
// prints its peak after the transfers.
int role_recv(const options &o) {
  if (zarn_recv_start(o.port, o.out.c_str()) != 0) {
    std::fprintf(stderr, "recv_start: %s\n", zarn_last_error());
    return 1;
  }
  bench::sleep_s(0.05);  // let the accept and discovery threads settle
  std::printf("idle %ld\nready\n", bench::vm_hwm_kib());
  std::fflush(stdout);
  // stdin carries one line, "report", once every sender has its verdict.
  const int in = 0;
  const double deadline = now() + 3600;
  std::string line;
  while (now() < deadline) {
    while (zarn_recv_pending_count() > 0)
      if (zarn_recv_accept(0) != 0) break;
    char c;
    struct timeval tv = {0, 200};
    fd_set set;
    FD_ZERO(&set);
    FD_SET(in, &set);
    if (select(in + 1, &set, nullptr, nullptr, &tv) > 0) {
      if (read(in, &c, 1) != 1) break;
      if (c == '\n') {
        if (line == "report") break;
        line.clear();
      } else {
        line += c;
      }
    }
  }
  std::printf("peak %ld\n", bench::vm_hwm_kib());
  std::fflush(stdout);
  zarn_recv_stop();
  zarn_peers_stop();
  return 0;
}

int role_send(const options &o) {
  std::printf("ready\n");
  std::fflush(stdout);
  char line[16];
  if (!std::fgets(line, sizeof line, stdin)) return 1;
  const std::string target = "127.0.0.1:" + std::to_string(o.port);
  if (zarn_send_start(target.c_str(), o.file.c_str()) != 0) return 1;
  int status;
  const double deadline = now() + 3600;
  while ((status = zarn_send_status()) == 0 && now() < deadline) bench::sleep_s(0.0005);
  std::printf("end %.9f\nstatus %d\n", now(), status);
  return status == 1 ? 0 : 1;
}

struct outcome {
  bool ok = false;
  double seconds = 0;
  long idle_kib = 0, peak_kib = 0;
};

outcome run_once(const std::string &self, const std::string &work,
                 const std::vector<std::string> &inputs, int n, int port) {
  outcome r;
  const std::string save = work + "/out-" + std::to_string(port);
  const std::string log = work + "/children.log";
  bench::child recv({self, "--role", "recv", "--port", std::to_string(port), "--out", save}, -1, log);
  std::string idle, v;
  if (!recv.hear_key("idle", &idle, 20) || !recv.hear_key("ready", &v, 20)) return r;
  std::vector<std::unique_ptr<bench::child>> senders;
  for (int i = 0; i < n; ++i) {
    senders.push_back(std::make_unique<bench::child>(
        std::vector<std::string>{self, "--role", "send", "--port", std::to_string(port), "--file",
                                 inputs[static_cast<std::size_t>(i)]},
        -1, log));
    if (!senders.back()->hear_key("ready", &v, 20)) return r;
  }
  const double t0 = now();
  for (auto &s : senders) s->say("go");
  double t1 = 0;
  bool all_ok = true;
  for (auto &s : senders) {
    std::string end, status;
    if (!s->hear_key("end", &end, 3600) || !s->hear_key("status", &status, 10) || status != "1")
      all_ok = false;
    t1 = std::max(t1, std::atof(end.c_str()));
    all_ok = s->wait(30) && all_ok;
  }
  recv.say("report");
  std::string peak;
  all_ok = recv.hear_key("peak", &peak, 30) && recv.wait(30) && all_ok;
  for (int i = 0; i < n && all_ok; ++i) {
    const std::string &in = inputs[static_cast<std::size_t>(i)];
    const std::string out = save + "/" + in.substr(in.rfind('/') + 1);
    all_ok = bench::same_content(in, out);
    std::remove(out.c_str());
  }
  r.ok = all_ok;
  r.seconds = t1 - t0;
  r.idle_kib = std::atol(idle.c_str());
  r.peak_kib = std::atol(peak.c_str());
  return r;
}

int drive(const options &o, char **argv) {
  bench::ensure_private_netns(argv);
  const std::string self = bench::self_path();
  bench::temp_dir tmp(o.dir);
  if (tmp.path().empty()) return std::perror("temporary directory"), 2;
  // One input, hard-linked under a name per sender: distinct names on the
  // receiving side, one copy in the page cache.
  std::vector<std::string> inputs;
  const std::string first = tmp.path() + "/in-00";
  if (!bench::make_input(first, o.size)) return std::perror("input file"), 2;
  inputs.push_back(first);
  for (int i = 1; i < o.senders; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/in-%02d", i);
    inputs.push_back(tmp.path() + name);
    if (link(first.c_str(), inputs.back().c_str()) != 0) return std::perror("link"), 2;
  }
  std::printf("concurrency: %d senders x %.1f MiB, %d runs, work dir %s\n", o.senders,
              static_cast<double>(o.size) / (1 << 20), o.runs, tmp.path().c_str());
  std::vector<double> many, one, extra;
  int port = 22000;
  for (int r = 0; r < o.runs; ++r) {
    outcome m = run_once(self, tmp.path(), inputs, o.senders, port++);
    outcome s = run_once(self, tmp.path(), inputs, 1, port++);
    if (!m.ok || !s.ok) {
      std::printf("run %d FAILED\n", r + 1);
      std::fflush(stdout);
      std::system(("cat '" + tmp.path() + "/children.log' >&2").c_str());
      return 1;
    }
    const double gm = static_cast<double>(o.size) * o.senders / m.seconds / 1e9;
    const double gs = static_cast<double>(o.size) / s.seconds / 1e9;
    many.push_back(gm);
    one.push_back(gs);
    extra.push_back(static_cast<double>(m.peak_kib - m.idle_kib) / 1024.0);
    std::printf("run %d: %d at once %.3f GB/s, one alone %.3f GB/s, receiver peak %+.2f MiB "
                "(idle %.2f MiB)\n",
                r + 1, o.senders, gm, gs, extra.back(), static_cast<double>(m.idle_kib) / 1024.0);
    std::fflush(stdout);
  }
  auto sm = bench::summarize(many), so = bench::summarize(one), se = bench::summarize(extra);
  std::vector<double> q;
  for (std::size_t i = 0; i < many.size(); ++i) q.push_back(many[i] / one[i]);
  std::printf("\n%d at once: median %.3f GB/s (%.3f to %.3f)\n", o.senders, sm.median, sm.min, sm.max);
  std::printf("one alone: median %.3f GB/s (%.3f to %.3f)\n", so.median, so.min, so.max);
  std::printf("ratio %d/1: median %.3fx\n", o.senders, bench::summarize(q).median);
  std::printf("receiver extra resident memory: median %.2f MiB (max %.2f MiB)\n", se.median, se.max);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  options o;
  if (!parse(argc, argv, &o)) {
    std::fprintf(stderr, "usage: concurrency_bench [--size 64m] [--senders 16] [--runs 3] [--dir BASE]\n");
    return 2;
  }
  if (o.role.empty()) return drive(o, argv);
  if (o.role == "recv") return role_recv(o);
  if (o.role == "send") return role_send(o);
  return 2;
}
