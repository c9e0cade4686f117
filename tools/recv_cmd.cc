// SPDX-License-Identifier: MIT
// zarn recv: runs the receiver, shows offers, asks or accepts, and reports
// each offer's outcome by its id.
//
// Every offer the library files has an id and a transfer record, so the
// program decides the very offer it showed (by id) and reads each outcome
// from the record: "offer #N", then "accepted #N" or "rejected #N", then
// exactly one "received #N: PATH" or "failed #N: 'NAME': REASON".
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "args.h"
#include "commands.h"
#include "console.h"
#include "folders.h"
#include "json.h"
#include "offers.h"
#include "peers.h"
#include "recv_extra.h"
#include "spool.h"
#include "recv_policy.h"
#include "secure.h"
#include "text.h"
#include "trust.h"
#include "unpack_job.h"
#include "zarn.h"

namespace zarn_cli {
namespace {

// While offers wait or transfers run, the queue and the records are looked
// at this often: a new offer waits for this look before it is accepted, and
// the library tells nothing by itself, so the interval adds to every file.
constexpr int kBusyPollUs = 100;
constexpr int kIdlePollMs = 20;     // otherwise: a new offer shows within this
constexpr int kBusyLingerMs = 1000; // busy polling goes on this long after activity
constexpr int kGroupQuietMs = 100;  // offers from one sender this close are asked about together
constexpr int kAllQuietMs = 10000;  // "a" lasts until the sender is quiet this long
constexpr int kPeersRefreshMs = 1000;
constexpr int kProgressMs = 200;
constexpr int kHealthMs = 200;     // how often the receiver's own failure is looked for
constexpr std::size_t kMaxAnswerBytes = 4096;
constexpr int kJsonProgressMs = 1000;  // a progress event at most this often per transfer
constexpr int kPeersMissMs = 50;       // an unknown sender rereads the peers at most this often

using clock_type = std::chrono::steady_clock;

int ms_since(clock_type::time_point t) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t).count());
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

std::string quoted(const std::string &name) { return "'" + visible(name) + "'"; }

// A sender as questions and "a" see it: its address and its key, so that
// what was said of one key (or of plain offers) holds for no other.
std::string sender_key(const offer &o) { return o.ip + " " + o.fingerprint; }

struct tracked {
  offer o;
  clock_type::time_point arrived;
  bool decided = false;  // accepted or rejected (by us or the library)
  bool accepted = false;
  bool told = false;     // its one line is out already: no outcome follows
  clock_type::time_point json_progress{};
  uint64_t json_received = 0;
};

class receiver {
 public:
  receiver(const options &opts, const stop_signals &signals)
      : opts_(opts), signals_(signals), ask_(opts.ask || (!opts.yes && isatty(STDIN_FILENO))),
        tty_input_(isatty(STDIN_FILENO)), tty_err_(isatty(STDERR_FILENO)), ascii_(!utf8_locale()) {}

  int run();

 private:
  void take_new_offers();
  void take_offer(int id);
  void accept(int id);
  void reject(int id, const std::string &why);
  void poll_outcomes();
  void report_outcome(tracked &t, const std::string &state);
  void show_text(const tracked &t, const std::string &base, std::string *path);
  void extract(const tracked &t, const std::string &path);
  void poll_unpacking();
  uint64_t outstanding();
  uint64_t still_to_receive();
  void take_refused();
  void check_receiver();

  std::string sender_of(const offer &o);
  std::string sender_name(const offer &o);
  json_event offer_event(const char *event, const offer &o);
  std::string who(const offer &o);
  offer_key_view key_view(const offer &o);
  bool auto_accepts(const std::string &sender);
  void maybe_prompt();
  std::string prompt_text();
  void show_prompt();
  void clear_prompt();
  void answer_group(answer a);
  void read_input();
  void answer_from_input();

