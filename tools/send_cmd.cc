// zarn send: files and folders to one receiver, up to kMaxInFlight at once.
//
// The library sends one file at a time per process, so each file goes
// through a child process of its own (forked before any library thread
// exists in the parent) that reports the library's send record on a pipe.
// The parent draws one progress line for the batch and prints the outcomes
// in the order the files were given.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "args.h"
#include "commands.h"
#include "console.h"
#include "folders.h"
#include "peers.h"
#include "progress.h"
#include "text.h"
#include "zarn.h"

namespace zarn_cli {
namespace {

constexpr std::size_t kMaxInFlight = 8;
constexpr int kChildPollUs = 500;        // the child's look at the send record
constexpr int kChildReportMs = 50;       // at most this often a progress record
constexpr int kRedrawMs = 100;           // the terminal line
constexpr int kStallMs = 1000;           // nothing moved this long: waiting
constexpr int kLogEveryMs = 30000;       // a line for a log during long transfers
constexpr int kDiscoveryPollMs = 100;
// After the first match, discovery goes on this long so that a second peer of
// the same name (which answers the same probe) is noticed too.
constexpr int kMatchGraceMs = 1000;
constexpr long kDefaultPeerSeconds = 3;

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t) {
  return std::chrono::duration<double>(clock_type::now() - t).count();
}

std::string quoted(const std::string &s) { return "'" + visible(s) + "'"; }

// Finds the one receiver called `key` (device name, without regard to case,
// or address) within `seconds`; "" with a message when none or several
// match. `*name` is the device name found.
std::string find_peer(const std::string &key, long seconds, std::string *name) {
  if (zarn_peers_start(0) != 0) {
    err_line(std::string("error: cannot start discovery: ") + zarn_last_error());
    return "";
  }
  std::vector<peer> found;
  int waited = 0, first_match_at = -1;
  while (waited < seconds * 1000) {
    found = matching_peers(read_peers(), key);
    if (!found.empty() && first_match_at < 0) first_match_at = waited;
    if (first_match_at >= 0 && waited - first_match_at >= kMatchGraceMs) break;
    sleep_ms(kDiscoveryPollMs);
    waited += kDiscoveryPollMs;
  }
  found = matching_peers(read_peers(), key);
  zarn_peers_stop();

  if (found.empty()) {
    err_line("error: no peer named '" + visible(key) + "' heard within " + std::to_string(seconds) +
             "s (see 'zarn peers --all')");
    return "";
  }
  if (found.size() > 1) {
    std::string list;
    for (const peer &p : found) list += "\n  " + visible(p.name) + "  " + p.ip + ":" + p.port;
    err_line("error: several peers match '" + visible(key) + "'; send to an address instead:" + list);
    return "";
  }
  err_line("zarn: peer '" + visible(found[0].name) + "' is " + found[0].ip + ":" + found[0].port);
  *name = found[0].name;
  return found[0].ip + ":" + found[0].port;
}

// ---- the child: one file through the library -----------------------------

void report(const std::string &line) {
  const std::string l = line + "\n";
  // A parent that is gone has nobody to tell.
  if (write(STDOUT_FILENO, l.data(), l.size()) < 0) return;
}

int send_child(const std::string &target, const std::string &file) {
  setenv("QV_ZARN_QUIET", "1", 1);
  if (zarn_send_start(target.c_str(), file.c_str()) != 0) {
    report(std::string("e failed ") + zarn_last_error());
    return kExitFailure;
  }
  // Each field call reuses one buffer: copy it before the next call.
  const auto record = [] {
    std::string rec = "p ";
    rec += zarn_send_field("state");
    rec += " ";
    rec += zarn_send_field("sent");
    rec += " ";
    rec += zarn_send_field("total");
    return rec;
  };
  std::string last;
  auto last_report = clock_type::now() - std::chrono::hours(1);
  while (zarn_send_status() == 0) {
    const std::string rec = record();
    const bool state_changed = rec.substr(0, rec.find(' ', 2)) != last.substr(0, last.find(' ', 2));
    if (rec != last && (state_changed || seconds_since(last_report) * 1000 >= kChildReportMs)) {
      report(rec);
      last = rec;
      last_report = clock_type::now();
    }
    usleep(kChildPollUs);
  }
  report(record());
  if (zarn_send_status() == 1) {
    report("e confirmed");
    return kExitOk;
  }
  std::string reason = zarn_send_field("reason");
  if (reason.empty()) reason = zarn_last_error();
  report("e failed " + reason);
  return kExitFailure;
}

// ---- the parent ----------------------------------------------------------

struct job {
  std::string operand;      // as given
  std::string path;         // what the child sends (the archive for a folder)
  std::string pack_dir;     // the temporary folder holding the archive
  bool folder = false;
  uint64_t size = 0;        // bytes to send (known once packed, for a folder)
  // Running.
  pid_t pid = -1;
  int fd = -1;
  std::string input;
  std::string state = "connecting";
  uint64_t sent = 0;
  clock_type::time_point started, moved;
  bool stall_noted = false;
  clock_type::time_point logged;
  // Ended.
  bool ended = false, confirmed = false, unreachable = false, printed = false;
  std::string reason;
  double seconds = 0;
};

bool is_unreachable(const std::string &reason) {
  return reason.find("send failed: connect to ") == 0 || reason.find("send failed: cannot resolve ") == 0;
}

class batch {
 public:
  batch(std::string target, std::string receiver, bool quiet, const stop_signals &signals)
      : target_(std::move(target)), receiver_(std::move(receiver)), quiet_(quiet), signals_(signals),
        tty_(!quiet && isatty(STDERR_FILENO)), ascii_(!utf8_locale()) {}
  ~batch() { cleanup(); }

