// zarn send: files and folders to one receiver, up to kMaxInFlight at once.
//
// The library sends one file at a time per process, so the files go through
// up to kMaxInFlight sending processes (forked before any library thread
// exists in the parent), each taking one file after another from the parent
// and reporting the library's send record for it on a pipe. The parent draws
// one progress line for the batch and prints the outcomes in the order the
// files were given.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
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
#include "json.h"
#include "peers.h"
#include "progress.h"
#include "spool.h"
#include "target.h"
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
constexpr int kJsonProgressMs = 1000;    // a progress event at most this often per file
constexpr int kAnnounceReadyMs = 500;    // how long the batch waits for its announcer
// How long the announcer waits for the receiver's answer to its probe, the
// sign that the receiver has heard the name before the first offer comes.
constexpr int kAnswerWaitMs = 200;
constexpr int kAnswerPollMs = 5;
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

std::string base_name_of(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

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

// The phase of the send under way: the library's own, or, from a library
// that does not tell, one read from its state ("+" marks the library's).
std::string phase_token() {
  const std::string phase = zarn_send_field("phase");
  if (!phase.empty()) return phase + "+";
  const std::string state = zarn_send_field("state");
  if (state == "connecting" || state == "idle") return "connecting";
  if (state == "sending") return "sending";
  return "verifying";  // all sent: waiting for the verdict, or it came
}

// One file through the library, reported as "p STATE SENT TOTAL PHASE"
// records and one final "e confirmed" or "e failed REASON". `pin`: the
// receiver's key for a secure send; plain: the plain protocol.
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
    rec += " " + phase_token();
    return rec;
  };
  std::string last;
  auto last_report = clock_type::now() - std::chrono::hours(1);
  while (zarn_send_status() == 0) {
    const std::string rec = record();
    const auto phase_of = [](const std::string &r) { return r.substr(r.rfind(' ') + 1); };
    const bool state_changed =
        rec.substr(0, rec.find(' ', 2)) != last.substr(0, last.find(' ', 2)) || phase_of(rec) != phase_of(last);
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
  // The receiver's own reason, when it gave one, says more than where the
  // transfer stopped.
  std::string reason = zarn_send_field("receiver_reason");
  if (reason.empty()) reason = zarn_send_field("reason");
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
  std::string operand;      // as given ("-" for standard input)
  std::string path;         // what the child sends (the archive for a folder)
  std::string pack_dir;     // the temporary folder holding the archive (or spooled input)
  bool folder = false;
  bool from_stdin = false, text = false;
  std::string offered;      // the name the receiver is offered
  uint64_t size = 0;        // bytes to send (known once packed, for a folder)
  // Running.
  pid_t pid = -1;  // of the sending process while it sends this file
  std::string state = "connecting";
  std::string phase;  // "" until the first record
  bool library_phase = false;  // the library tells its phase (no guessing from stalls)
  std::string noted_phase;     // the phase a log line was written for
  uint64_t sent = 0;
  clock_type::time_point started, moved, phase_since;
  // Rate and time left count from the first byte after the receiver accepted.
  bool accepted = false;
  clock_type::time_point accepted_at;
  uint64_t sent_at_accept = 0;
  clock_type::time_point logged, json_logged;
  uint64_t json_sent = 0;
  // Ended.
  bool ended = false, confirmed = false, unreachable = false, printed = false;
  std::string reason;
  double seconds = 0;
  double rate_seconds = 0;  // since the receiver accepted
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

struct send_options {
  bool quiet = false;
  bool json = false;        // events as JSON lines on standard output
  std::string name;         // --name: what standard input or the text is called
  bool has_text = false;    // --text
  std::string text;
};

// What a line says about the file of `j`.
std::string label(const job &j) {
  if (j.from_stdin) return "standard input";
  if (j.text) return "the text";
  return quoted(j.operand);
}

class batch {
 public:
  batch(std::string target, std::string receiver, std::string pin, bool plain, const send_options &opts,
        const stop_signals &signals)
      : target_(std::move(target)), receiver_(std::move(receiver)), pin_(std::move(pin)), plain_(plain),
        opts_(opts), quiet_(opts.quiet || opts.json), signals_(signals), tty_(!quiet_ && isatty(STDERR_FILENO)),
        ascii_(!utf8_locale()) {}
  ~batch() { cleanup(); }

  int run(const std::vector<std::string> &operands);

 private:
  bool prepare(job *j);
  void start_announcer();
  void end_announcer();
  void json_progress();
  void json_failed(const job &j);
  std::string shown_phase(const job &j, clock_type::time_point *since) const;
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
  const send_options opts_;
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
  pid_t announcer_ = -1;
  int announcer_fd_ = -1;  // its end of the batch: closed, it stops
};

// The IPv4 address of the target's host, or "" when it has none (a name
// that does not resolve) or is this machine's loopback, which hears no
// broadcast of ours.
std::string target_address(const std::string &target) {
  const std::size_t colon = target.rfind(':');
  const std::string host = colon == std::string::npos ? target : target.substr(0, colon);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return "";
  char text[INET_ADDRSTRLEN] = "";
  const auto *a = reinterpret_cast<const sockaddr_in *>(res->ai_addr);
  inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
  const bool loopback = (ntohl(a->sin_addr.s_addr) >> 24) == 127;
  freeaddrinfo(res);
  return loopback ? "" : text;
}

// Discovery probes as it starts, and a receiver answers a probe once it has
// read it: its answer tells that it knows this machine's name. Waited for a
// moment only; a receiver that does not run discovery never answers.
void await_answer(const std::string &target) {
  const std::string ip = target_address(target);
  if (ip.empty()) return;
  for (int waited = 0; waited < kAnswerWaitMs; waited += kAnswerPollMs) {
    for (const peer &p : read_peers())
      if (p.ip == ip) return;
    usleep(kAnswerPollMs * 1000);
  }
}

// A process of its own runs discovery for the length of the batch, so that
// receivers hear this machine's device name and show it beside the address
// of each offer. Forked while no library thread runs here, as the senders
// are; it ends when its end of the pipe is closed.
void batch::start_announcer() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return;
  }
  if (pid == 0) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGWINCH}) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    close(fds[0]);
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) dup2(null_fd, STDOUT_FILENO);
    setenv("QV_ZARN_QUIET", "1", 1);
    const bool started = zarn_peers_start(0) == 0;
    if (started) await_answer(target_);
    const char ready = started ? '1' : '0';
    if (write(fds[1], &ready, 1) == 1 && started) {
      // Waits for the batch to end: the write end is ours, the read end
      // the parent's; a write fails (or blocks never) only once it is gone.
      struct pollfd p {};
      p.fd = fds[1];
      p.events = 0;
      while (poll(&p, 1, -1) >= 0 && (p.revents & (POLLERR | POLLHUP)) == 0) {
      }
      zarn_peers_stop();
    }
    _exit(0);
  }
  close(fds[1]);
  announcer_ = pid;
  announcer_fd_ = fds[0];
  // The first probe goes out as discovery starts: the receiver knows the
  // name before the first offer arrives.
  if (signals_.wait(fds[0], kAnnounceReadyMs)) {
    char ready;
    if (read(fds[0], &ready, 1) != 1) ready = '0';
  }
}