  void begin_stop();
  std::string still_waiting_for();
  void draw_progress();
  void clear_progress();
  void emit(const std::string &line);
  void emit(const std::string &line, const json_event &event);
  void warn(const std::string &line);
  void json_progress();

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
  clock_type::time_point peers_read_{}, last_activity_{}, last_progress_{};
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

// ---- output ---------------------------------------------------------------

void receiver::clear_prompt() {
  if (prompt_on_screen_) err_text("\n");
  prompt_on_screen_ = false;
}

void receiver::clear_progress() {
  if (!progress_on_screen_) return;
  err_text("\r\x1b[K");
  progress_on_screen_ = false;
}

void receiver::emit(const std::string &line) {
  clear_progress();
  const bool prompt = prompt_on_screen_;
  clear_prompt();
  out_line(line);
  if (prompt) show_prompt();
}

// `line` for people, or `event` with --json.
void receiver::emit(const std::string &line, const json_event &event) {
  if (!opts_.json) return emit(line);
  clear_progress();
  const bool prompt = prompt_on_screen_;
  clear_prompt();
  event.print();
  if (prompt) show_prompt();
}

void receiver::json_progress() {
  if (!opts_.json) return;
  for (auto &[id, t] : offers_) {
    if (!t.accepted || ms_since(t.json_progress) < kJsonProgressMs) continue;
    if (std::string(zarn_recv_transfer_field(id, "state")) != "receiving") continue;
    const uint64_t got = std::strtoull(zarn_recv_transfer_field(id, "received"), nullptr, 10);
    if (got == t.json_received) continue;
    t.json_progress = clock_type::now();
    t.json_received = got;
    json_event("progress").field("id", id).field("received", got).field("size", t.o.size).print();
  }
}

void receiver::warn(const std::string &line) {
  clear_progress();
  const bool prompt = prompt_on_screen_;
  clear_prompt();
  err_line(line);
  if (prompt) show_prompt();
}

void receiver::draw_progress() {
  if (!tty_err_ || opts_.quiet || prompt_on_screen_ || ms_since(last_progress_) < kProgressMs) return;
  last_progress_ = clock_type::now();
  struct running {
    int id, pct;
    const std::string *name;
  };
  std::vector<running> shown;
  for (const auto &[id, t] : offers_) {
    if (!t.accepted) continue;
    if (std::string(zarn_recv_transfer_field(id, "state")) != "receiving") continue;
    const uint64_t got = std::strtoull(zarn_recv_transfer_field(id, "received"), nullptr, 10);
    const int pct = t.o.size ? static_cast<int>(std::min<uint64_t>(got, t.o.size) * 100 / t.o.size) : 100;
    shown.push_back({id, pct, &t.o.name});
  }
  if (shown.empty()) {
    clear_progress();
    return;
  }
  // Names shorter (each cut in its middle) until the line fits; then as many
  // transfers as fit, and how many more run.
  const std::size_t width = terminal_columns(STDERR_FILENO);
  const std::size_t room = width > 1 ? width - 1 : 0;
  std::string line;
  for (const std::size_t name_columns : {24, 16, 12, 8}) {
    line = "receiving";
    for (std::size_t i = 0; i < shown.size(); ++i) {
      const std::string part = std::string(i ? ", " : " ") + "#" + std::to_string(shown[i].id) + " " +
                               visible_fit(*shown[i].name, name_columns, ascii_) + " " +
                               std::to_string(shown[i].pct) + "%";
      const std::string more = i + 1 < shown.size() ? ", +" + std::to_string(shown.size() - i - 1) + " more" : "";
      if (name_columns == 8 && columns(line + part + more) > room) {
        line += std::string(i ? ", +" : " +") + std::to_string(shown.size() - i) + " more";
        break;
      }
      line += part;
    }
    if (columns(line) <= room) break;
  }
  line = cut_end(line, room);
  err_text("\r" + line + "\x1b[K");
  progress_on_screen_ = true;
}

// ---- offers and outcomes -----------------------------------------------------

// The device name of the offer's sender: as its record gives it (the name
// discovery heard from that address), or from the peer table where the
// library does not tell.
std::string receiver::sender_name(const offer &o) {
  const std::string named = zarn_recv_transfer_field(o.id, "device_name");
  if (!named.empty()) return named;
  const std::string &ip = o.ip;
  // A sender not known yet may have just made itself known: its first
  // offer comes right after its first probe.
  const std::string known = name_of(peers_, ip);
  if (ms_since(peers_read_) >= kPeersRefreshMs || (known.empty() && ms_since(peers_read_) >= kPeersMissMs)) {
    peers_ = read_peers();
    peers_read_ = clock_type::now();
    return name_of(peers_, ip);
  }
  return known;
}

std::string receiver::sender_of(const offer &o) {
  const std::string name = sender_name(o);
  return name.empty() ? o.ip : visible(name) + " (" + o.ip + ")";
}

offer_key_view receiver::key_view(const offer &o) {
  const known_peers &list = known_->current();
  for (const std::string &p : known_->take_problems()) warn("zarn: warning: " + visible_message(p));
  return view_offer_key(list, o.secure, o.device, o.fingerprint, o.secure ? code_with(o.fingerprint) : "");
}

// The sender as its key names it (the name it is known by, or the one its
// certificate gives), or as discovery does for a plain offer.
std::string receiver::who(const offer &o) {
  const offer_key_view v = key_view(o);
  if (v.name.empty()) return sender_of(o);
  return visible(v.name) + " (" + o.ip + ")";
}

void receiver::take_new_offers() {
  for (const int id : pending_ids())
    if (offers_.find(id) == offers_.end()) take_offer(id);
}

void receiver::take_offer(int id) {
  tracked t;
  t.o = read_offer(id);
  if (t.o.id == 0) return;  // gone between the two calls; its record too
  t.arrived = clock_type::now();
  last_activity_ = t.arrived;
  refused_offers_.taken(id);
  const std::string ip = t.o.ip;
  last_offer_from_[ip] = t.arrived;
  offers_[id] = t;
  const offer_key_view key = key_view(t.o);
  if (stopping_) {
    // A late offer: refused at once, in one line, as the library refuses
    // one that finds the queue full.
    tracked &late = offers_[id];
    late.decided = late.told = true;
    ++refused_;
    if (zarn_recv_reject_id(id) != 0)
      warn("error: cannot reject #" + std::to_string(id) + ": " + zarn_last_error());
    emit("refused #" + std::to_string(id) + ": " + quoted(t.o.name) + " " + human_size(t.o.size) + " from " +
             who(t.o) + key.suffix + ": the receiver stopped",
         offer_event("refused", t.o).field("reason", "the receiver stopped"));
    return;
  }
  emit("offer #" + std::to_string(id) + ": " + quoted(t.o.name) + " " + human_size(t.o.size) + " (" +
           std::to_string(t.o.size) + " bytes) from " + who(t.o) + key.suffix,
       offer_event("offer", t.o));
  if (key.state == key_state::fresh && hinted_.insert(t.o.fingerprint).second) {
    const std::string name = t.o.device.empty() ? "NAME" : visible(t.o.device);
    warn("zarn: to know this key from now on: zarn trust " + name + " " + t.o.fingerprint);
  }
  const bool hidden = is_hidden(t.o.name);
  if (opts_.known_only && key.state != key_state::known) {
    reject(id, std::string(key.state == key_state::changed ? "changed key" : "not a known machine") +
                   " (--known-only)");
  } else if (const std::string why = opts_.space.refusal(opts_.dir, t.o.size, outstanding());
             !why.empty() && fits_free_space(opts_.dir, t.o.size)) {
    // An offer larger than all that is free is left to the library, which
    // refuses it with "not enough space: ..." and tells the sender so; a
    // rejection here would reach the sender as "rejected" only.
    reject(id, why);
  } else if (!ask_) {
    if (hidden && !opts_.allow_hidden)
      reject(id, "hidden name; use --allow-hidden to accept");
    else
      accept(id);
  } else if (input_closed_) {
    reject(id, "");
  } else if (!hidden && auto_accepts(sender_key(t.o))) {
    accept(id);
  } else {
    waiting_.push_back(id);
  }
}

json_event receiver::offer_event(const char *event, const offer &o) {
  json_event e(event);
  const offer_key_view key = key_view(o);
  e.field("id", o.id).field("name", o.name).field("size", o.size).field("address", o.ip);
  e.field("sender", key.name.empty() ? sender_name(o) : key.name);
  e.field("secure", o.secure).field("fingerprint", o.fingerprint);
  if (!text_offer_base(o.name, o.size).empty()) e.field("text", true);
  return e;
}

bool receiver::auto_accepts(const std::string &sender) {
  const auto it = all_from_.find(sender);
  if (it == all_from_.end()) return false;
  if (ms_since(it->second) >= kAllQuietMs) {
    all_from_.erase(it);
    return false;
  }
  it->second = clock_type::now();
  return true;
}

void receiver::accept(int id) {
  tracked &t = offers_[id];
  t.decided = true;
  if (zarn_recv_accept_id(id) == 0) {
    t.accepted = true;
    emit("accepted #" + std::to_string(id), json_event("accepted").field("id", id));
    return;
  }
  const std::string why = zarn_last_error();
  warn("error: cannot accept #" + std::to_string(id) + ": " + visible(why));
  // Still pending (no thread for it): refuse it, so that it ends. Otherwise
  // the library refused it already, and its record tells why.
  if (std::string(zarn_recv_transfer_field(id, "state")) == "pending") reject(id, "cannot accept it: " + visible(why));
}

void receiver::reject(int id, const std::string &why) {
  tracked &t = offers_[id];
  t.decided = true;
  if (zarn_recv_reject_id(id) == 0)
    emit("rejected #" + std::to_string(id) + (why.empty() ? "" : ": " + why),
         json_event("rejected").field("id", id).field("reason", why.empty() ? "rejected" : why));
  else
    warn("error: cannot reject #" + std::to_string(id) + ": " + zarn_last_error());
}

// What the transfers accepted are still to write into the receiving folder.
uint64_t receiver::still_to_receive() {
  uint64_t bytes = 0;
  for (const auto &[id, t] : offers_) {
    if (!t.accepted) continue;
    const uint64_t got = std::strtoull(zarn_recv_transfer_field(id, "received"), nullptr, 10);
    bytes += t.o.size > got ? t.o.size - got : 0;
  }
  return bytes;
}

// The same with what the archive being unpacked is still to write.
uint64_t receiver::outstanding() {
  uint64_t bytes = still_to_receive();
  for (const auto &job : unpacking_) bytes += job->planned();
  return bytes;
}

// An archive is unpacked beside this loop, on a thread of its own, so that
// however long it takes, offers are still decided and a stop is taken at
// once (the job then stops too; a stop keeps the archive).
void receiver::extract(const tracked &t, const std::string &path) {
  // Archives are unpacked one at a time: what the one before wrote is on
  // the disk by the time this one is judged.
  const space_policy &space = opts_.space;
  const std::string dir = opts_.dir;
  to_receive_ = still_to_receive();
  auto room_for = [&space, dir, this](uint64_t bytes) { return space.archive_refusal(dir, bytes, to_receive_); };
  unpacking_.push_back(
      std::make_unique<unpack_job>(t.o.id, path, opts_.dir, archive_folder(t.o.name), room_for, unpack_stop_));
}

void receiver::poll_unpacking() {
  for (auto it = unpacking_.begin(); it != unpacking_.end();) {
    const unpack_job &job = **it;
    if (!job.done()) {
      ++it;
      continue;
    }
    last_activity_ = clock_type::now();
    if (job.ok()) {
      unlink(job.archive().c_str());
      emit("extracted #" + std::to_string(job.id()) + ": " + visible(job.folder()) + " (" +
               std::to_string(job.entries()) + (job.entries() == 1 ? " entry)" : " entries)"),
           json_event("extracted").field("id", job.id()).field("path", job.folder()).field("entries", job.entries()));
    } else {
      warn("error: not extracting #" + std::to_string(job.id()) + ": " + job.error() + "; the archive stays as " +
           visible(job.archive()));
    }
    it = unpacking_.erase(it);
  }
}

// A text offer, stored by the library like any file: printed, then removed,
// or kept as NAME.txt when a folder was given (`*path` tells which: "" when
// removed).
void receiver::show_text(const tracked &t, const std::string &base, std::string *path) {
  std::string text, error;
  if (!read_small_file(*path, kMaxTextBytes, &text, &error)) {
    warn("error: cannot read the text of #" + std::to_string(t.o.id) + ": " + error + "; it stays as " +
         visible(*path));
    return;
  }
  const std::string number = "#" + std::to_string(t.o.id);
  std::string shown = "text " + number + " from " + sender_of(t.o) + ":";
  std::string body = text;
  if (!body.empty() && body.back() == '\n') body.pop_back();
  if (body.find('\n') == std::string::npos) {
    shown += " " + visible_message(body);
  } else {
    std::size_t at = 0;
    while (at <= body.size()) {
      const std::size_t eol = std::min(body.find('\n', at), body.size());
      shown += "\n  " + visible_message(body.substr(at, eol - at));
      at = eol + 1;
    }
  }
  emit(shown, json_event("text")
                  .field("id", t.o.id)
                  .field("name", base)
                  .field("address", t.o.ip)
                  .field("sender", sender_name(t.o))
                  .field("text", text));
  if (opts_.dir.empty()) {
    unlink(path->c_str());
    path->clear();
    return;
  }
  const std::string kept = move_to_free_name(*path, base + ".txt", &error);
  if (kept.empty())
    warn("error: cannot name the text of " + number + " '" + visible(base) + ".txt': " + error + "; it stays as " +
         visible(*path));
  else
    *path = kept;
}

void receiver::report_outcome(tracked &t, const std::string &state) {
  const std::string number = "#" + std::to_string(t.o.id);
  if (state == "stored") {
    std::string path = zarn_recv_transfer_field(t.o.id, "path");
    ++stored_;
    if (const std::string base = text_offer_base(t.o.name, t.o.size); !base.empty()) {
      show_text(t, base, &path);
      if (path.empty()) return;  // printed, not kept
    }
    const std::string stored = base_name(path);
    emit("received " + number + ": " + visible(path) +
             (stored != t.o.name ? " (stored as " + visible(stored) + ")" : ""),
         json_event("stored").field("id", t.o.id).field("name", t.o.name).field("path", path));
    if (opts_.extract && !archive_folder(t.o.name).empty()) extract(t, path);
  } else {
    std::string reason = zarn_recv_transfer_field(t.o.id, "reason");
    if (state.empty()) reason = "no record of its outcome is left";
    if (reason.empty()) reason = state;
    ++failed_count_;
    emit("failed " + number + ": " + quoted(t.o.name) + ": " + visible(reason),
         json_event("failed").field("id", t.o.id).field("name", t.o.name).field("reason", reason));
  }
}

void receiver::poll_outcomes() {
  for (auto it = offers_.begin(); it != offers_.end();) {
    tracked &t = it->second;
    const std::string state = zarn_recv_transfer_field(it->first, "state");
    if (state == "pending" || state == "receiving") {
      ++it;
      continue;
    }
    last_activity_ = clock_type::now();
    if (!t.decided) {
      // Refused by the library while we still held it (the receiver
      // stopped): it leaves the questions.
      waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), it->first), waiting_.end());
      group_.erase(std::remove(group_.begin(), group_.end(), it->first), group_.end());
      if (group_.empty()) clear_prompt();
    }
    if (!t.told) report_outcome(t, state);
    it = offers_.erase(it);
  }
}

