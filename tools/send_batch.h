// SPDX-License-Identifier: MIT
// zarn send's batch: files to one receiver, one progress line, and the
// outcomes in the order the files were given. A secure batch of several
// files (or a folder) goes as the library's session: one offer for all of
// them over one connection (send_session.cc). A plain one, or a single file,
// goes as the library's sends by id, up to kMaxInFlight at once in this one
// process (send_senders.cc). Its other parts: the announcer
// (send_announce.cc), preparing and packing (send_pack.cc), progress
// (send_progress.cc) and outcomes (send_outcomes.cc).
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "console.h"
#include "fd.h"
#include "folders.h"
#include "secure.h"
#include "target.h"
#include "text.h"

namespace zarn_cli::sending {

constexpr std::size_t kMaxInFlight = 8;
// The longest the batch blocks in the library's wait for a send's end: a
// stop signal is taken, and a send's new phase seen, at the latest this
// much later.
constexpr int kEndWaitMs = 10;
constexpr int kRedrawMs = 100;           // the terminal line
constexpr int kStallMs = 1000;           // a phase that lasts this long gets a line in a log
constexpr int kLogEveryMs = 30000;       // a line for a log during long transfers
constexpr int kJsonProgressMs = 1000;    // a progress event at most this often per file
constexpr int kAnnounceReadyMs = 500;    // how long the batch waits for its announcer
// How long the announcer waits for the receiver's answer to its probe, the
// sign that the receiver has heard the name before the first offer comes.
constexpr int kAnswerWaitMs = 200;
constexpr int kAnswerPollMs = 5;
// What one session's offer may hold at most (the library's bounds): its
// files, and their listing (4 + name + 8 bytes each). A larger batch is
// sent as several, one after the other.
constexpr std::size_t kMaxSessionFiles = 65536;
constexpr std::size_t kMaxSessionListing = std::size_t{1} << 20;
constexpr std::size_t kMaxSessionName = 4096;
constexpr std::size_t kMaxSessionComponent = 255;
// The files of a session whose records are read for the progress line and
// the events: the first that has not ended and those right after it.
constexpr std::size_t kSessionWindow = 64;

using clock_type = std::chrono::steady_clock;

inline double seconds_since(clock_type::time_point t) {
  return std::chrono::duration<double>(clock_type::now() - t).count();
}

struct job {
  std::string operand;      // as given ("-" for standard input)
  std::string path;         // what the library sends (the archive for a folder)
  std::string pack_dir;     // the temporary folder holding the archive (or spooled input)
  bool folder = false;
  bool from_stdin = false, text = false;
  bool in_folder = false;   // a file of a folder sent as its files
  int part = -1;            // the session part that sends it, or -1
  std::string offered;      // the name the receiver is offered
  uint64_t size = 0;        // bytes to send (known once packed, for a folder)
  // What the one look at a file before the library opens it found: the
  // error of its stat (0 when it is there), whether it is regular, and
  // whether it is this process's own with its owner's right to read.
  int stat_error = 0;
  bool regular = false;
  bool own_readable = false;
  bool looked = false;  // the look was taken (look_at)
  // Running.
  int id = 0;  // the library's send while it sends this file, else 0
  std::string phase;  // "" until the first record
  std::string noted_phase;     // the phase a log line was written for
  uint64_t sent = 0;
  clock_type::time_point started, phase_since;
  clock_type::time_point looked_at;  // the last read of its record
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

// The one look at a file operand (a stat): whether it is there, a folder,
// regular, its size. look_at_all() takes the looks of many operands at
// once, in a few threads, before their prepare() (which looks itself
// otherwise).
void look_at(job *j);
void look_at_all(std::vector<job> *jobs);

struct send_options {
  bool quiet = false;
  bool json = false;        // events as JSON lines on standard output
  std::string name;         // --name: what standard input or the text is called
  bool has_text = false;    // --text
  std::string text;
  bool tar = false;         // --tar: a folder as one archive also in a session
};

// One offer of a session: the jobs `members` (in the order given), file k
// with the id id + 1 + k.
struct session_part {
  std::vector<std::size_t> members;
  std::string name;  // the batch's name; "" lets the library name it
  int id = 0;
  bool started = false, ended = false;
  std::size_t cursor = 0;  // members[cursor] is the first not ended
  bool any_confirmed = false;
  bool told = false;       // its one line for a batch refused whole is out
  std::string refusal;     // the reason that every member failed with, if one
};

// What a line says about the file of `j`.
inline std::string label(const job &j) {
  if (j.from_stdin) return "standard input";
  if (j.text) return "the text";
  return quoted(j.operand);
}

// What a line says about a session's part: "'photos' (300 files)", or
// "3 files" when the library names it.
std::string part_label(const session_part &p);

// The name a folder travels under: its last component ("photos" for
// "photos/"), or the name of the folder it stands for ("." and "/").
std::string folder_name(const std::string &dir);

// Bytes a second since the receiver accepted `j`.
double rate_of(const job &j);

// `pin`: the key the receiver must present, never "" for a secure batch
// (decided before any data goes); `plain`: the plain protocol, no key.
// `later`, when set, judges a send that fails before the receiver presented
// `pin` (the key recorded for it, not asked for before the batch): until a
// send meets that key, no outcome is printed, and a refusal ends the batch
// with only its own lines.
class batch {
 public:
  batch(std::string target, std::string receiver, std::string pin, bool plain, const send_options &opts,
        const stop_signals &signals, later_key_check later = nullptr)
      : target_(std::move(target)), receiver_(std::move(receiver)), pin_(std::move(pin)), plain_(plain),
        opts_(opts), quiet_(opts.quiet || opts.json), signals_(signals), tty_(!quiet_ && isatty(STDERR_FILENO)),
        ascii_(!utf8_locale()), later_(std::move(later)), key_open_(later_ != nullptr) {}
  ~batch() { cleanup(); }

