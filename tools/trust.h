// SPDX-License-Identifier: MIT
// Trust on first use, as the zarn program decides it: where this machine's
// key lives, what a peer's key is to us (known, new, changed), and the
// messages that say so.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "console.h"
#include "known_peers.h"

namespace zarn_cli {

// The folder of this machine's key and its known peers: `option` when given
// (--identity DIR), else $XDG_CONFIG_HOME/zarn (an absolute one only), else
// ~/.config/zarn. "" with `*error` when there is no home folder to use.
std::string identity_folder(const std::string &option, std::string *error);
// The known peers' file in `folder`.
std::string known_peers_path(const std::string &folder);

enum class key_state {
  known,    // the name's key, or a key known under another name
  fresh,    // a name and key never seen: first contact
  changed,  // a known name presents another key
  lost,     // a known name presents no key
  none,     // an unknown name presents no key
};

struct key_judgement {
  key_state state = key_state::none;
  known_peer known;        // the entry that decided it (known, changed, lost)
  bool has_known = false;
};

// What the key `fingerprint` ("" for none) presented under `name` is to us.
// A name's own entry decides first, so that no other known machine can pass
// for it; a name we never met with a key we know is that known machine.
key_judgement judge_key(const known_peers &list, const std::string &name, const std::string &fingerprint);

// "known", "new", "changed" (another key or none where one is known), "none".
const char *key_state_word(key_state state);

// The lines (without "error: ") that refuse a send to the receiver `name`,
// shown as `who` ("desk (10.0.0.5)"), whose key judgement is `j` and that
// presented `fingerprint`: what changed, and how to go on on purpose.
// `code` is the verification code of our key and the presented one.
std::vector<std::string> refusal_lines(const key_judgement &j, const std::string &name, const std::string &who,
                                       const std::string &fingerprint, const std::string &code);

// How zarn recv names the sender of an offer and tells of its key.
struct offer_key_view {
  std::string name;    // who sent it as far as keys tell ("" for a plain offer): print via visible()
  std::string suffix;  // ", known key", ", new key ...", ", CHANGED KEY ...", ", UNENCRYPTED"
  key_state state = key_state::none;
};
// `device` and `fingerprint` from the offer's certificate; `code` the
// verification code of our key and the sender's.
offer_key_view view_offer_key(const known_peers &list, bool secure, const std::string &device,
                              const std::string &fingerprint, const std::string &code);

// The known peers' file of a process that runs for long (zarn recv): read
// again when it changed (zarn trust, zarn forget or an editor), looked at at
// most once a second.
class known_peers_file {
 public:
  explicit known_peers_file(std::string path) : path_(std::move(path)) {}
  const std::string &path() const { return path_; }
  // The list as the file holds it now.
  const known_peers &current();
  // The notes of reads since the last call (unreadable lines, a file that
  // cannot be read), each once.
  std::vector<std::string> take_problems();

 private:
  std::string path_;
  known_peers list_;
  std::vector<std::string> problems_;
  bool read_ = false;
  std::string stamp_;  // what identified the file at the last read
  std::chrono::steady_clock::time_point looked_{};
};

enum class reply { yes, no, interrupted };

// Asks `question` on standard error and reads one line of answer from
// standard input: "y" or "yes" (any case) is yes, anything else (an empty
// line, the end of the input) is no. A stop signal ends the wait.
reply ask_yes_no(const std::string &question, const stop_signals &signals);

// ask_yes_no() as a step of a command: kExitOk for yes; for no, the line
// `refusal` and kExitFailure; at a stop signal, kExitInterrupted (said).
int confirm(const std::string &question, const std::string &refusal, const stop_signals &signals);

}  // namespace zarn_cli