// An offer refused with the queue full (or refused at a stop before we took
// it) never shows as pending, but it has an id and a record, between and after
// the ids that do. Called right after take_new_offers(), so every id pending
// so far has been taken and is passed over; the rest are looked at once each.
void receiver::take_refused() {
  for (const int id : refused_offers_.since_last()) {
    const offer o = read_offer(id);
    last_activity_ = clock_type::now();
    const std::string reason = zarn_recv_transfer_field(id, "reason");
    ++refused_;
    emit("refused #" + std::to_string(id) + ": " + quoted(o.name) + " " + human_size(o.size) + " from " + who(o) +
             ": " + visible(reason),
         offer_event("refused", o).field("reason", reason));
  }
}

// ---- questions ------------------------------------------------------------

std::string receiver::prompt_text() {
  const tracked &first = offers_.at(group_.front());
  const std::string from = who(first.o);
  if (group_.size() == 1) {
    const std::string hidden = is_hidden(first.o.name) ? ", hidden name!" : "";
    const std::string before = "accept #" + std::to_string(first.o.id) + " '";
    const std::string after = "' (" + human_size(first.o.size) + hidden + ") from " + from + "? [y/N/a] ";
    std::string name = visible(first.o.name);
    const std::size_t width = tty_err_ ? terminal_columns(STDERR_FILENO) : 0;
    if (width > 0) {
      const std::size_t fixed = columns(before) + columns(after) + 1;
      name = visible_fit(first.o.name, width > fixed + 12 ? width - fixed : 12, ascii_);
    }
    return before + name + after;
  }
  uint64_t bytes = 0;
  std::size_t hidden = 0;
  for (int id : group_) {
    bytes += offers_.at(id).o.size;
    if (is_hidden(offers_.at(id).o.name)) ++hidden;
  }
  return "accept " + std::to_string(group_.size()) + " files (" + human_size(bytes) +
         (hidden ? ", " + std::to_string(hidden) + " with a hidden name!" : "") + ") from " + from +
         "? [y/N/a/l] ";
}