  int run(const std::vector<std::string> &operands);

 private:
  void add_jobs(const std::vector<std::string> &operands);
  bool wants_session() const;
  // The session (send_session.cc).
  void expand_folders();
  void add_folder_files(std::size_t at, std::vector<job> *out);
  void plan_parts();
  bool session_busy() const;
  void launch_part();
  void take_session_end(int id);
  void end_part(session_part *p);
  void read_session_records();
  bool print_refused_part(const job &j);
  bool holds_back(const job &j) const;
  void launch_more();
  void take_ends();
  int print_summary();
  bool prepare(job *j);
  void start_announcer();
  void await_announcer();
  void end_announcer(bool at_once = false);
  void json_progress();
  void json_failed(const job &j);
  std::string shown_phase(const job &j, clock_type::time_point *since) const;
  bool pack(job *j);
  void warn_of(const job &j, const pack_plan &plan);
  std::function<bool(uint64_t)> pack_progress(const pack_plan &plan);
  bool launch(job *j);
  void read_record(job *j);
  void read_records();
  void end_send(job *j);
  void print_outcomes();
  void draw(bool force);
  void clear_line();
  void note(const std::string &line);  // a line of its own under the progress line
  void log_progress();
  std::vector<job *> followed();
  void cleanup();
  void check_key(const job &j);

  const std::string target_, receiver_;
  const std::string pin_;  // the receiver's key (secure sends)
  const bool plain_;
  const send_options opts_;
  const bool quiet_;
  const stop_signals &signals_;
  const bool tty_, ascii_;
  const later_key_check later_;
  bool key_open_;              // no send has met pin_ yet, and later_ judges one that fails before
  int key_status_ = -1;        // the status a refusal by later_ ends the batch with
  std::vector<job> jobs_;
  bool session_ = false;                // the secure batch as the library's session
  std::vector<session_part> parts_;     // sent one after the other
  std::size_t next_part_ = 0;
  clock_type::time_point session_read_{};
  std::vector<std::size_t> running_;  // the jobs whose sends are under way, at most kMaxInFlight
  std::size_t next_ = 0, printed_ = 0;
  bool stop_launching_ = false;
  bool line_shown_ = false;
  clock_type::time_point start_, last_draw_;
  uint64_t done_bytes_ = 0;
  pid_t announcer_ = -1;
  owned_fd announcer_fd_;  // its end of the batch: closed, it stops
};

}  // namespace zarn_cli::sending
