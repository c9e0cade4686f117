// SPDX-License-Identifier: MIT
// zarn recv's session: the receiver run, its offers shown and asked about or
// accepted, and each offer's outcome reported by its id.
//
// Every offer the library files has an id and a transfer record, so the
// program decides the very offer it showed (by id) and reads each outcome
// from the record: "offer #N", then "accepted #N" or "rejected #N", then
// exactly one "received #N: PATH" or "failed #N: 'NAME': REASON".
//
// A batch (many files offered as one) is asked about once; once accepted,
// its files are followed in order, each with its own line, and a summary
// line ends it (recv_batch.cc).
//
// Its parts: the loop and its start (recv_cmd.cc), offers taken and decided
// (recv_offers.cc), batches (recv_batch.cc), their senders named (recv_senders.cc), questions
// (recv_prompt.cc), the output and progress line (recv_progress.cc),
// outcomes (recv_outcomes.cc), archives unpacked (recv_unpack.cc), and
// stopping (recv_stop.cc).
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "console.h"
#include "json.h"
#include "offers.h"
#include "peers.h"
#include "recv_policy.h"
#include "text.h"
#include "trust.h"
#include "unpack_job.h"
#include "zarn.h"

namespace zarn_cli::receiving {

// The loop looks at the queue and the records as soon as the receiver
// changes (zarn_recv_wait: an offer filed, a transfer started or ended, a
// batch's file ended), and otherwise this often, for the stop signals, the
// progress line, unpacking and the output waiting for its stream; while a
// question is out, the answers typed are looked for this often.
constexpr int kLookMs = 20;
constexpr int kInputLookMs = 4;
// While the receiver changes, the looks are this far apart, and each takes
// the outcomes of all the files that ended meanwhile.
constexpr auto kLookGap = std::chrono::microseconds(1000);
constexpr int kGroupQuietMs = 100;  // offers from one sender this close are asked about together
constexpr int kAllQuietMs = 10000;  // "a" lasts until the sender is quiet this long
constexpr int kPeersRefreshMs = 1000;
constexpr int kProgressMs = 200;
constexpr int kHealthMs = 200;     // how often the receiver's own failure is looked for
constexpr std::size_t kMaxAnswerBytes = 4096;
constexpr int kJsonProgressMs = 1000;  // a progress event at most this often per transfer
constexpr int kPeersMissMs = 50;       // an unknown sender rereads the peers at most this often

using clock_type = std::chrono::steady_clock;

inline int ms_since(clock_type::time_point t) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t).count());
}

// What the transfer record of `id` says: its state, and the bytes received.
inline std::string transfer_state(int id) { return zarn_recv_transfer_field(id, "state"); }
inline uint64_t received_bytes(int id) {
  return std::strtoull(zarn_recv_transfer_field(id, "received"), nullptr, 10);
}
// `got` of `size` bytes in whole percent (100 for an empty file).
inline int percent(uint64_t got, uint64_t size) {
  return size ? static_cast<int>(std::min<uint64_t>(got, size) * 100 / size) : 100;
}

struct options {
  int port = 0;
  std::string dir;
  bool yes = false;
  bool ask = false;
  bool allow_hidden = false;
  bool extract = false;
  bool quiet = false;
  std::string identity;     // --identity DIR
  bool secure_only = false; // plain offers refused by the library
  bool known_only = false;  // offers from keys not known refused by us
  space_policy space;       // --max-size, --keep-free
  bool json = false;
};

// A sender as questions and "a" see it: its address and its key, so that
// what was said of one key (or of plain offers) holds for no other.
inline std::string sender_key(const offer &o) { return o.ip + " " + o.fingerprint; }

struct tracked {
  offer o;
  clock_type::time_point arrived;
  bool decided = false;  // accepted or rejected (by us or the library)
  bool accepted = false;
  bool told = false;     // its one line is out already: no outcome follows
  clock_type::time_point json_progress{};
  uint64_t json_received = 0;
  // A batch: its files with a hidden name (the first of them named), and
  // the files ended so far (they end in order: `next` is the first not).
  std::size_t hidden = 0;
  std::string first_hidden;
  std::size_t next = 0, stored = 0, failed = 0;
  std::size_t unreached = 0;  // files the batch ended before
  int in_batch = 0;  // a batch's file: the batch's id
};

