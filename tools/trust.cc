// SPDX-License-Identifier: MIT
#include "trust.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "text.h"

namespace zarn_cli {

// Decides what a peer's key means to this machine and puts that decision into words for the user.
// A name and fingerprint are matched against the known peers, and the resulting judgement selects
// the refusal lines of a send or the suffix shown for an incoming offer. A cached reader keeps
// that peer list current in a long-running process, changing its list only after a successful
// load. Yes/no questions are read straight from standard input, so that a stop signal can end
// them.
std::string identity_folder(const std::string &option, std::string *error) {
  if (!option.empty()) return option;
  // Relative values are to be ignored, as the base directory rules have it.
  const char *config = std::getenv("XDG_CONFIG_HOME");
  if (config && config[0] == '/') return std::string(config) + "/zarn";
  const char *home = std::getenv("HOME");
  std::string base = home && home[0] == '/' ? home : "";
  // Reached when HOME is unset, empty or relative; the password database then gives the folder,
  // again only if absolute.
  if (base.empty()) {
    const passwd *pw = getpwuid(getuid());
    if (pw && pw->pw_dir && pw->pw_dir[0] == '/') base = pw->pw_dir;
  }
  if (base.empty()) {
    *error = "no home folder for this machine's key: give '--identity DIR'";
    return "";
  }
  return base + "/.config/zarn";
}

std::string known_peers_path(const std::string &folder) { return folder + "/" + kKnownPeersFile; }

key_judgement judge_key(const known_peers &list, const std::string &name, const std::string &fingerprint) {
  key_judgement j;
  // An empty name is never looked up, so such a peer can be recognised by its fingerprint alone.
  if (const known_peer *own = name.empty() ? nullptr : list.by_name(name)) {
    j.known = *own;
    j.has_known = true;
    if (fingerprint.empty())
      j.state = key_state::lost;
    else
      j.state = own->fingerprint == fingerprint ? key_state::known : key_state::changed;
    // Returning here keeps the fingerprint lookup below from overruling the name: if "desk" is
    // listed with key A and presents key B, the result is changed, even when B is listed for
    // "lab".
    return j;
  }
  if (fingerprint.empty()) {
    j.state = key_state::none;
    return j;
  }
  if (const known_peer *other = list.by_fingerprint(fingerprint)) {
    j.known = *other;
    j.has_known = true;
    j.state = key_state::known;
    return j;
  }
  j.state = key_state::fresh;
  return j;
}

const char *key_state_word(key_state state) {
  switch (state) {
    case key_state::known:
      return "known";
    case key_state::fresh:
      return "new";
    case key_state::changed:
    case key_state::lost:
      return "changed";
    case key_state::none:
      break;
  }
  return "none";
}

std::vector<std::string> refusal_lines(const key_judgement &j, const std::string &name, const std::string &who,
                                       const std::string &fingerprint, const std::string &code) {
  // Only `name` is escaped here; `who` goes into the lines as given, so the caller passes it ready
  // to print.
  const std::string shown = visible(name);
  const std::string since = j.known.first_seen.empty() ? "" : " since " + j.known.first_seen;
  switch (j.state) {
    case key_state::changed:
      return {who + " presents another key than the one known for it; nothing was sent",
              "  known" + since + ": " + j.known.fingerprint,
              "  presented now: " + fingerprint + " (verification code " + code + ")",
              "another machine may be using its name. If " + shown + " really has a new key (compare it",
              "with 'zarn id' there), trust it on purpose: 'zarn trust " + shown + " " + fingerprint + "'",
              "(or 'zarn forget " + shown + "' to meet it anew on the next send)"};
    case key_state::lost:
      return {who + " presents no key, though its key is known; nothing was sent",
              "  known" + since + ": " + j.known.fingerprint,
              "another machine may be using its name, or " + shown + " no longer takes secure transfers.",
              "If that is meant: 'zarn forget " + shown + "', then 'zarn send --plain' sends unencrypted"};
    case key_state::none:
      return {who + " does not accept secure transfers; nothing was sent",
              "'zarn send --plain' sends unencrypted, readable by anyone on the network"};
    case key_state::fresh:
      return {who + " is not known yet; nothing was sent",
              "  its key: " + fingerprint + " (verification code " + code + ")",
              "to trust it: '--trust-new', or 'zarn trust " + shown + " " + fingerprint + "'"};
    case key_state::known:
      break;
  }
  return {};
}

offer_key_view view_offer_key(const known_peers &list, bool secure, const std::string &device,
                              const std::string &fingerprint, const std::string &code) {
  offer_key_view v;
  // A plain offer leaves `name` empty and the state none even when `device` is set, since no key
  // backs that name.
  if (!secure || fingerprint.empty()) {
    v.suffix = ", UNENCRYPTED";
    return v;
  }
  const key_judgement j = judge_key(list, device, fingerprint);
  v.state = j.state;
  v.name = device;
  if (j.state == key_state::known) {
    // The name we know it by, not the one it gives itself.
    v.name = j.known.name;
    v.suffix = ", known key";
  } else if (j.state == key_state::changed) {
    v.suffix = ", CHANGED KEY " + fingerprint + " (verification code " + code + "); the key known for " +
               visible(j.known.name) + " is " + j.known.fingerprint;
  } else {
    // With a non-empty fingerprint judge_key() cannot return lost or none, so what remains here is
    // a first contact.
    v.state = key_state::fresh;
    v.suffix = ", new key " + fingerprint + " (verification code " + code + ")";
  }
  return v;
}

// The reference is to the member list, whose content a later call may replace, so entries found in
// it should not be kept across calls.
const known_peers &known_peers_file::current() {
  const auto now = std::chrono::steady_clock::now();
  if (read_ && now - looked_ < std::chrono::seconds(1)) return list_;
  looked_ = now;
  struct stat st {};
  // A failed stat() counts as a stamp of its own, so a file that vanishes or comes back is noticed
  // as a change.
  std::string stamp = "absent";
  if (stat(path_.c_str(), &st) == 0)
    stamp = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
            std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  if (read_ && stamp == stamp_) return list_;
  read_ = true;
  // Stored before the load: a file that fails to load is reported once, not on every look, and a
  // write that lands after the stat() still shows as a new stamp next time.
  stamp_ = stamp;
  known_peers fresh;
  std::string error;
  if (!fresh.load(path_, &error)) {
    // Kept as it was: a file that cannot be read now takes no machine's
    // trust away, nor gives any.
    problems_.push_back(error);
    return list_;
  }
  list_ = fresh;
  problems_.insert(problems_.end(), list_.problems().begin(), list_.problems().end());
  return list_;
}

std::vector<std::string> known_peers_file::take_problems() {
  std::vector<std::string> out;
  // The swap empties the member while handing the notes over, so none is returned twice.
  out.swap(problems_);
  return out;
}

reply ask_yes_no(const std::string &question, const stop_signals &signals) {
  err_text(question);
  std::string line;
  while (!signals.requested()) {
    // A wait that ends without input goes back to the loop condition, which looks for a stop
    // signal again.
    if (!signals.wait(STDIN_FILENO, 200)) continue;
    char c;
    // One byte per unbuffered read leaves whatever follows the newline for the next reader of
    // standard input.
    const ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // End of input or a read error discards a partial line: "yes" without its newline counts as
    // no.
    if (n <= 0) {
      err_text("\n");
      return reply::no;
    }
    if (c == '\n') break;
    // Bytes past the 64th are dropped but still consumed up to the newline, which bounds the
    // memory used.
    if (line.size() < 64) line += c;
  }
  // A stop signal wins even over an answer already completed.
  if (signals.requested()) {
    err_text("\n");
    return reply::interrupted;
  }
  std::string word;
  // Blanks are dropped wherever they stand and letters lowered, so " Y\r" becomes "y".
  for (const char ch : line)
    if (ch != ' ' && ch != '\t' && ch != '\r') word += static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
  return word == "y" || word == "yes" ? reply::yes : reply::no;
}

// `refusal` is printed as given, with its "error: " included by the caller, and only after a no.
int confirm(const std::string &question, const std::string &refusal, const stop_signals &signals) {
  const reply r = ask_yes_no(question, signals);
  if (r == reply::interrupted) return interrupted();
  if (r == reply::yes) return kExitOk;
  err_line(refusal);
  return kExitFailure;
}

}  // namespace zarn_cli
