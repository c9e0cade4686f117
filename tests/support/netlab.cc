// SPDX-License-Identifier: MIT
#include "support/netlab.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace netlab {

namespace {

constexpr const char *kNetnsDir = "/run/netns";

// Number of the next lab of this process; together with the pid it keeps the names of labs apart.
std::atomic<int> g_lab_seq{0};

bool find_in_path_impl(const std::string &program) {
  const char *path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  return false;
}

// argv with `env` entries applied through env(1), which execs the command in
// place and so keeps its pid.
std::vector<std::string> with_env(const std::vector<std::string> &argv, const std::vector<std::string> &env) {
  // For env {"-FOO", "A=1"} and argv {"zarn"} the result is `env -u FOO A=1 zarn`: an entry with a
  // leading dash unsets a variable, any other is passed on as an assignment.
  if (env.empty()) return argv;
  // env(1) takes its options before the assignments.
  std::vector<std::string> out{"env"};
  for (const std::string &e : env)
    if (!e.empty() && e[0] == '-') out.insert(out.end(), {"-u", e.substr(1)});
  for (const std::string &e : env)
    if (e.empty() || e[0] != '-') out.push_back(e);
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// The pointers lead into the strings of `argv`, which must stay alive and unchanged until the
// exec. execvp needs the closing null.
std::vector<char *> c_argv(std::vector<std::string> &argv) {
  std::vector<char *> out;
  for (std::string &a : argv) out.push_back(a.data());
  out.push_back(nullptr);
  return out;
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // The shell's convention: a process killed by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// The simulated-host helper shared with the benchmarks and the scripts.
const char *script() {
  const char *override = std::getenv("ZARN_NETLAB_SCRIPT");
  return override && *override ? override : ZARN_NETLAB_SCRIPT;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

bool have_program(const std::string &program) { return find_in_path_impl(program); }

std::string unavailable_reason() {
  // The helper tries to build a namespace: root alone is not enough in a
  // container, a user namespace or a chroot. Asked once per process.
  static const std::string reason = [] {
    run_result r = run({script(), "check"});
    if (r.status == 0) return std::string();
    std::string why = trimmed(r.output);
    return why.empty() ? std::string("simulated hosts cannot be built here") : why;
  }();
  return reason;
}

std::string host_address(int i) {
  // Host 0 gets 10.231.0.11. The division carries into the third byte, so host 245 (n = 256) gets
  // 10.231.1.0.
  const int n = i + 11;
  return "10.231." + std::to_string(n / 256) + "." + std::to_string(n % 256);
}

// Runs a program to its end, feeding it `input` and gathering stdout and stderr together in
// `output`. A program that can't be executed shows up as status 127, from the _exit in the child.
run_result run(const std::vector<std::string> &argv_in, const std::string &input) {
  run_result result;
  std::vector<std::string> argv = argv_in;
  std::vector<char *> cargv = c_argv(argv);
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return result;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return result;
  }
  // The argument array is built before the fork because the child of a threaded process may only
  // make async-signal-safe calls until it execs. dup2 leaves close-on-exec off on descriptors 0 to
  // 2, while the originals close at the exec.
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    execvp(cargv[0], cargv.data());
    _exit(127);
  }
  close(in[0]);
  // While the parent holds this write end too, the read loop below would never see end of file.
  close(out[1]);
  unique_fd to(in[1]), from(out[0]);
  if (pid < 0) return result;
  ::signal(SIGPIPE, SIG_IGN);
  for (std::size_t off = 0; off < input.size();) {
    ssize_t n = write(to.get(), input.data() + off, input.size() - off);
    // A child may exit without reading its input; the write then fails, and its output and status
    // are still collected.
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  // Ends the child's input, without which a program reading to end of file, such as `nft -f -`,
  // would not finish.
  to.reset();
  char buf[4096];
  for (ssize_t n; (n = read(from.get(), buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    result.output.append(buf, static_cast<std::size_t>(n));
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Unlike process::wait, which goes through decode_status, a death by signal is given as -1 here.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// ---- process --------------------------------------------------------------

process::process(const std::vector<std::string> &argv_in, const std::vector<std::string> &env) {
  std::vector<std::string> argv = with_env(argv_in, env);
  std::vector<char *> cargv = c_argv(argv);
  // mkostemp writes the real name into this array. Stderr goes to a file and not a pipe because
  // nobody drains it while the process runs, and a full pipe would block the process.
  char path[] = "/tmp/zarn-netlab-stderr-XXXXXX";
  unique_fd err(mkostemp(path, O_CLOEXEC));
  if (!err) throw std::runtime_error("netlab: mkstemp failed");
  stderr_path_ = path;
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("netlab: pipe failed");
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    throw std::runtime_error("netlab: pipe failed");
  }
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err.get(), 2);
    execvp(cargv[0], cargv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  in_.reset(in[1]);
  out_.reset(out[0]);
  if (pid_ < 0) throw std::runtime_error(std::string("netlab: fork failed: ") + std::strerror(errno));
  // A process that dies while we write to it must not end the test.
  ::signal(SIGPIPE, SIG_IGN);
}

process::~process() {
  if (pid_ > 0 && !reaped_) {
    // SIGKILL can't be caught, so the wait is normally short; it is there to reap the child, and
    // its bound keeps a stuck one from hanging the test.
    kill(pid_, SIGKILL);
    wait(5000);
  }
  if (!stderr_path_.empty()) unlink(stderr_path_.c_str());
}

bool process::write_line(const std::string &line) {
  std::string text = line + "\n";
  for (std::size_t off = 0; off < text.size();) {
    // A pipe may take only part of the text, so the loop goes on from `off`. False means the
    // process no longer reads its input.
    ssize_t n = write(in_.get(), text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

bool process::read_line(std::string *line, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // One read may bring several lines. After "a\nb\nc" this call returns a, the next returns b
    // without polling, and c stays in pending_ until its newline comes.
    if (std::size_t nl = pending_.find('\n'); nl != std::string::npos) {
      *line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return true;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // The deadline covers the whole call, however many partial reads it takes. A line already
    // buffered is returned even with a timeout of 0.
    if (left <= 0) return false;
    pollfd p = {out_.get(), POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[4096];
    ssize_t n = read(out_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // At end of file a last piece without a newline is not returned as a line.
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

std::string process::command(const std::string &line, int timeout_ms) {
  std::string answer;
  if (!write_line(line) || !read_line(&answer, timeout_ms)) return "<no answer>";
  return answer;
}

// Reads the file afresh on each call, so it can be used while the process still runs.
std::string process::stderr_text() const {
  std::ifstream in(stderr_path_, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void process::signal(int sig) {
  // Once the child is reaped the system may give its pid to another process, so no signal is sent
  // after that.
  if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

int process::wait(int timeout_ms) {
  // A child can be reaped only once, so the status is kept for later calls.
  if (reaped_) return status_;
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status_ = decode_status(status);
      return status_;
    }
    if (r < 0 && errno != EINTR) return -1;
    // Tested after waitpid, so wait(0) still looks once. -1 stands for a timeout as well as for a
    // process that can't be waited for.
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Reaps the process if it has ended. reaped_ is needed beside the -1 because decode_status can
// return -1 too.
bool process::running() { return wait(0) == -1 && !reaped_; }

// ---- lab ------------------------------------------------------------------

lab::lab(int hosts, lab_options options) {
  if (std::string why = unavailable_reason(); !why.empty()) throw std::runtime_error("netlab: " + why);
  run_result r = run({script(), "up", std::to_string(getpid()), "t" + std::to_string(g_lab_seq.fetch_add(1)),
                      std::to_string(hosts)});
  // The name is the last line of the output, which may hold stderr lines before it. Starting at
  // size() - 2 steps over the final newline: in "warn\nlab7\n" the search from 8 finds the newline
  // at 4, which leaves "lab7".
  const std::string name = trimmed(r.output.substr(r.output.rfind('\n', r.output.size() - 2) + 1));
  if (r.status != 0 || name.empty()) throw std::runtime_error("netlab: " + r.output);
  name_ = name;
  switch_ns_ = name_ + "-s";
  for (int i = 0; i < hosts; ++i)
    hosts_.push_back({name_ + "-h" + std::to_string(i + 1), options.name_prefix + std::to_string(i + 1), host_address(i)});
}

lab::~lab() { teardown(); }

void lab::teardown() {
  // Must come before the "down" call, while the namespaces the processes run in still exist.
  processes_.clear();  // kills and reaps each by its pid
  // Whatever our processes started in there goes too (by pid); it keeps a
  // namespace alive otherwise.
  if (!name_.empty()) run({script(), "down", name_});
}

run_result lab::exec(int i, const std::vector<std::string> &argv, const std::string &input) {
  // Hosts count from 0 here and from 1 in the helper, hence i + 1.
  std::vector<std::string> full{script(), "exec", name_, std::to_string(i + 1)};
  (void)at(i);  // throws for a host that does not exist
  full.insert(full.end(), argv.begin(), argv.end());
  return run(full, input);
}

process &lab::spawn(int i, const std::vector<std::string> &argv, const std::vector<std::string> &env) {
  std::vector<std::string> full{script(), "exec", "--hostname", at(i).name, name_, std::to_string(i + 1)};
  // The env entries are put around the command itself, behind the helper's own arguments, so they
  // don't change the environment the helper starts with.
  std::vector<std::string> cmd = with_env(argv, env);
  full.insert(full.end(), cmd.begin(), cmd.end());
  processes_.push_back(std::make_unique<process>(full));
  // Each process sits behind its own unique_ptr, so the reference stays good while more are
  // spawned, until teardown() clears the list.
  return *processes_.back();
}

unique_fd lab::socket_in(int i, int domain, int type) {
  // setns changes the namespace of the calling thread only, so a short-lived
  // thread enters the host, makes the socket and ends; the socket stays in
  // the namespace it was made in.
  const std::string path = std::string(kNetnsDir) + "/" + at(i).ns;
  int fd = -1;
  std::string error;
  // Failures are handed back through `error` and thrown after the join, since an exception leaving
  // the thread's function would end the program. The join also makes it sound to read `fd` and
  // `error` without a lock.
  std::thread t([&] {
    unique_fd ns(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns || setns(ns.get(), CLONE_NEWNET) != 0) {
      error = "setns " + path + ": " + std::strerror(errno);
      return;
    }
    fd = socket(domain, type | SOCK_CLOEXEC, 0);
    if (fd < 0) error = std::string("socket: ") + std::strerror(errno);
  });
  t.join();
  if (fd < 0) throw std::runtime_error("netlab: " + error);
  return unique_fd(fd);
}

void lab::add_nft_rules(int i, const std::string &ruleset) {
  run_result r = exec(i, {"nft", "-f", "-"}, ruleset);
  if (r.status != 0) throw std::runtime_error("netlab: nft in " + at(i).ns + " failed: " + r.output);
}

void lab::drop_udp_input(int i, int port, int percent) {
  // With percent 30 a datagram is dropped when a random number from 0 to 99 is below 30; from 100
  // up the condition is left out and all are dropped. The counter stands after the conditions, so
  // it counts dropped packets only. Calls add up: nft appends the rule to the chain if it already
  // exists.
  add_nft_rules(i, "table inet fault {\n"
                   "  chain input {\n"
                   "    type filter hook input priority filter; policy accept;\n"
                   "    udp dport " + std::to_string(port) +
                       (percent >= 100 ? "" : " numgen random mod 100 < " + std::to_string(percent)) +
                       " counter drop\n"
                       "  }\n"
                       "}\n");
}

}  // namespace netlab
