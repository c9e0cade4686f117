// SPDX-License-Identifier: MIT
// The cost of one small file: many small files sent one after another by our
// sender to our receiver, as a time per file, beside the system calls a
// transfer is made of, each timed alone on the same file system.
//
//   smallfile_bench [--files 300] [--size 4k] [--runs 3] [--dir BASE] [--pin CPU[,CPU]] [--secure]
//                   [--in-flight N] [--batches-only]
//
// With --in-flight N the files are sent by N sending processes at once, each
// sending every N-th file one after another (as the program's senders do),
// so that up to N transfers end at about the same time at the receiver; the
// time per file is then the whole batch's time (the slowest sender's) over
// the number of files. --batches-only leaves out the timing of the pieces
// (below): the figure per file alone, e.g. for a whole-process timer.
//
// With --secure each run is followed by the same batch sent securely
// (zarn_send_start_pinned, each end with an identity of its own); the
// difference per file, run against run, is what the handshake costs (the
// sends after the first to the receiver resume its TLS session).
//
// The sending process sends the files one at a time and polls the send
// status every 20 microseconds; the receiving process accepts each offer as
// soon as it sees it, polling every 20 microseconds: both hosts poll far more
// often than a real host would, so that the figure is the library's own. A
// file's time runs from zarn_send_start to the verdict as the sender reads
// it; the ACK comes after the receiver has verified (and, where the library
// does so, flushed and renamed) the file.
//
// The pieces, each the median of many repetitions in this process (files in
// the directory the receiver wrote its files into): a TCP
// connection on loopback (connect, accept, both closed), a thread started
// and joined, a file created exclusively and written, fdatasync of
// that file, a rename of it and an fsync of its directory, and a one-byte
// round trip on a connected loopback socket (the verdict); then the floor of a
// batch that keeps 8 files in flight: 8 threads making new files durable the
// way the receiver does, all in one directory, as files per second.
//
// The binary runs itself in a private network namespace (the receiver starts
// discovery, which broadcasts). Roles (--role ...) are its own children.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "zarn.h"

namespace {

using bench::now;

constexpr double kPoll = 20e-6;

struct options {
  int files = 300;
  uint64_t size = 4096;
  int runs = 3;
  int cpu_send = -1, cpu_recv = -1;
  std::string dir, role, in_dir, out_dir;
  int port = 0;
  int in_flight = 1;      // sending processes at once
  bool batches_only = false;  // no timing of the pieces after the batches
  int first = 0;          // a sender's first file and the step to its next
  int step = 1;
  bool secure = false;    // the driver: plain and secure runs; a role: a secure one
  std::string identity;   // a role's identity folder, with --secure
};

bool parse(int argc, char **argv, options *o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string *v) {
      if (i + 1 >= argc) return false;
      *v = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--files") {
      if (!value(&v) || (o->files = std::atoi(v.c_str())) < 1) return false;
    } else if (a == "--size") {
      if (!value(&v) || !bench::parse_size(v, &o->size)) return false;
    } else if (a == "--runs") {
      if (!value(&v) || (o->runs = std::atoi(v.c_str())) < 1) return false;
    } else if (a == "--pin") {
      if (!value(&v)) return false;
      const auto comma = v.find(',');
      o->cpu_send = std::atoi(v.c_str());
      o->cpu_recv = comma == std::string::npos ? o->cpu_send : std::atoi(v.c_str() + comma + 1);
    } else if (a == "--dir") {
      if (!value(&o->dir)) return false;
    } else if (a == "--role") {
      if (!value(&o->role)) return false;
    } else if (a == "--batches-only") {
      o->batches_only = true;
    } else if (a == "--in-flight") {
      if (!value(&v) || (o->in_flight = std::atoi(v.c_str())) < 1) return false;
    } else if (a == "--first") {
      if (!value(&v) || (o->first = std::atoi(v.c_str())) < 0) return false;
    } else if (a == "--step") {
      if (!value(&v) || (o->step = std::atoi(v.c_str())) < 1) return false;
    } else if (a == "--secure") {
      o->secure = true;
    } else if (a == "--identity") {
      if (!value(&o->identity)) return false;
    } else if (a == "--in") {
      if (!value(&o->in_dir)) return false;
    } else if (a == "--out") {
      if (!value(&o->out_dir)) return false;
    } else if (a == "--port") {
      if (!value(&v)) return false;
      o->port = std::atoi(v.c_str());
    } else {
      return false;
    }
  }
  return true;
}