void batch::end_announcer() {
  if (announcer_fd_ >= 0) close(announcer_fd_);
  announcer_fd_ = -1;
  if (announcer_ > 0) {
    // Ends by itself once the pipe is gone; a stuck one is not waited for long.
    for (int i = 0; i < 100 && waitpid(announcer_, nullptr, WNOHANG) == 0; ++i) usleep(10 * 1000);
    if (waitpid(announcer_, nullptr, WNOHANG) == 0) {
      kill(announcer_, SIGKILL);
      waitpid(announcer_, nullptr, 0);
    }
  }
  announcer_ = -1;
}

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

// False when the job ended here (its reason set), or a stop came.
bool batch::prepare(job *j) {
  if (j->text || j->from_stdin) {
    spooled_file f;
    const std::string name = opts_.name.empty() ? (j->text ? "text" : "stdin") : opts_.name;
    if (j->from_stdin && !quiet_ && isatty(STDIN_FILENO)) note("zarn: reading standard input; Ctrl-D ends it");
    const bool ok = j->text ? spool_text(name, opts_.text, &f, &j->reason)
                            : spool_stdin(name, signals_, &f, &j->reason);
    if (!ok) return false;
    j->pack_dir = f.dir;
    j->path = f.path;
    j->size = f.size;
    j->offered = base_name_of(f.path);
    return true;
  }
  struct stat st {};
  if (stat(j->operand.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    j->folder = true;
    return true;
  }
  // Anything else goes to the library as it is: it reports missing and
  // irregular files itself.
  j->path = j->operand;
  j->offered = base_name_of(j->operand);
  j->size = stat(j->operand.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return true;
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
  j->offered = folder_base(j->operand) + ".tar";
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
    if (announcer_fd_ >= 0) close(announcer_fd_);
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
  j->started = j->moved = j->logged = j->phase_since = clock_type::now();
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
  j->rate_seconds = j->accepted ? seconds_since(j->accepted_at) : j->seconds;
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
      char state[16] = "", phase[24] = "";
      unsigned long long sent = 0, total = 0;
      if (std::sscanf(rec.c_str() + 2, "%15s %llu %llu %23s", state, &sent, &total, phase) >= 1) {
        const auto now = clock_type::now();
        if (sent != j->sent) j->moved = now;
        j->state = state;
        j->sent = sent;
        if (total) j->size = total;
        std::string ph = phase;
        j->library_phase = !ph.empty() && ph.back() == '+';
        if (j->library_phase) ph.pop_back();
        if (!ph.empty() && ph != j->phase) {
          // Data that flows after the receiver accepted starts the rate; the
          // bytes that filled the buffers while it had not are not counted.
          if (ph == "sending" && (!j->accepted || j->phase == "waiting")) {
            // Only a library that tells its phase knows the receiver took
            // the data; from one that does not, this is merely the start.
            if (opts_.json && j->library_phase && !j->accepted)
              json_event("accepted").field("file", j->operand).field("name", j->offered).print();
            j->accepted = true;
            j->accepted_at = now;
            j->sent_at_accept = sent;
          }
          j->phase = ph;
          j->phase_since = now;
          if (opts_.json)
            json_event("phase").field("file", j->operand).field("name", j->offered).field("phase", ph).print();
        }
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
      const uint64_t counted = j.size - std::min(j.sent_at_accept, j.size);
      const double rate = j.rate_seconds > 0 ? static_cast<double>(counted) / j.rate_seconds : 0;
      if (!quiet_ && !tty_) {
        char took[32];
        std::snprintf(took, sizeof took, "%.1f s", j.seconds);
        err_line("zarn: " + label(j) + " " + human_size(j.size) + " in " + took + " (" + rate_text(rate) + ")");
      }
      if (opts_.json) {
        json_event("stored")
            .field("file", j.operand)
            .field("name", j.offered)
            .field("size", j.size)
            .field("target", target_)
            .number("seconds", j.seconds)
            .number("rate", rate)
            .print();
      } else {
        const bool renamed = j.folder || j.from_stdin || j.text;
        out_line("sent " + label(j) + (renamed ? " as " + quoted(j.offered) : "") + " to " + visible(target_));
      }
    } else if (!j.unreachable) {
      err_line("error: " + label(j) + " not sent: " + visible_message(j.reason));
      json_failed(j);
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
  uint64_t total = 0, sent = done_bytes_, counted = 0;
  std::string first_phase;
  bool flowing = false;
  clock_type::time_point first_accept = clock_type::time_point::max();
  for (const job &j : jobs_) {
    total += j.size;
    if (j.ended) ++v.done;
    if (j.accepted) {
      first_accept = std::min(first_accept, j.accepted_at);
      const uint64_t at = j.confirmed ? j.size : j.sent;
      counted += at - std::min(j.sent_at_accept, at);
    }
    if (j.pid <= 0 || j.ended) continue;
    if (v.name.empty()) v.name = j.offered.empty() ? j.operand : j.offered;
    sent += j.sent;
    clock_type::time_point since;
    const std::string phase = shown_phase(j, &since);
    if (phase == "sending") flowing = true;
    if (first_phase.empty()) first_phase = phase;
  }
  if (v.name.empty()) return;
  v.sent = sent;
  v.total = total;
  v.phase = flowing ? "" : first_phase;
  if (first_accept != clock_type::time_point::max()) {
    const double s = seconds_since(first_accept);
    v.rate = s > 0.001 ? static_cast<double>(counted) / s : 0;
  } else {
    v.rate = 0;
  }
  const std::string line = progress_line(v, terminal_columns(STDERR_FILENO), ascii_);
  err_text("\r" + line + "\x1b[K");
  line_shown_ = true;
}

// The phase shown for `j`, and since when it lasts. A library that does not
// tell its phase leaves "waiting" to be guessed: data that has not moved
// for a while, before the end, means the receiver has not accepted.
std::string batch::shown_phase(const job &j, clock_type::time_point *since) const {
  if (!j.library_phase && j.phase == "sending" && seconds_since(j.moved) * 1000 >= kStallMs) {
    *since = j.moved;
    return "waiting";
  }
  *since = j.phase_since;
  return j.phase.empty() ? "connecting" : j.phase;
}

double rate_of(const job &j) {
  if (!j.accepted) return 0;
  const uint64_t counted = j.sent - std::min(j.sent_at_accept, j.sent);
  return static_cast<double>(counted) / std::max(0.001, seconds_since(j.accepted_at));
}

void batch::log_progress() {
  if (quiet_ || tty_) return;
  for (job &j : jobs_) {
    if (j.pid <= 0 || j.ended) continue;
    // A phase other than sending gets a line once it has lasted a moment:
    // a quick one is not worth a line per file.
    clock_type::time_point since;
    const std::string phase = shown_phase(j, &since);
    if (phase == "sending") {
      j.noted_phase.clear();
    } else if (phase != j.noted_phase && seconds_since(since) * 1000 >= kStallMs) {
      j.noted_phase = phase;
      const std::string text = phase_text(phase, receiver_, ascii_);
      if (!text.empty()) err_line("zarn: " + label(j) + ": " + text);
    }
    if (seconds_since(j.logged) * 1000 >= kLogEveryMs) {
      j.logged = clock_type::now();
      const double rate = rate_of(j);
      char pct[8];
      std::snprintf(pct, sizeof pct, "%d%%", j.size ? static_cast<int>(j.sent * 100 / j.size) : 0);
      err_line("zarn: " + label(j) + " " + pct + " " + human_size(j.sent) + "/" + human_size(j.size) + " " +
               rate_text(rate) + " ETA " +
               eta_text(rate > 0 ? static_cast<double>(j.size - std::min(j.sent, j.size)) / rate : -1));
    }
  }
}

void batch::json_progress() {
  if (!opts_.json) return;
  for (job &j : jobs_) {
    // Bytes that fill the buffers before the receiver accepted are no progress.
    if (j.pid <= 0 || j.ended || !j.accepted || j.sent == j.json_sent) continue;
    if (seconds_since(j.json_logged) * 1000 < kJsonProgressMs) continue;
    j.json_logged = clock_type::now();
    j.json_sent = j.sent;
    json_event("progress")
        .field("file", j.operand)
        .field("name", j.offered)
        .field("sent", j.sent)
        .field("size", j.size)
        .number("rate", rate_of(j))
        .print();
  }
}

void batch::json_failed(const job &j) {
  if (opts_.json)
    json_event("failed").field("file", j.operand).field("name", j.offered).field("reason", j.reason).print();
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
  end_announcer();
  for (job &j : jobs_) {
    j.pid = -1;
    if (!j.pack_dir.empty()) remove_tree(j.pack_dir);
    j.pack_dir.clear();
  }
}

int batch::run(const std::vector<std::string> &operands) {
  if (opts_.has_text) {
    job j;
    j.text = true;
    jobs_.push_back(std::move(j));
  }
  for (const std::string &o : operands) {
    job j;
    j.operand = o;
    j.from_stdin = o == "-";
    jobs_.push_back(std::move(j));
  }
  for (job &j : jobs_) {
    if (!prepare(&j)) {
      if (signals_.requested()) break;
      j.ended = true;
    }
  }
  senders_.reserve(kMaxInFlight);  // never moved while a sender is in hand
  if (!signals_.requested()) start_announcer();
  start_ = last_draw_ = clock_type::now();

  while (true) {
    while (!stop_launching_ && next_ < jobs_.size() && running_ < kMaxInFlight && !signals_.requested()) {
      job &j = jobs_[next_++];
      if (j.ended) continue;  // could not be prepared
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
      if (opts_.json) json_event("summary").field("files", jobs_.size()).field("interrupted", true).print();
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
    json_progress();
    reap(false);
  }
  print_outcomes();
  clear_line();
  end_announcer();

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
    for (job &j : jobs_)
      if (j.unreachable || (!j.ended && j.pid <= 0)) {
        if (j.reason.empty()) j.reason = "receiver not reachable";
        json_failed(j);
      }
    err_line("error: " + visible_message(why));
    err_line("error: receiver not reachable: " + std::to_string(not_sent) + " file" + (not_sent == 1 ? "" : "s") +
             " not sent");
  } else if (jobs_.size() > 1 && !quiet_) {
    err_line("zarn: " + std::to_string(confirmed) + " of " + std::to_string(jobs_.size()) + " files confirmed");
  }
  if (opts_.json)
    json_event("summary")
        .field("files", jobs_.size())
        .field("stored", confirmed)
        .field("failed", jobs_.size() - confirmed - not_sent)
        .field("not_sent", not_sent)
        .print();
  return confirmed == jobs_.size() ? kExitOk : kExitFailure;
}

}  // namespace

int run_send(std::vector<std::string> args) {
  arg_reader in(std::move(args));
  std::string peer_name, seconds_text;
  bool by_peer = false, has_seconds = false, has_name = false;
  send_options opts;
  send_trust trust;
  std::vector<std::string> operands;
  while (!in.done()) {
    if (!in.at_option()) {
      if (!in.done()) operands.push_back(in.take());
      continue;
    }
    bool missing = false;
    if (in.value("--peer", &peer_name, &missing)) {
      if (missing) return usage_error("send", "option '--peer' needs a NAME");
      by_peer = true;
    } else if (in.value("--seconds", &seconds_text, &missing)) {
      if (missing) return usage_error("send", "option '--seconds' needs a number");
      has_seconds = true;
    } else if (in.value("--name", &opts.name, &missing)) {
      if (missing) return usage_error("send", "option '--name' needs a NAME");
      has_name = true;
    } else if (in.value("--text", &opts.text, &missing)) {
      if (missing) return usage_error("send", "option '--text' needs a TEXT");
      opts.has_text = true;
    } else if (in.flag("--quiet") || in.flag("-q")) {
      opts.quiet = true;
    } else if (in.flag("--json")) {
      opts.json = true;
    } else if (in.flag("-p")) {
      // -p means --port wherever it is taken; send has none to take.
      return usage_error("send", "'-p' is no option of send: name the peer as TARGET, or give '--peer NAME'");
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
    if (const std::string why = target_problem(target); !why.empty()) return usage_error("send", why);
  }
  if (operands.empty() && !opts.has_text) return usage_error("send", "missing FILE");
  const auto stdin_count = std::count(operands.begin(), operands.end(), "-");
  if (stdin_count > 1) return usage_error("send", "'-' (standard input) can be given once");
  if (has_name && stdin_count == 0 && !opts.has_text)
    return usage_error("send", "'--name' names standard input ('-') or the text of '--text'");
  if (has_name && stdin_count == 1 && opts.has_text)
    return usage_error("send", "'--name' names one thing: give '-' or '--text', not both");
  if (has_name) {
    if (const std::string why = send_name_problem(opts.name); !why.empty())
      return usage_error("send", "'--name' takes a file name: " + why);
  }
  if (opts.has_text && opts.text.size() > kMaxTextBytes)
    return usage_error("send", "the text of '--text' has " + std::to_string(opts.text.size()) +
                                   " bytes; at most " + std::to_string(kMaxTextBytes) +
                                   " travel as a text (send a file instead)");

  // An output nobody reads any more must not kill the batch halfway, its
  // archives left behind: such writes just fail.
  signal(SIGPIPE, SIG_IGN);
  const stop_signals signals;  // before any library thread
  std::string receiver = target, advertised;
  bool found_peer = false;  // a bare name found among the peers
  if (by_peer) {
    target = find_peer(peer_name, seconds, signals, &receiver, &advertised);
    if (target.empty() && signals.requested()) {
      err_line("zarn: interrupted");
      return kExitInterrupted;
    }
    if (target.empty()) return kExitFailure;
  } else if (is_bare_name(target)) {
    chosen_target chosen;
    if (!choose_target(target, seconds, opts.quiet || opts.json, signals, &chosen)) {
      if (!signals.requested()) return kExitFailure;
      err_line("zarn: interrupted");
      return kExitInterrupted;
    }
    target = chosen.target;
    receiver = chosen.receiver;
    advertised = chosen.fingerprint;
    found_peer = chosen.peer;
  }
  std::string pin;
  bool plain = true;
  const std::size_t files = operands.size() + (opts.has_text ? 1 : 0);
  const int decided = decide_send_key(trust, target, by_peer || found_peer ? receiver : "", advertised, files, signals,
                                      &pin, &plain);
  if (decided != kExitOk) return decided;
  batch b(target, receiver, pin, plain, opts, signals);
  return b.run(operands);
}

}  // namespace zarn_cli