  int run(const std::vector<std::string> &operands);

 private:
  void prepare(job *j);
  bool pack(job *j);
  bool launch(job *j);
  void read_child(job *j);
  void end_child(job *j, const std::string &record);
  void print_outcomes();
  void draw(bool force);
  void clear_line();
  void note(const std::string &line);  // a line of its own under the progress line
  void log_progress();
  void cleanup();
  void reap(bool wait);

  const std::string target_, receiver_;
  const bool quiet_;
  const stop_signals &signals_;
  const bool tty_, ascii_;
  std::vector<job> jobs_;
  std::vector<pid_t> exiting_;  // children that reported their outcome
  std::size_t next_ = 0, printed_ = 0, running_ = 0;
  bool stop_launching_ = false;
  bool line_shown_ = false;
  clock_type::time_point start_, last_draw_;
  uint64_t done_bytes_ = 0;
};

void batch::clear_line() {
  if (line_shown_) {
    std::fputs("\r\x1b[K", stderr);
    std::fflush(stderr);
    line_shown_ = false;
  }
}

void batch::note(const std::string &line) {
  clear_line();
  err_line(line);
}

void batch::prepare(job *j) {
  struct stat st {};
  if (stat(j->operand.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    j->folder = true;
    return;
  }
  // Anything else goes to the library as it is: it reports missing and
  // irregular files itself.
  j->path = j->operand;
  j->size = stat(j->operand.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

std::string folder_base(const std::string &dir) {
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  std::string base = d.substr(d.rfind('/') == std::string::npos ? 0 : d.rfind('/') + 1);
  if (base.empty() || base == "." || base == ".." || base == "/") {
    char *real = realpath(dir.c_str(), nullptr);
    if (real) {
      const std::string r = real;
      std::free(real);
      base = r == "/" ? "root" : r.substr(r.rfind('/') + 1);
    } else {
      base = "folder";
    }
  }
  return base;
}

bool batch::pack(job *j) {
  if (!archive_supported()) {
    j->reason = "'" + visible(j->operand) + "' is a folder, and this zarn was built without libarchive: "
                "folders cannot be sent";
    return false;
  }
  pack_plan plan;
  std::string error;
  if (!plan_folder(j->operand, &plan, &error)) {
    j->reason = error;
    return false;
  }
  for (const std::string &s : plan.skipped)
    if (!quiet_) note("zarn: warning: skipping " + quoted(j->operand + "/" + s) + ": not a file, folder or link");
  const char *tmp_env = std::getenv("TMPDIR");
  const std::string tmp = tmp_env && *tmp_env ? tmp_env : "/tmp";
  struct statvfs vfs {};
  if (statvfs(tmp.c_str(), &vfs) == 0) {
    const uint64_t free_bytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    if (free_bytes < plan.archive_bound()) {
      j->reason = "not enough space in " + quoted(tmp) + " to pack " + quoted(j->operand) + ": " +
                  std::to_string(plan.archive_bound()) + " bytes needed, " + std::to_string(free_bytes) + " free";
      return false;
    }
  }
  std::string dir = tmp + "/zarn-pack-XXXXXX";
  if (!mkdtemp(dir.data())) {
    j->reason = "cannot create a folder in " + quoted(tmp) + ": " + std::strerror(errno);
    return false;
  }
  j->pack_dir = dir;
  j->path = dir + "/" + folder_base(j->operand) + ".tar";
  const std::string what = "packing " + std::to_string(plan.files) + " file" + (plan.files == 1 ? "" : "s") +
                           " (" + human_size(plan.bytes) + ")" + (ascii_ ? "..." : "\xe2\x80\xa6");
  if (!quiet_) note("zarn: " + what);
  auto last = clock_type::now();
  const bool ok = write_folder_archive(j->operand, plan, j->path,
                                       [&](uint64_t done) {
                                         if (!tty_ || seconds_since(last) * 1000 < kRedrawMs) return;
                                         last = clock_type::now();
                                         const int pct = plan.bytes ? static_cast<int>(done * 100 / plan.bytes) : 100;
                                         std::fprintf(stderr, "\r\x1b[K%s %3d%%", what.c_str(), pct);
                                         std::fflush(stderr);
                                         line_shown_ = true;
                                       },
                                       &error);
  clear_line();
  if (!ok) {
    j->reason = error;
    return false;
  }
  struct stat st {};
  j->size = stat(j->path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return true;
}

bool batch::launch(job *j) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    j->reason = std::string("cannot start a sender: ") + std::strerror(errno);
    return false;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    j->reason = std::string("cannot start a sender: ") + std::strerror(errno);
    return false;
  }
  if (pid == 0) {
    // The child: default signal handling, the pipe for its reports, and
    // _exit, so that nothing of the parent's (its batch, its temporary
    // folders) is run or removed here.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGWINCH}) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    for (const job &other : jobs_)
      if (other.fd >= 0) close(other.fd);
    _exit(send_child(target_, j->path));
  }
  close(fds[1]);
  j->pid = pid;
  j->fd = fds[0];
  j->started = j->moved = j->logged = clock_type::now();
  ++running_;
  return true;
}

void batch::end_child(job *j, const std::string &record) {
  if (j->ended) return;
  j->ended = true;
  j->seconds = seconds_since(j->started);
  if (record == "e confirmed") {
    j->confirmed = true;
  } else if (record.rfind("e failed ", 0) == 0) {
    j->reason = record.substr(9);
  } else {
    j->reason = "the sending process ended without an outcome";
  }
  j->unreachable = !j->confirmed && is_unreachable(j->reason);
  if (j->unreachable) stop_launching_ = true;
  if (j->fd >= 0) close(j->fd);
  j->fd = -1;
  // Reaped later without waiting: the child may still be on its way out, and
  // the other transfers must not wait for that.
  if (j->pid > 0) exiting_.push_back(j->pid);
  j->pid = -1;
  --running_;
  done_bytes_ += j->confirmed ? j->size : 0;
  if (!j->pack_dir.empty()) {
    remove_tree(j->pack_dir);
    j->pack_dir.clear();
  }
}

void batch::read_child(job *j) {
  char buf[4096];
  const ssize_t n = read(j->fd, buf, sizeof buf);
  if (n < 0 && errno == EINTR) return;
  if (n <= 0) {
    end_child(j, "");
    return;
  }
  j->input.append(buf, static_cast<std::size_t>(n));
  std::size_t eol;
  while (!j->ended && (eol = j->input.find('\n')) != std::string::npos) {
    const std::string rec = j->input.substr(0, eol);
    j->input.erase(0, eol + 1);
    if (rec.rfind("e ", 0) == 0) {
      end_child(j, rec);
    } else if (rec.rfind("p ", 0) == 0) {
      char state[16] = "";
      unsigned long long sent = 0, total = 0;
      if (std::sscanf(rec.c_str() + 2, "%15s %llu %llu", state, &sent, &total) >= 1) {
        if (sent != j->sent) {
          j->moved = clock_type::now();
          j->stall_noted = false;
        }
        j->state = state;
        j->sent = sent;
        if (total) j->size = total;
      }
    }
  }
}

void batch::print_outcomes() {
  while (printed_ < jobs_.size() && (jobs_[printed_].ended || jobs_[printed_].printed)) {
    job &j = jobs_[printed_++];
    if (j.printed) continue;
    j.printed = true;
    clear_line();
    if (j.confirmed) {
      if (!quiet_ && !tty_) {
        char took[32];
        std::snprintf(took, sizeof took, "%.1f s", j.seconds);
        err_line("zarn: " + quoted(j.operand) + " " + human_size(j.size) + " in " + took + " (" +
                 rate_text(j.seconds > 0 ? static_cast<double>(j.size) / j.seconds : 0) + ")");
      }
      out_line("sent " + quoted(j.operand) + (j.folder ? " as " + quoted(folder_base(j.operand) + ".tar") : "") +
               " to " + visible(target_));
    } else if (!j.unreachable) {
      err_line("error: " + quoted(j.operand) + " not sent: " + j.reason);
    }
  }
}

void batch::draw(bool force) {
  if (!tty_) return;
  if (!force && seconds_since(last_draw_) * 1000 < kRedrawMs) return;
  last_draw_ = clock_type::now();
  progress_view v;
  v.count = jobs_.size();
  v.receiver = receiver_;
  v.seconds = seconds_since(start_);
  uint64_t total = 0, sent = done_bytes_;
  bool all_waiting = running_ > 0;
  bool stalled = running_ > 0;
  for (const job &j : jobs_) {
    total += j.size;
    if (j.ended) ++v.done;
    if (j.pid <= 0 || j.ended) continue;
    if (v.name.empty()) v.name = j.folder ? folder_base(j.operand) + ".tar" : j.operand;
    sent += j.sent;
    if (j.state != "waiting") all_waiting = false;
    if (seconds_since(j.moved) * 1000 < kStallMs) stalled = false;
  }
  if (v.name.empty()) return;
  v.sent = sent;
  v.total = total;
  v.waiting = all_waiting || stalled;
  const std::string line = progress_line(v, terminal_columns(STDERR_FILENO), ascii_);
  std::fprintf(stderr, "\r%s\x1b[K", line.c_str());
  std::fflush(stderr);
  line_shown_ = true;
}

void batch::log_progress() {
  if (quiet_ || tty_) return;
  for (job &j : jobs_) {
    if (j.pid <= 0 || j.ended) continue;
    if (!j.stall_noted && seconds_since(j.moved) * 1000 >= kStallMs) {
      j.stall_noted = true;
      err_line("zarn: " + quoted(j.operand) + ": " + waiting_text(receiver_, ascii_));
    }
    if (seconds_since(j.logged) * 1000 >= kLogEveryMs) {
      j.logged = clock_type::now();
      const double rate = static_cast<double>(j.sent) / std::max(0.001, seconds_since(j.started));
      char pct[8];
      std::snprintf(pct, sizeof pct, "%d%%", j.size ? static_cast<int>(j.sent * 100 / j.size) : 0);
      err_line("zarn: " + quoted(j.operand) + " " + pct + " " + human_size(j.sent) + "/" + human_size(j.size) +
               " " + rate_text(rate) + " ETA " +
               eta_text(rate > 0 ? static_cast<double>(j.size - std::min(j.sent, j.size)) / rate : 0));
    }
  }
}

void batch::reap(bool wait) {
  for (auto it = exiting_.begin(); it != exiting_.end();) {
    if (waitpid(*it, nullptr, wait ? 0 : WNOHANG) != 0)
      it = exiting_.erase(it);
    else
      ++it;
  }
}

void batch::cleanup() {
  reap(true);
  for (job &j : jobs_) {
    if (j.pid > 0) {
      kill(j.pid, SIGTERM);
      waitpid(j.pid, nullptr, 0);
      j.pid = -1;
    }
    if (j.fd >= 0) close(j.fd);
    j.fd = -1;
    if (!j.pack_dir.empty()) remove_tree(j.pack_dir);
    j.pack_dir.clear();
  }
}

int batch::run(const std::vector<std::string> &operands) {
  for (const std::string &o : operands) {
    job j;
    j.operand = o;
    jobs_.push_back(std::move(j));
  }
  for (job &j : jobs_) prepare(&j);
  start_ = last_draw_ = clock_type::now();

  while (true) {
    while (!stop_launching_ && next_ < jobs_.size() && running_ < kMaxInFlight && !signals_.requested()) {
      job &j = jobs_[next_++];
      if ((j.folder && !pack(&j)) || !launch(&j)) {
        j.ended = true;
        if (!j.pack_dir.empty()) remove_tree(j.pack_dir);
        j.pack_dir.clear();
      }
    }
    print_outcomes();
    if (signals_.requested()) {
      clear_line();
      cleanup();
      err_line("zarn: interrupted");
      return kExitInterrupted;
    }
    if (running_ == 0) break;

    std::vector<pollfd> fds;
    std::vector<job *> owners;
    for (job &j : jobs_)
      if (j.fd >= 0) {
        fds.push_back({j.fd, POLLIN, 0});
        owners.push_back(&j);
      }
    signals_.wait(fds.data(), static_cast<int>(fds.size()), tty_ ? kRedrawMs : kStallMs / 2);
    for (std::size_t i = 0; i < fds.size(); ++i)
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) read_child(owners[i]);
    draw(signals_.resized());
    log_progress();
    reap(false);
  }
  print_outcomes();
  clear_line();

  std::size_t confirmed = 0, not_sent = 0;
  for (const job &j : jobs_) {
    if (j.confirmed) ++confirmed;
    if (j.unreachable || (!j.ended && j.pid <= 0)) ++not_sent;
  }
  if (not_sent > 0) {
    std::string why;
    for (const job &j : jobs_)
      if (j.unreachable) {
        why = j.reason;
        break;
      }
    err_line("error: " + why);
    err_line("error: receiver not reachable: " + std::to_string(not_sent) + " file" + (not_sent == 1 ? "" : "s") +
             " not sent");
  } else if (jobs_.size() > 1 && !quiet_) {
    err_line("zarn: " + std::to_string(confirmed) + " of " + std::to_string(jobs_.size()) + " files confirmed");
  }
  return confirmed == jobs_.size() ? kExitOk : kExitFailure;
}

}  // namespace

int run_send(std::vector<std::string> args) {
  arg_reader in(std::move(args));
  std::string peer_name, seconds_text;
  bool by_peer = false, has_seconds = false, quiet = false;
  std::vector<std::string> operands;
  while (!in.done()) {
    if (!in.at_option()) {
      if (!in.done()) operands.push_back(in.take());
      continue;
    }
    bool missing = false;
    if (in.value("--peer", &peer_name, &missing) || in.value("-p", &peer_name, &missing)) {
      if (missing) return usage_error("send", "option '--peer' needs a NAME");
      by_peer = true;
    } else if (in.value("--seconds", &seconds_text, &missing)) {
      if (missing) return usage_error("send", "option '--seconds' needs a number");
      has_seconds = true;
    } else if (in.flag("--quiet") || in.flag("-q")) {
      quiet = true;
    } else {
      return usage_error("send", "unknown option '" + visible(in.take()) + "'");
    }
  }
  long seconds = kDefaultPeerSeconds;
  if (has_seconds && !by_peer) return usage_error("send", "option '--seconds' goes with '--peer'");
  if (has_seconds && !parse_number(seconds_text, 1, 3600, &seconds))
    return usage_error("send", "'--seconds' takes a whole number of seconds from 1 to 3600");
  if (by_peer && peer_name.empty()) return usage_error("send", "option '--peer' needs a NAME");

  std::string target;
  if (!by_peer) {
    if (operands.empty()) return usage_error("send", "missing TARGET and FILE");
    target = operands.front();
    operands.erase(operands.begin());
    if (target.empty()) return usage_error("send", "empty TARGET");
  }
  if (operands.empty()) return usage_error("send", "missing FILE");

  const stop_signals signals;  // before any library thread
  std::string receiver = target;
  if (by_peer) {
    target = find_peer(peer_name, seconds, &receiver);
    if (target.empty()) return kExitFailure;
  }
  batch b(target, receiver, quiet, signals);
  return b.run(operands);
}

}  // namespace zarn_cli
