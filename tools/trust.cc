#include "trust.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "text.h"

namespace zarn_cli {

std::string identity_folder(const std::string &option, std::string *error) {
  if (!option.empty()) return option;
  // Relative values are to be ignored, as the base directory rules have it.
  const char *config = std::getenv("XDG_CONFIG_HOME");
  if (config && config[0] == '/') return std::string(config) + "/zarn";
  const char *home = std::getenv("HOME");
  std::string base = home && home[0] == '/' ? home : "";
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
  if (const known_peer *own = name.empty() ? nullptr : list.by_name(name)) {
    j.known = *own;
    j.has_known = true;
    if (fingerprint.empty())
      j.state = key_state::lost;
    else
      j.state = own->fingerprint == fingerprint ? key_state::known : key_state::changed;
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
  const std::string shown = visible(name);
  const std::string since = j.known.first_seen.empty() ? "" : " since " + j.known.first_seen;
  switch (j.state) {
    case key_state::changed:
      return {who + " presents another key than the one known for it; nothing was sent",
              "  known" + since + ": " + j.known.fingerprint,
              "  presented now: " + fingerprint + " (verification code " + code + ")",
              "another machine may be using its name. If " + shown + " really has a new key, trust it on",
              "purpose with 'zarn trust " + shown + "' (or 'zarn forget " + shown + "' to meet it anew)"};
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

}  // namespace zarn_cli
