// zarn send: files and folders to one receiver, up to kMaxInFlight at once.
//
// The library sends one file at a time per process, so the files go through
// up to kMaxInFlight sending processes (forked before any library thread
// exists in the parent), each taking one file after another from the parent
// and reporting the library's send record for it on a pipe. The parent draws
// one progress line for the batch and prints the outcomes in the order the
// files were given.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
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
#include "secure.h"
#include "text.h"
#include "zarn.h"

namespace zarn_cli {
namespace {

constexpr std::size_t kMaxInFlight = 8;
// The sending process's look at the send record: often while it connects
// and while it waits for the verdict, when the outcome may come any moment
// and a small file's whole time is made of such moments; less often while
// data flows.
constexpr int kChildQuickPollUs = 100;
constexpr int kChildPollUs = 500;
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
// match, and "" at once when a stop signal comes. `*name` is the device name
// found, `*fingerprint` the key it advertises.
std::string find_peer(const std::string &key, long seconds, const stop_signals &signals, std::string *name,
                      std::string *fingerprint) {
  if (zarn_peers_start(0) != 0) {
    err_line(std::string("error: cannot start discovery: ") + zarn_last_error());
    return "";
  }
  std::vector<peer> found;
  int waited = 0, first_match_at = -1;
  while (waited < seconds * 1000 && !signals.requested()) {
    found = matching_peers(read_peers(), key);
    if (!found.empty() && first_match_at < 0) first_match_at = waited;
    if (first_match_at >= 0 && waited - first_match_at >= kMatchGraceMs) break;
    signals.wait(-1, kDiscoveryPollMs);
    waited += kDiscoveryPollMs;
  }
  found = matching_peers(read_peers(), key);
  zarn_peers_stop();
  if (signals.requested()) return "";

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
  *fingerprint = found[0].fingerprint;
  return found[0].ip + ":" + found[0].port;
}

// ---- a sending process: one file after another through the library ------

void report(const std::string &line) {
  const std::string l = line + "\n";
  // A parent that is gone has nobody to tell.
  if (write(STDOUT_FILENO, l.data(), l.size()) < 0) return;
}

// One file through the library, reported as "p STATE SENT TOTAL" records and
// one final "e confirmed" or "e failed REASON". `pin`: the receiver's key for
// a secure send; plain: the plain protocol.
void send_one(const std::string &target, const std::string &pin, bool plain, const std::string &file) {
  const int started = plain ? zarn_send_start(target.c_str(), file.c_str())
                            : zarn_send_start_pinned(target.c_str(), file.c_str(), pin.c_str());
  if (started != 0) {
    report(std::string("e failed ") + zarn_last_error());
    return;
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
    usleep(rec.rfind("p sending ", 0) == 0 ? kChildPollUs : kChildQuickPollUs);
  }
  report(record());
  if (zarn_send_status() == 1) {
    report("e confirmed");
    return;
  }
  std::string reason = zarn_send_field("reason");
  if (reason.empty()) reason = zarn_last_error();
  report("e failed " + reason);
}

// The next path from the parent: the bytes up to a zero byte (a path has
// none). False when the parent closed its end: no more files.
bool next_path(int commands, std::string *buffered, std::string *path) {
  std::size_t end;
  while ((end = buffered->find('\0')) == std::string::npos) {
    char buf[4096];
    const ssize_t n = read(commands, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffered->append(buf, static_cast<std::size_t>(n));
  }
  *path = buffered->substr(0, end);
  buffered->erase(0, end + 1);
  return true;
}

// A sending process: sends each path the parent gives, one at a time, until
// the parent has no more. Forking once per file cost the parent about 0.4 ms
// of system time a file, which bounded a batch of small files.
int sender_process(const std::string &target, const std::string &pin, bool plain, int commands) {
  setenv("QV_ZARN_QUIET", "1", 1);
  std::string buffered, path;
  while (next_path(commands, &buffered, &path)) send_one(target, pin, plain, path);
  return kExitOk;
}

// ---- the parent ----------------------------------------------------------

struct job {
  std::string operand;      // as given
  std::string path;         // what the child sends (the archive for a folder)
  std::string pack_dir;     // the temporary folder holding the archive
  bool folder = false;
  uint64_t size = 0;        // bytes to send (known once packed, for a folder)
  // Running.
  pid_t pid = -1;  // of the sending process while it sends this file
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

// A sending process as the parent sees it.
struct sender {
  pid_t pid = -1;
  int commands = -1;       // paths to it, each ended by a zero byte
  int reports = -1;        // its records
  std::string input;       // a record not yet whole
  std::ptrdiff_t job = -1; // the file it sends, or -1 while idle
};

bool is_unreachable(const std::string &reason) {
  return reason.find("send failed: connect to ") == 0 || reason.find("send failed: cannot resolve ") == 0;
}

class batch {
 public:
  batch(std::string target, std::string receiver, std::string pin, bool plain, bool quiet,
        const stop_signals &signals)
      : target_(std::move(target)), receiver_(std::move(receiver)), pin_(std::move(pin)), plain_(plain),
        quiet_(quiet), signals_(signals),
        tty_(!quiet && isatty(STDERR_FILENO)), ascii_(!utf8_locale()) {}
  ~batch() { cleanup(); }

  int run(const std::vector<std::string> &operands);

 private:
  void prepare(job *j);
  bool pack(job *j);
  bool launch(job *j);
  bool spawn_sender(sender *s, std::string *error);
  void read_sender(sender *s);
  void close_sender(sender *s);
  void end_child(job *j, const std::string &record);
  void print_outcomes();
  void draw(bool force);
  void clear_line();
  void note(const std::string &line);  // a line of its own under the progress line
  void log_progress();
  void cleanup();
  void reap(bool wait);

  const std::string target_, receiver_;
  const std::string pin_;  // the receiver's key (secure sends)
  const bool plain_;
  const bool quiet_;
  const stop_signals &signals_;
  const bool tty_, ascii_;
  std::vector<job> jobs_;
  std::vector<sender> senders_;  // at most kMaxInFlight
  std::vector<pid_t> exiting_;   // sending processes told to end
  std::size_t next_ = 0, printed_ = 0, running_ = 0;
  bool stop_launching_ = false;
  bool line_shown_ = false;
  clock_type::time_point start_, last_draw_;
  uint64_t done_bytes_ = 0;
};

void batch::clear_line() {
  if (line_shown_) {
    err_text("\r\x1b[K");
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
  for (const std::string &s : plan.outward_links)
    if (!quiet_)
      note("zarn: warning: " + quoted(j->operand + "/" + s) +
           " is a symbolic link out of the folder: a receiver that unpacks refuses the whole archive");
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
  // Packing runs outside the main loop's waits, so it looks for a stop
  // signal itself: a large folder must not hold up Ctrl-C until it is packed.
  const auto progress = [&](uint64_t done) {
    signals_.wait(-1, 0);
    if (signals_.requested()) return false;
    if (!tty_ || seconds_since(last) * 1000 < kRedrawMs) return true;
    last = clock_type::now();
    const int pct = plan.bytes ? static_cast<int>(done * 100 / plan.bytes) : 100;
    err_text("\r\x1b[K" + what + " " + (pct < 10 ? "  " : pct < 100 ? " " : "") + std::to_string(pct) + "%");
    line_shown_ = true;
    return true;
  };
  const bool ok = write_folder_archive(j->operand, plan, j->path, progress, &error);
  clear_line();
  if (!ok) {
    j->reason = error;
    return false;
  }
  struct stat st {};
  j->size = stat(j->path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return true;
}

bool batch::spawn_sender(sender *s, std::string *error) {
  int commands[2], reports[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, commands) != 0) {
    *error = std::string("cannot start a sender: ") + std::strerror(errno);
    return false;
  }
  if (pipe2(reports, O_CLOEXEC) != 0) {
    *error = std::string("cannot start a sender: ") + std::strerror(errno);
    close(commands[0]);
    close(commands[1]);
    return false;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    *error = std::string("cannot start a sender: ") + std::strerror(errno);
    for (int fd : {commands[0], commands[1], reports[0], reports[1]}) close(fd);
    return false;
  }
  if (pid == 0) {
    // The child: default signal handling, the pipe for its reports, and
    // _exit, so that nothing of the parent's (its batch, its temporary
    // folders) is run or removed here. The other senders' ends are closed,
    // so that each sees the end of its commands when the parent closes it.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGWINCH}) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    dup2(reports[1], STDOUT_FILENO);
    close(reports[0]);
    close(reports[1]);
    close(commands[0]);
    for (const sender &other : senders_) {
      if (other.commands >= 0) close(other.commands);
      if (other.reports >= 0) close(other.reports);
    }
    _exit(sender_process(target_, pin_, plain_, commands[1]));
  }
  close(commands[1]);
  close(reports[1]);
  s->pid = pid;
  s->commands = commands[0];
  s->reports = reports[0];
  s->input.clear();
  s->job = -1;
  return true;
}

bool batch::launch(job *j) {
  sender *s = nullptr;
  for (sender &candidate : senders_)
    if (candidate.pid > 0 && candidate.job < 0) {
      s = &candidate;
      break;
    }
  if (s == nullptr) {
    for (sender &candidate : senders_)
      if (candidate.pid <= 0) {
        s = &candidate;
        break;
      }
    if (s == nullptr) s = &senders_.emplace_back();
    if (!spawn_sender(s, &j->reason)) return false;
  }
  const std::string command = j->path + '\0';
  if (send(s->commands, command.data(), command.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(command.size())) {
    j->reason = std::string("cannot start a sender: ") + std::strerror(errno);
    close_sender(s);
    return false;
  }
  s->job = j - jobs_.data();
  j->pid = s->pid;
  j->started = j->moved = j->logged = clock_type::now();
  ++running_;
  return true;
}

// Ends the sending process `s`: told by the end of its commands, and reaped
// later without waiting, so that the other transfers need not wait for it.
void batch::close_sender(sender *s) {
  if (s->commands >= 0) close(s->commands);
  if (s->reports >= 0) close(s->reports);
  s->commands = s->reports = -1;
  if (s->pid > 0) exiting_.push_back(s->pid);
  s->pid = -1;
  s->job = -1;
  s->input.clear();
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
  j->pid = -1;
  --running_;
  done_bytes_ += j->confirmed ? j->size : 0;
  if (!j->pack_dir.empty()) {
    remove_tree(j->pack_dir);
    j->pack_dir.clear();
  }
}

void batch::read_sender(sender *s) {
  char buf[4096];
  const ssize_t n = read(s->reports, buf, sizeof buf);
  if (n < 0 && errno == EINTR) return;
  if (n <= 0) {
    if (s->job >= 0) end_child(&jobs_[static_cast<std::size_t>(s->job)], "");
    close_sender(s);
    return;
  }
  s->input.append(buf, static_cast<std::size_t>(n));
  std::size_t eol;
  while ((eol = s->input.find('\n')) != std::string::npos) {
    const std::string rec = s->input.substr(0, eol);
    s->input.erase(0, eol + 1);
    if (s->job < 0) continue;  // nothing asked of it: ignored
    job *j = &jobs_[static_cast<std::size_t>(s->job)];
    if (rec.rfind("e ", 0) == 0) {
      end_child(j, rec);
      s->job = -1;  // ready for the next file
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
  err_text("\r" + line + "\x1b[K");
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
  for (sender &s : senders_) {
    // One still sending is cut off; an idle one ends at the end of its
    // commands.
    if (s.pid > 0 && s.job >= 0) kill(s.pid, SIGTERM);
    close_sender(&s);
  }
  reap(true);
  for (job &j : jobs_) {
    j.pid = -1;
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
  senders_.reserve(kMaxInFlight);  // never moved while a sender is in hand
  start_ = last_draw_ = clock_type::now();

  while (true) {
    while (!stop_launching_ && next_ < jobs_.size() && running_ < kMaxInFlight && !signals_.requested()) {
      job &j = jobs_[next_++];
      if ((j.folder && !pack(&j)) || !launch(&j)) {
        if (!j.pack_dir.empty()) remove_tree(j.pack_dir);
        j.pack_dir.clear();
        if (signals_.requested()) break;  // packing cut short: the batch ends below
        j.ended = true;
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
    std::vector<std::size_t> owners;
    for (std::size_t i = 0; i < senders_.size(); ++i)
      if (senders_[i].reports >= 0) {
        fds.push_back({senders_[i].reports, POLLIN, 0});
        owners.push_back(i);
      }
    signals_.wait(fds.data(), static_cast<int>(fds.size()), tty_ ? kRedrawMs : kStallMs / 2);
    for (std::size_t i = 0; i < fds.size(); ++i)
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) read_sender(&senders_[owners[i]]);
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
  send_trust trust;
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
    } else if (in.flag("--plain")) {
      trust.plain = true;
    } else if (in.flag("--trust-new")) {
      trust.trust_new = true;
    } else if (in.value("--identity", &trust.identity, &missing)) {
      if (missing || trust.identity.empty()) return usage_error("send", "option '--identity' needs a folder");
    } else {
      return usage_error("send", "unknown option '" + visible(in.take()) + "'");
    }
  }
  long seconds = kDefaultPeerSeconds;
  if (has_seconds && !by_peer) return usage_error("send", "option '--seconds' goes with '--peer'");
  if (has_seconds && !parse_number(seconds_text, 1, 3600, &seconds))
    return usage_error("send", "'--seconds' takes a whole number of seconds from 1 to 3600");
  if (by_peer && peer_name.empty()) return usage_error("send", "option '--peer' needs a NAME");
  if (trust.plain && trust.trust_new) return usage_error("send", "'--plain' and '--trust-new' exclude each other");

  std::string target;
  if (!by_peer) {
    if (operands.empty()) return usage_error("send", "missing TARGET and FILE");
    target = operands.front();
    operands.erase(operands.begin());
    if (target.empty()) return usage_error("send", "empty TARGET");
  }
  if (operands.empty()) return usage_error("send", "missing FILE");

  // An output nobody reads any more must not kill the batch halfway, its
  // archives left behind: such writes just fail.
  signal(SIGPIPE, SIG_IGN);
  const stop_signals signals;  // before any library thread
  std::string receiver = target, advertised;
  if (by_peer) {
    target = find_peer(peer_name, seconds, signals, &receiver, &advertised);
    if (target.empty() && signals.requested()) {
      err_line("zarn: interrupted");
      return kExitInterrupted;
    }
    if (target.empty()) return kExitFailure;
  }
  std::string pin;
  bool plain = true;
  const int decided =
      decide_send_key(trust, target, by_peer ? receiver : "", advertised, operands.size(), signals, &pin, &plain);
  if (decided != kExitOk) return decided;
  batch b(target, receiver, pin, plain, quiet, signals);
  return b.run(operands);
}

}  // namespace zarn_cli