std::string input_name(const std::string &dir, int i) {
  char name[32];
  std::snprintf(name, sizeof name, "/f%05d.bin", i);
  return dir + name;
}

// ---- roles --------------------------------------------------------------------

bool open_identity(const options &o) {
  if (!o.secure || zarn_identity_open(o.identity.c_str()) == 0) return true;
  std::fprintf(stderr, "identity_open: %s\n", zarn_last_error());
  return false;
}

int role_recv(const options &o) {
  if (!open_identity(o)) return 1;
  if (zarn_recv_start(o.port, o.out_dir.c_str()) != 0) {
    std::fprintf(stderr, "recv_start: %s\n", zarn_last_error());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  // Accepts every offer until the driver says anything.
  int accepted = 0;
  fd_set probe;
  for (;;) {
    while (zarn_recv_pending_count() > 0 && zarn_recv_accept(0) == 0) ++accepted;
    FD_ZERO(&probe);
    FD_SET(0, &probe);
    timeval wait{0, static_cast<suseconds_t>(kPoll * 1e6)};
    if (select(1, &probe, nullptr, nullptr, &wait) > 0) break;  // the driver's end
  }
  zarn_recv_stop();
  zarn_peers_stop();
  std::printf("accepted %d\n", accepted);
  return 0;
}

int role_send(const options &o) {
  if (!open_identity(o)) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  char line[16];
  if (!std::fgets(line, sizeof line, stdin)) return 1;
  const std::string target = "127.0.0.1:" + std::to_string(o.port);
  int failed = 0;
  const double t0 = now();
  for (int i = o.first; i < o.files; i += o.step) {
    const std::string file = input_name(o.in_dir, i);
    if ((o.secure ? zarn_send_start_pinned(target.c_str(), file.c_str(), "")
                  : zarn_send_start(target.c_str(), file.c_str())) != 0)
      return 1;
    int status;
    while ((status = zarn_send_status()) == 0) bench::sleep_s(kPoll);
    if (status != 1) ++failed;
  }
  const double t1 = now();
  std::printf("seconds %.9f\nfailed %d\n", t1 - t0, failed);
  return failed == 0 ? 0 : 1;
}

// ---- the pieces, timed here -----------------------------------------------------

double median_us(int reps, const std::function<void(int)> &body) {
  std::vector<double> t;
  for (int i = 0; i < reps; ++i) {
    const double a = now();
    body(i);
    t.push_back((now() - a) * 1e6);
  }
  return bench::summarize(t).median;
}

struct pieces {
  double connect = 0, thread = 0, create = 0, flush = 0, rename = 0, verdict = 0;
  double commit_now = 0, commit_once = 0;  // whole commits, see time_commits
  double parallel_rate = 0;                // files per second, see parallel_commit_rate
};

void *nothing(void *) { return nullptr; }

pieces time_pieces(const std::string &dir, uint64_t size, int port) {
  constexpr int kReps = 200;
  pieces p;
  const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  listen(lfd, 16);
  p.connect = median_us(kReps, [&](int) {
    const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a);
    const int s = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    close(s);
    close(c);
  });
  {
    const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a);
    const int s = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    bench::tune(c);
    bench::tune(s);
    p.verdict = median_us(kReps, [&](int) {
      char b = 6;
      bench::write_all(c, &b, 1);
      recv(s, &b, 1, 0);
      bench::write_all(s, &b, 1);
      recv(c, &b, 1, 0);
    });
    close(s);
    close(c);
  }
  close(lfd);
  p.thread = median_us(kReps, [&](int) {
    pthread_t t;
    pthread_create(&t, nullptr, nothing, nullptr);
    pthread_join(t, nullptr);
  });
  std::vector<char> data(size, 'x');
  std::vector<std::string> names;
  for (int i = 0; i < kReps; ++i) names.push_back(dir + "/p" + std::to_string(i));
  std::vector<int> fds(kReps, -1);
  p.create = median_us(kReps, [&](int i) {
    fds[i] = open(names[i].c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    bench::write_all(fds[i], data.data(), data.size());
  });
  p.flush = median_us(kReps, [&](int i) { fdatasync(fds[i]); });
  for (int fd : fds) close(fd);
  const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  p.rename = median_us(kReps, [&](int i) {
    std::rename(names[i].c_str(), (names[i] + ".r").c_str());
    fsync(dfd);
  });
  close(dfd);
  for (const auto &n : names) std::remove((n + ".r").c_str());
  return p;
}

