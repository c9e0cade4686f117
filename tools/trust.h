// Trust on first use, as the zarn program decides it: where this machine's
// key lives, what a peer's key is to us (known, new, changed), and the
// messages that say so.
#pragma once

#include <string>
#include <vector>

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

}  // namespace zarn_cli