void receiver::show_prompt() {
  clear_progress();
  err_text(prompt_text());
  prompt_on_screen_ = true;
}

void receiver::maybe_prompt() {
  if (!group_.empty() || waiting_.empty() || input_closed_) return;
  // Offers that come together are asked about together: wait until no new
  // one has come for a moment.
  int newest = kGroupQuietMs;
  for (int id : waiting_) newest = std::min(newest, ms_since(offers_.at(id).arrived));
  if (newest < kGroupQuietMs) return;
  const std::string sender = sender_key(offers_.at(waiting_.front()).o);
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (sender_key(offers_.at(*it).o) == sender) {
      group_.push_back(*it);
      it = waiting_.erase(it);
    } else {
      ++it;
    }
  }
  // On a terminal, keys pressed before the question was shown must not
  // answer it; from a pipe, answers given in advance are used in order.
  if (tty_input_) {
    tcflush(STDIN_FILENO, TCIFLUSH);
    input_.clear();
  }
  show_prompt();
  answer_from_input();
}

void receiver::answer_group(answer a) {
  if (a == answer::list) {
    for (int id : group_) {
      const tracked &t = offers_.at(id);
      err_line("  #" + std::to_string(id) + " " + quoted(t.o.name) + " " + human_size(t.o.size) +
               (is_hidden(t.o.name) ? "  (hidden name)" : ""));
    }
    show_prompt();
    return;
  }
  const std::vector<int> ids = group_;
  const std::string sender = sender_key(offers_.at(ids.front()).o);
  group_.clear();
  if (a == answer::all) all_from_[sender] = clock_type::now();
  for (int id : ids) {
    if (a == answer::no)
      reject(id, "");
    else
      accept(id);
  }
}