// Two ways to make a new small file durable under its final name, each from
// creation to the end (median over many files):
//  now:  write, fdatasync, close, rename, fsync of the directory (two
//        journal commits on a journaling file system);
//  once: write, sync_file_range(WAIT_BEFORE|WRITE|WAIT_AFTER) (the data on
//        the disk, no commit), rename, fdatasync, close, fsync of the
//        directory (the file's flush commits the rename with it, so the
//        directory's fsync finds little left).
void time_commits(const std::string &dir, uint64_t size, pieces *p) {
  constexpr int kReps = 200;
  std::vector<char> data(size, 'y');
  const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int way = 0; way < 2; ++way) {
    const double t = median_us(kReps, [&](int i) {
      const std::string temp = dir + "/c" + std::to_string(way) + "-" + std::to_string(i);
      const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      bench::write_all(fd, data.data(), data.size());
      if (way == 0) {
        fdatasync(fd);
        close(fd);
        std::rename(temp.c_str(), (temp + ".r").c_str());
      } else {
        sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
        std::rename(temp.c_str(), (temp + ".r").c_str());
        fdatasync(fd);
        close(fd);
      }
      fsync(dfd);
    });
    (way == 0 ? p->commit_now : p->commit_once) = t;
  }
  close(dfd);
  for (int way = 0; way < 2; ++way)
    for (int i = 0; i < kReps; ++i) std::remove((dir + "/c" + std::to_string(way) + "-" + std::to_string(i) + ".r").c_str());
}

// The floor of a batch that keeps kInFlight files at once: kInFlight threads,
// each making new files durable the way the receiver's worker does (create,
// write, fdatasync, close, rename, fsync of the directory), all in one
// directory. Files per second, all threads together; no network, no hash.
constexpr int kInFlight = 8;

double parallel_commit_rate(const std::string &dir, uint64_t size, int files) {
  struct work {
    std::string dir;
    uint64_t size;
    int index, count;
  };
  const auto body = [](void *arg) -> void * {
    const work *w = static_cast<const work *>(arg);
    std::vector<char> data(w->size, 'z');
    const int dfd = open(w->dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < w->count; ++i) {
      const std::string temp = w->dir + "/q" + std::to_string(w->index) + "-" + std::to_string(i);
      const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      bench::write_all(fd, data.data(), data.size());
      fdatasync(fd);
      close(fd);
      std::rename(temp.c_str(), (temp + ".r").c_str());
      fsync(dfd);
    }
    close(dfd);
    return nullptr;
  };
  std::vector<work> works;
  for (int t = 0; t < kInFlight; ++t) works.push_back({dir, size, t, (files + kInFlight - 1 - t) / kInFlight});
  std::vector<pthread_t> threads(kInFlight);
  const double start = now();
  for (int t = 0; t < kInFlight; ++t) pthread_create(&threads[t], nullptr, body, &works[t]);
  for (pthread_t t : threads) pthread_join(t, nullptr);
  const double rate = files / (now() - start);
  for (const work &w : works)
    for (int i = 0; i < w.count; ++i)
      std::remove((dir + "/q" + std::to_string(w.index) + "-" + std::to_string(i) + ".r").c_str());
  return rate;
}

