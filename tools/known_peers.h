// SPDX-License-Identifier: MIT
// The machines whose keys this machine knows: a text file beside the
// identity, one line per peer, "NAME FINGERPRINT FIRST-SEEN".
//
// The file is the user's too: it may be edited by hand, so it is read
// defensively (a line that cannot be read is skipped with a note, never
// fatal) and rewritten without losing what it did not understand (comments,
// blank lines and unreadable lines stay where they were). Every rewrite is
// atomic: a temporary file in the same folder, flushed, renamed over the
// old one, and the folder flushed, so that a crash leaves the old file or
// the new one, never a mix.
//
// Names are written with "%XX" for the bytes that would break the line's
// fields (blanks and control bytes, '%' and '#'); other bytes stay as they
// are, so ordinary names read as themselves.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace zarn_cli {

inline constexpr const char *kKnownPeersFile = "known_peers";
inline constexpr std::size_t kMaxPeerName = 255;            // as discovery carries them
inline constexpr std::size_t kMaxKnownPeersBytes = 1 << 20; // a bigger file is refused

struct known_peer {
  std::string name;         // as the peer called itself: print through visible()
  std::string fingerprint;  // "SHA256:" and 43 characters of unpadded base64
  std::string first_seen;   // "2026-12-25T09:10:35Z" (UTC); "" when the line has none
};

// Whether `text` is a key fingerprint as the library writes them.
bool is_fingerprint(const std::string &text);

// `t` as the file writes times: "YYYY-MM-DDTHH:MM:SSZ" (UTC).
std::string utc_time_text(std::time_t t);

class known_peers {
 public:
  // Reads the file at `path`; a file that does not exist is an empty list.
  // False, with `*error`, when it exists but cannot be read or is larger
  // than kMaxKnownPeersBytes. Unreadable lines go to problems().
  bool load(const std::string &path, std::string *error);
  // The same from a text (what load() reads from the file); `label` names
  // it in problems().
  void parse(const std::string &text, const std::string &label);

  // The peers, in the file's order.
  std::vector<known_peer> peers() const;
  // Notes on lines skipped: "FILE:LINE: what is wrong (line ignored)".
  const std::vector<std::string> &problems() const { return problems_; }

  // The peer called `name` (ASCII letters in any case, as discovery
  // matches names), or null.
  const known_peer *by_name(const std::string &name) const;
  // The first peer with this fingerprint, or null.
  const known_peer *by_fingerprint(const std::string &fingerprint) const;

  // Records `p`: replaces the line of a peer of that name, or adds one.
  void put(const known_peer &p);
  // Removes the peer called `name`; false when there is none.
  bool remove(const std::string &name);

  // The file's text as it would be written now.
  std::string text() const;

 private:
  struct line {
    bool is_peer = false;
    known_peer peer;  // when is_peer
    std::string raw;  // otherwise: kept as it was
  };
  std::vector<line> lines_;
  std::vector<std::string> problems_;
};

// Replaces the file at `path` with `content` atomically (mode 0600; when run
// by root, owned by the owner of its folder, so that a service's own user
// keeps reading a list that root edited).
bool write_file_atomically(const std::string &path, const std::string &content, std::string *error);

// Loads the list at `path`, lets `change` edit it, and writes it back when
// `change` returns true, all under an exclusive lock on its folder, so that
// two zarn processes learning keys at once do not lose one. `problems`, when
// given, receives the load's notes.
bool update_known_peers(const std::string &path, const std::function<bool(known_peers &)> &change,
                        std::string *error, std::vector<std::string> *problems = nullptr);

}  // namespace zarn_cli