void receiver::answer_from_input() {
  std::size_t eol;
  while (!group_.empty() && (eol = input_.find('\n')) != std::string::npos) {
    const answer a = parse_answer(input_.substr(0, eol));
    input_.erase(0, eol + 1);
    prompt_on_screen_ = false;
    if (a == answer::unclear) {
      err_line(group_.size() > 1 ? "please answer y, n, a or l" : "please answer y, n or a");
      show_prompt();
      continue;
    }
    answer_group(a);
  }
}

void receiver::read_input() {
  char buf[512];
  const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    input_closed_ = true;
    clear_prompt();
    err_line("zarn: standard input closed: refusing offers from now on");
    std::vector<int> ids = group_;
    ids.insert(ids.end(), waiting_.begin(), waiting_.end());
    group_.clear();
    waiting_.clear();
    for (int id : ids) reject(id, "");
    return;
  }
  input_.append(buf, static_cast<std::size_t>(n));
  answer_from_input();
  // No answer is this long: what never ends a line is dropped, so that it
  // cannot fill the memory.
  if (input_.size() > kMaxAnswerBytes && input_.find('\n') == std::string::npos) input_.clear();
}

// ---- stopping -------------------------------------------------------------

std::string receiver::still_waiting_for() {
  std::string list;
  for (const auto &[id, t] : offers_) {
    if (!t.accepted) continue;
    const uint64_t got = std::strtoull(zarn_recv_transfer_field(id, "received"), nullptr, 10);
    const int pct = t.o.size ? static_cast<int>(std::min<uint64_t>(got, t.o.size) * 100 / t.o.size) : 100;
    list += (list.empty() ? "" : ", ") + quoted(t.o.name) + " (" + std::to_string(pct) + " %)";
  }
  for (const auto &job : unpacking_)
    if (!job->done()) list += (list.empty() ? "" : ", ") + std::string("unpacking #") + std::to_string(job->id());
  return list;
}