class receiver {
 public:
  receiver(const options &opts, const stop_signals &signals)
      : opts_(opts), signals_(signals), ask_(opts.ask || (!opts.yes && isatty(STDIN_FILENO))),
        tty_input_(isatty(STDIN_FILENO)), tty_err_(isatty(STDERR_FILENO)), ascii_(!utf8_locale()) {}

  int run();

 private:
  // The loop (recv_cmd.cc).
  bool start();
  bool folder_usable_after_start();
  std::string starting_line() const;
  void pause();
  int finish();

  // Offers (recv_offers.cc).
  void take_new_offers();
  void take_offer(int id);
  void refuse_late(tracked &t, const offer_key_view &key);
  void show_offer(const tracked &t, const offer_key_view &key);
  void decide(const tracked &t, const offer_key_view &key);
  bool auto_accepts(const std::string &sender);
  void accept(int id);
  void reject(int id, const std::string &why);
  void take_refused();

  // Batches (recv_batch.cc).
  void look_at_batch(tracked &t);
  std::string batch_prompt(const tracked &t);
  void list_batch(const tracked &t);
  bool follow_batch(tracked &t, const std::string &state);
  void report_file(tracked &t, int id, const std::string &state);
  void report_batch_end(const tracked &t);

  // Senders (recv_senders.cc).
  std::string sender_name(const offer &o);
  std::string sender_of(const offer &o);
  offer_key_view key_view(const offer &o);
  std::string who(const offer &o);
  std::string who_with_key(const offer &o);
  json_event offer_event(const char *event, const offer &o);

  // Questions (recv_prompt.cc).
  void maybe_prompt();
  bool gather_group();
  std::string prompt_text();
  std::string one_offer_prompt(const tracked &t, const std::string &from);
  std::string group_prompt(const std::string &from);
  void show_prompt();
  void clear_prompt();
  void answer_group(answer a);
  void read_input();
  void answer_from_input();
  void refuse_questions(const std::string &why);

  // Output (recv_progress.cc).
  template <typename Write>
  void above_prompt(Write write);
  void emit(const std::string &line);
  void emit(const std::string &line, const json_event &event);
  void warn(const std::string &line);
  void draw_progress();
  void clear_progress();
  void json_progress();

  // Outcomes (recv_outcomes.cc).
  void poll_outcomes();
  void report_outcome(tracked &t, const std::string &state);
  void report_stored(const tracked &t);
  void report_failed(const tracked &t, const std::string &state, std::string reason = "");
  void show_text(const tracked &t, const std::string &base, std::string *path);
  void keep_text(const tracked &t, const std::string &base, std::string *path);

  // Unpacking (recv_unpack.cc).
  void extract(const tracked &t, const std::string &path);
  void poll_unpacking();
  uint64_t still_to_receive();
  uint64_t outstanding();

  // Stopping (recv_stop.cc).
  void check_receiver();
  void begin_stop();
  [[noreturn]] void abort_now();
  std::string still_waiting_for();

  const options opts_;
  const stop_signals &signals_;
  const bool ask_, tty_input_, tty_err_, ascii_;
  std::map<int, tracked> offers_;     // every offer without its outcome printed, by id
  std::vector<std::unique_ptr<unpack_job>> unpacking_;  // archives being unpacked, oldest first
  std::atomic<bool> unpack_stop_{false};
  // What accepted transfers are still to write, as of the last look: read
  // by the unpacking thread when it judges an archive's size.
  std::atomic<uint64_t> to_receive_{0};
  std::deque<int> waiting_;           // to be asked about, oldest first
  std::vector<int> group_;            // the offers the prompt on screen asks about
  std::map<std::string, clock_type::time_point> all_from_;  // "a" given: sender, last offer
  std::map<std::string, clock_type::time_point> last_offer_from_;
  std::vector<peer> peers_;
  std::unique_ptr<known_peers_file> known_;  // once the identity is open
  std::set<std::string> hinted_;             // new keys told how to trust
  clock_type::time_point peers_read_{}, last_progress_{}, last_look_{};
  bool changed_ = false;  // the loop's last wait ended with a change
  std::string input_;
  refused_offers refused_offers_;  // the ids never taken, followed to their refusal
  bool input_closed_ = false;
  bool prompt_on_screen_ = false;
  bool progress_on_screen_ = false;
  bool stopping_ = false;
  bool failed_ = false;  // the receiver stopped by itself
  clock_type::time_point health_read_{};
  int stored_ = 0, failed_count_ = 0, refused_ = 0;
};

}  // namespace zarn_cli::receiving