// --role floor --out DIR [--files N] [--size S]: that floor alone, in DIR,
// for bench/batch_bench.sh to measure beside its batches.
int role_floor(const options &o) {
  std::printf("floor %.1f\n", parallel_commit_rate(o.out_dir, o.size, o.files));
  return 0;
}

int drive(const options &o, char **argv) {
  bench::ensure_private_netns(argv);
  const std::string self = bench::self_path();
  bench::temp_dir tmp(o.dir);
  if (tmp.path().empty()) return std::perror("temporary directory"), 2;
  const std::string in = tmp.path() + "/in", log = tmp.path() + "/children.log";
  mkdir(in.c_str(), 0755);
  for (int i = 0; i < o.files; ++i)
    if (!bench::make_input(input_name(in, i), o.size)) return std::perror("input file"), 2;
  std::printf("small files: %d files of %llu bytes, %d runs, %d in flight, work dir %s\n", o.files,
              static_cast<unsigned long long>(o.size), o.runs, o.in_flight, tmp.path().c_str());

  std::vector<double> per_file, cpu_send, cpu_recv;
  std::vector<double> secure_per_file, secure_cpu_send, secure_cpu_recv, handshake;
  int port = 23000;
  // One batch into `out`; the time per file and each side's CPU per file.
  auto batch = [&](const std::string &out, bool secure, double *file_us, double *send_us, double *recv_us) {
    const std::string p = std::to_string(port++);
    std::vector<std::string> recv_args = {self, "--role", "recv", "--port", p, "--out", out};
    if (secure) recv_args.insert(recv_args.end(), {"--secure", "--identity", tmp.path() + "/id-recv"});
    bench::child recv(recv_args, o.cpu_recv, log);
    std::string v;
    if (!recv.hear_key("ready", &v, 20)) return std::fprintf(stderr, "receiver start failed\n"), false;
    std::vector<std::unique_ptr<bench::child>> senders;
    for (int k = 0; k < o.in_flight; ++k) {
      std::vector<std::string> send_args = {self, "--role", "send", "--port", p, "--in", in, "--files",
                                            std::to_string(o.files), "--first", std::to_string(k), "--step",
                                            std::to_string(o.in_flight)};
      if (secure)
        send_args.insert(send_args.end(), {"--secure", "--identity", tmp.path() + "/id-send-" + std::to_string(k)});
      senders.push_back(std::make_unique<bench::child>(send_args, o.cpu_send, log));
      if (!senders.back()->hear_key("ready", &v, 20)) return std::fprintf(stderr, "sender start failed\n"), false;
    }
    for (auto &send : senders) send->say("go");
    bool heard = true, sent = true;
    double slowest = 0, send_cpu = 0;
    for (auto &send : senders) {
      std::string seconds, failed;
      heard = heard && send->hear_key("seconds", &seconds, 600) && send->hear_key("failed", &failed, 10) &&
              std::atoi(failed.c_str()) == 0;
      sent = send->wait(60) && sent;
      slowest = std::max(slowest, std::atof(seconds.c_str()));
      send_cpu += send->cpu_seconds();
    }
    recv.say("end");
    const bool received = recv.wait(60);
    if (!heard || !sent || !received) {
      std::fflush(stdout);
      std::system(("cat '" + log + "' >&2").c_str());
      return false;
    }
    for (int i = 0; i < o.files; ++i)
      if (!bench::same_content(input_name(in, i), input_name(out, i)))
        return std::fprintf(stderr, "file %d differs\n", i), false;
    *file_us = slowest / o.files * 1e6;
    *send_us = send_cpu / o.files * 1e6;
    *recv_us = recv.cpu_seconds() / o.files * 1e6;
    return true;
  };
  for (int r = 0; r < o.runs; ++r) {
    const std::string out = tmp.path() + "/out-" + std::to_string(r);
    double f, cs, cr;
    if (!batch(out, false, &f, &cs, &cr)) return 1;
    // The pieces are timed in the last run's own directory, where the
    // receiver created its files (the file system's cost of a create
    // depends on where in it the file goes).
    if (r + 1 < o.runs) std::filesystem::remove_all(out);
    per_file.push_back(f);
    cpu_send.push_back(cs);
    cpu_recv.push_back(cr);
    std::printf("run %d: %.1f us per file", r + 1, per_file.back());
    if (o.secure) {
      const std::string secure_out = tmp.path() + "/secure-" + std::to_string(r);
      if (!batch(secure_out, true, &f, &cs, &cr)) return 1;
      std::filesystem::remove_all(secure_out);
      secure_per_file.push_back(f);
      secure_cpu_send.push_back(cs);
      secure_cpu_recv.push_back(cr);
      handshake.push_back(f - per_file.back());
      std::printf(", secure %.1f us per file", f);
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  std::printf("\nper file: median %.1f us (%.1f to %.1f); CPU per file: sender %.1f us, receiver %.1f us\n",
              bench::summarize(per_file).median, bench::summarize(per_file).min, bench::summarize(per_file).max,
              bench::summarize(cpu_send).median, bench::summarize(cpu_recv).median);
  if (o.secure)
    std::printf("secure per file: median %.1f us (%.1f to %.1f); CPU per file: sender %.1f us, receiver %.1f us; "
                "handshake per file (secure - plain, run by run): median %.1f us\n",
                bench::summarize(secure_per_file).median, bench::summarize(secure_per_file).min,
                bench::summarize(secure_per_file).max, bench::summarize(secure_cpu_send).median,
                bench::summarize(secure_cpu_recv).median, bench::summarize(handshake).median);
  if (o.batches_only) return 0;
  const std::string scratch = tmp.path() + "/out-" + std::to_string(o.runs - 1);
  pieces pc = time_pieces(scratch, o.size, port);
  time_commits(scratch, o.size, &pc);
  pc.parallel_rate = parallel_commit_rate(scratch, o.size, 8 * 100);
  std::filesystem::remove_all(scratch);

  std::printf("pieces, each alone (median us):\n");
  std::printf("  connect+accept+close %8.1f\n", pc.connect);
  std::printf("  thread start+join    %8.1f\n", pc.thread);
  std::printf("  create+write         %8.1f\n", pc.create);
  std::printf("  fdatasync            %8.1f\n", pc.flush);
  std::printf("  rename+fsync dir     %8.1f\n", pc.rename);
  std::printf("  verdict round trip   %8.1f\n", pc.verdict);
  std::printf("a new file made durable under its final name, whole (median us):\n");
  std::printf("  fdatasync, rename, fsync dir             %8.1f\n", pc.commit_now);
  std::printf("  write-out, rename, fdatasync, fsync dir  %8.1f\n", pc.commit_once);
  std::printf("the same as the worker does it (fdatasync, rename, fsync dir), %d threads at once: %.0f files/s\n",
              kInFlight, pc.parallel_rate);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  options o;
  if (!parse(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: smallfile_bench [--files 300] [--size 4k] [--runs 3] [--dir BASE] [--pin CPU[,CPU]] [--secure] "
                 "[--in-flight N] [--batches-only]\n");
    return 2;
  }
  if (o.role.empty()) return drive(o, argv);
  if (o.role == "recv") return role_recv(o);
  if (o.role == "send") return role_send(o);
  if (o.role == "floor") return role_floor(o);
  return 2;
}