// A receiver whose wait for connections failed for good has stopped taking
// offers by itself (its port is closed) and says why: the program then stops
// as after a signal, and fails.
void receiver::check_receiver() {
  if (stopping_ || ms_since(health_read_) < kHealthMs) return;
  health_read_ = clock_type::now();
  if (std::string(zarn_recv_field("running")) == "1") return;
  const std::string why = zarn_recv_field("reason");
  failed_ = true;
  clear_progress();
  clear_prompt();
  err_line("error: the receiver stopped taking offers: " + visible(why));
  begin_stop();
}

void receiver::begin_stop() {
  stopping_ = true;
  unpack_stop_ = true;
  clear_progress();
  clear_prompt();
  std::vector<int> ids = group_;
  ids.insert(ids.end(), waiting_.begin(), waiting_.end());
  group_.clear();
  waiting_.clear();
  for (int id : ids) reject(id, "the receiver stopped");
  const std::string list = still_waiting_for();
  if (list.empty())
    err_line("zarn: stopping the receiver");
  else
    err_line("zarn: stopping: waiting for " + list + "; Ctrl-C again aborts");
}

int receiver::run() {
  // A folder that cannot take files is refused before anything is offered.
  if (const std::string why = store_folder_problem(opts_.dir); !why.empty()) {
    err_line("error: cannot store files in '" + visible(opts_.dir.empty() ? "." : opts_.dir) + "': " + why);
    return kExitFailure;
  }
  // The key first: a receiver with one takes secure offers beside plain ones.
  const std::string folder = open_identity(opts_.identity);
  if (folder.empty()) return kExitFailure;
  known_ = std::make_unique<known_peers_file>(known_peers_path(folder));
  if ((opts_.secure_only || opts_.known_only) && zarn_recv_secure_only(1) != 0) {
    err_line(std::string("error: cannot refuse plain offers: ") + zarn_last_error());
    return kExitFailure;
  }
  if (zarn_recv_start(opts_.port, opts_.dir.c_str()) != 0) {
    err_line(std::string("error: cannot start the receiver: ") + zarn_last_error());
    return kExitFailure;
  }
  if (!opts_.dir.empty()) {
    struct stat st {};
    if (stat(opts_.dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || access(opts_.dir.c_str(), W_OK | X_OK) != 0) {
      const int err = errno ? errno : ENOTDIR;
      zarn_recv_stop();
      err_line("error: cannot store files in '" + visible(opts_.dir) + "': " + std::strerror(err));
      return kExitFailure;
    }
  }
  err_line("zarn: receiving on port " + std::to_string(opts_.port > 0 ? opts_.port : 19876) + " into '" +
           visible(opts_.dir.empty() ? "." : opts_.dir) + "'" +
           (opts_.known_only ? ", from known machines only" : opts_.secure_only ? ", secure transfers only" : "") +
           (ask_ ? "" : opts_.known_only ? ", accepting their offers" : ", accepting every offer") +
           (opts_.extract ? ", unpacking archives" : "") + "; Ctrl-C stops");

  while (true) {
    if (signals_.count() >= 2) {
      clear_progress();
      err_line("zarn: aborted; transfers in progress are cut off");
      // Unpacking has been told to stop with the first signal: it ends at
      // its next entry or piece, and removes what it made.
      unpack_stop_ = true;
      unpacking_.clear();
      // exit() (not _exit) lets the library remove its partial files.
      std::exit(kExitInterrupted);
    }
    if (signals_.requested() && !stopping_) begin_stop();
    check_receiver();
    take_new_offers();
    take_refused();
    poll_outcomes();
    poll_unpacking();
    if (!unpacking_.empty()) to_receive_ = still_to_receive();
    if (stopping_ && offers_.empty() && unpacking_.empty()) break;
    if (ask_) maybe_prompt();
    draw_progress();
    json_progress();

    const bool busy = !offers_.empty() || ms_since(last_activity_) < kBusyLingerMs;
    if (!group_.empty() && !input_closed_) {
      if (signals_.wait(STDIN_FILENO, busy ? 1 : kIdlePollMs)) read_input();
    } else if (busy) {
      // The stop signals stay blocked outside the wait: one that comes
      // during the sleep is taken by the wait right after it.
      usleep(kBusyPollUs);
      signals_.wait(-1, 0);
    } else {
      signals_.wait(-1, kIdlePollMs);
    }
  }
  clear_progress();
  // Refuses what came in since the last look, and switches advertising off.
  zarn_recv_stop();
  take_new_offers();
  take_refused();
  poll_outcomes();
  if (opts_.json)
    json_event("summary").field("stored", stored_).field("failed", failed_count_).field("refused", refused_).print();
  return failed_ ? kExitFailure : kExitOk;
}

}  // namespace

int run_recv(std::vector<std::string> args) {
  arg_reader in(std::move(args));
  options opts;
  while (!in.done()) {
    if (!in.at_option()) {
      if (!in.done()) return usage_error("recv", "unexpected argument '" + visible(in.take()) + "'");
      continue;
    }
    std::string value;
    bool missing = false;
    if (in.flag("--yes") || in.flag("-y")) {
      opts.yes = true;
    } else if (in.flag("--ask")) {
      opts.ask = true;
    } else if (in.flag("--allow-hidden")) {
      opts.allow_hidden = true;
    } else if (in.flag("--extract")) {
      opts.extract = true;
    } else if (in.flag("--quiet") || in.flag("-q")) {
      opts.quiet = true;
    } else if (in.flag("--json")) {
      opts.json = true;
    } else if (in.flag("--secure-only")) {
      opts.secure_only = true;
    } else if (in.flag("--known-only")) {
      opts.known_only = true;
    } else if (in.value("--identity", &opts.identity, &missing)) {
      if (missing || opts.identity.empty()) return usage_error("recv", "option '--identity' needs a folder");
    } else if (in.value("--port", &value, &missing) || in.value("-p", &value, &missing)) {
      long port = 0;
      if (missing) return usage_error("recv", "option '--port' needs a number");
      if (!parse_number(value, 1, 65535, &port))
        return usage_error("recv", "'--port' takes a port number from 1 to 65535");
      opts.port = static_cast<int>(port);
    } else if (in.value("--max-size", &value, &missing)) {
      if (missing || !opts.space.set_max_size(value))
        return usage_error("recv", "'--max-size' takes a size such as 500M or 4G");
    } else if (in.value("--keep-free", &value, &missing)) {
      if (missing || !opts.space.set_keep_free(value))
        return usage_error("recv", "'--keep-free' takes a size such as 2G, or a share such as 5%");
    } else if (in.value("--dir", &value, &missing) || in.value("-d", &value, &missing)) {
      if (missing) return usage_error("recv", "option '--dir' needs a directory");
      opts.dir = value;
    } else {
      return usage_error("recv", "unknown option '" + visible(in.take()) + "'");
    }
  }
  if (opts.yes && opts.ask) return usage_error("recv", "'--yes' and '--ask' exclude each other");
  if (opts.allow_hidden && !opts.yes) return usage_error("recv", "'--allow-hidden' goes with '--yes'");
  if (opts.extract && !archive_supported())
    return usage_error("recv", "'--extract' needs libarchive, which this zarn was built without");
  if (!opts.yes && !opts.ask && !isatty(STDIN_FILENO))
    return usage_error("recv", "standard input is not a terminal: give '--yes' to accept every offer, "
                               "or '--ask' to read the answers from it");

  const stop_signals signals;  // before the library starts its threads
  receiver r(opts, signals);
  return r.run();
}

}  // namespace zarn_cli
