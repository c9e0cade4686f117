// SPDX-License-Identifier: MIT
#include "known_peers.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fd.h"

namespace zarn_cli {
namespace {

// Keeps a list of peers in a text file that people may also edit. load() reads the file and
// parse() turns each line into a peer or a raw line kept for rewriting; lookups and edits work on
// that one ordered vector, and text() turns it back into a file. update_known_peers() runs the
// whole cycle under a lock on the folder: load, let the caller change the list, then replace the
// file through write_file_atomically().
constexpr const char *kHeader =
    "# zarn known peers: one machine a line, NAME FINGERPRINT FIRST-SEEN (UTC).\n"
    "# 'zarn trust NAME' and 'zarn forget NAME' change it. In names, %XX stands\n"
    "# for a blank, a control byte, '%' or '#'.\n";

// Folds A to Z only, whatever the locale; bytes of 0x80 and above must match exactly.
bool ascii_equal_nocase(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool needs_escape(unsigned char c) { return c <= 0x20 || c == 0x7f || c == '%' || c == '#'; }

// "my pc" becomes "my%20pc". Escaping '%' itself keeps decoding unambiguous, and escaping '#'
// keeps a name from turning its line into a comment.
std::string encode_name(const std::string &name) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (needs_escape(c)) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool decode_name(const std::string &field, std::string *name) {
  name->clear();
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '%') {
      *name += field[i];
      continue;
    }
    // Both digits must lie within the field: in "a%4", i is 1 and i + 2 equals the size 3, so the
    // name is refused.
    if (i + 2 >= field.size()) return false;
    const int hi = hex_value(field[i + 1]), lo = hex_value(field[i + 2]);
    if (hi < 0 || lo < 0) return false;
    *name += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

bool is_utc_time(const std::string &t) {
  // YYYY-MM-DDTHH:MM:SSZ
  static const char shape[] = "0000-00-00T00:00:00Z";
  if (t.size() != sizeof shape - 1) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    // A '0' in the shape stands for a digit and other characters must match themselves. Only the
    // form is checked, not the ranges of month or hour.
    if (shape[i] == '0' ? !(t[i] >= '0' && t[i] <= '9') : t[i] != shape[i]) return false;
  }
  return true;
}

// Runs of blanks and tabs count as one separator, so no field is ever empty and callers may read a
// field's first character.
std::vector<std::string> fields_of(const std::string &line) {
  std::vector<std::string> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    if (at >= line.size()) break;
    std::size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
    fields.push_back(line.substr(at, end - at));
    at = end;
  }
  return fields;
}

std::string folder_of(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Reads errno, so it must run before another call can change it.
std::string system_error(const std::string &what, const std::string &path) {
  return what + " '" + path + "': " + std::strerror(errno);
}

// The peer a line's `fields` name, or why they name none.
std::string peer_of(const std::vector<std::string> &fields, known_peer *p) {
  // Returns "" when the line is good. On a refusal `p` may be half filled, so the caller must not
  // use it then.
  if (fields.size() < 2) return "a name without a fingerprint";
  if (fields.size() > 3) return "more than NAME FINGERPRINT FIRST-SEEN";
  if (!decode_name(fields[0], &p->name)) return "a name with a '%' that is not followed by two hexadecimal digits";
  // The limit applies to the decoded name; fully escaped, 255 bytes take 765 characters in the
  // file.
  if (p->name.size() > kMaxPeerName) return "a name longer than 255 bytes";
  if (p->name.find('\0') != std::string::npos) return "a name with a zero byte";
  if (!is_fingerprint(fields[1]))
    return "'" + fields[1].substr(0, 64) + "' is no fingerprint (SHA256: and 43 characters)";
  p->fingerprint = fields[1];
  if (fields.size() == 3) {
    if (!is_utc_time(fields[2])) return "'" + fields[2].substr(0, 64) + "' is no time (YYYY-MM-DDTHH:MM:SSZ)";
    p->first_seen = fields[2];
  }
  return "";
}

}  // namespace

bool is_fingerprint(const std::string &text) {
  static const std::string prefix = "SHA256:";
  // A SHA-256 digest has 256 bits, and 43 base64 characters of 6 bits are the fewest that hold
  // them. With the 7 characters of the prefix, the text is exactly 50 long.
  if (text.size() != prefix.size() + 43 || text.compare(0, prefix.size(), prefix) != 0) return false;
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(prefix.size()), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  });
}

std::string utc_time_text(std::time_t t) {
  std::tm tm {};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

void known_peers::parse(const std::string &text, const std::string &label) {
  lines_.clear();
  problems_.clear();
  std::size_t at = 0, number = 0;
  while (at < text.size()) {
    std::size_t eol = text.find('\n', at);
    if (eol == std::string::npos) eol = text.size();
    std::string raw = text.substr(at, eol - at);
    at = eol + 1;
    ++number;
    // Files with CRLF line ends are accepted; text() writes them back with plain newlines.
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();

    line l;
    l.raw = raw;
    const std::vector<std::string> fields = fields_of(raw);
    std::string why;  // stays "" for a comment or a blank line
    if (!fields.empty() && fields[0][0] != '#') {
      known_peer p;
      why = peer_of(fields, &p);
      // by_name() sees just the lines already stored by this loop, so the earlier of two equal
      // names wins. The later line stays as raw text and survives a rewrite.
      if (why.empty() && by_name(p.name) != nullptr) why = "a second line for this name: the first one counts";
      l.is_peer = why.empty();
      if (l.is_peer) l.peer = p;
    }
    if (!why.empty()) problems_.push_back(label + ":" + std::to_string(number) + ": " + why + " (line ignored)");
    lines_.push_back(l);
  }
}

bool known_peers::load(const std::string &path, std::string *error) {
  lines_.clear();
  problems_.clear();
  owned_fd f(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!f) {
    // A missing file is an empty list, so the first update can create it. Other failures are
    // errors, which keeps an unreadable list from being taken for an empty one.
    if (errno == ENOENT) return true;
    *error = system_error("cannot read", path);
    return false;
  }
  struct stat st {};
  if (fstat(f.get(), &st) != 0) {
    *error = system_error("cannot read", path);
    return false;
  }
  // open() can succeed on a folder or a device, so the type is checked on the open descriptor
  // before reading.
  if (!S_ISREG(st.st_mode)) {
    *error = "cannot read '" + path + "': not a regular file";
    return false;
  }
  std::string text;
  char buf[8192];
  while (true) {
    const ssize_t n = read(f.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = system_error("cannot read", path);
      return false;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Counted while reading rather than taken from st_size, so a file that grows meanwhile is
    // still bounded, at one buffer over the limit.
    if (text.size() > kMaxKnownPeersBytes) {
      *error = "cannot read '" + path + "': larger than " + std::to_string(kMaxKnownPeersBytes) + " bytes";
      return false;
    }
  }
  parse(text, path);
  return true;
}

std::vector<known_peer> known_peers::peers() const {
  std::vector<known_peer> out;
  for (const line &l : lines_)
    if (l.is_peer) out.push_back(l.peer);
  return out;
}

// The pointer leads into lines_: a later put(), remove(), parse() or load() may leave it dangling.
const known_peer *known_peers::by_name(const std::string &name) const {
  for (const line &l : lines_)
    if (l.is_peer && ascii_equal_nocase(l.peer.name, name)) return &l.peer;
  return nullptr;
}

const known_peer *known_peers::by_fingerprint(const std::string &fingerprint) const {
  // An empty fingerprint identifies nobody, even if a peer was put without one.
  if (fingerprint.empty()) return nullptr;
  for (const line &l : lines_)
    if (l.is_peer && l.peer.fingerprint == fingerprint) return &l.peer;
  return nullptr;
}

void known_peers::put(const known_peer &p) {
  for (line &l : lines_)
    if (l.is_peer && ascii_equal_nocase(l.peer.name, p.name)) {
      // The entry keeps its place in the file but takes everything else from `p`, including the
      // spelling of the name and first_seen.
      l.peer = p;
      return;
    }
  // Any line at all, even a lone comment, means the file already has a beginning of its own, and
  // no header is added.
  if (lines_.empty()) {
    // A new file begins by saying what it is.
    std::string header = kHeader;
    // Split into lines because text() adds a newline after each raw line.
    for (std::size_t at = 0, eol; (eol = header.find('\n', at)) != std::string::npos; at = eol + 1) {
      line h;
      h.raw = header.substr(at, eol - at);
      lines_.push_back(h);
    }
  }
  line l;
  l.is_peer = true;
  l.peer = p;
  lines_.push_back(l);
}

bool known_peers::remove(const std::string &name) {
  const auto it = std::find_if(lines_.begin(), lines_.end(),
                               [&](const line &l) { return l.is_peer && ascii_equal_nocase(l.peer.name, name); });
  if (it == lines_.end()) return false;
  lines_.erase(it);
  return true;
}

std::string known_peers::text() const {
  std::string out;
  for (const line &l : lines_) {
    if (!l.is_peer) {
      out += l.raw + "\n";
      continue;
    }
    // Peer lines are rebuilt from their fields, so hand-made spacing between them becomes single
    // blanks.
    out += encode_name(l.peer.name) + " " + l.peer.fingerprint;
    if (!l.peer.first_seen.empty()) out += " " + l.peer.first_seen;
    out += "\n";
  }
  return out;
}

bool write_file_atomically(const std::string &path, const std::string &content, std::string *error) {
  const std::string folder = folder_of(path);
  // For "/a/known_peers" the template is "/a/.known_peers.XXXXXX". It lies in the target's folder
  // because rename() cannot cross file systems.
  std::string temp = folder + "/." + path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1) +
                     ".XXXXXX";
  owned_fd f(mkostemp(temp.data(), O_CLOEXEC));  // mode 0600
  if (!f) {
    *error = system_error("cannot write in", folder);
    return false;
  }
  const auto fail = [&](const std::string &what) {
    *error = system_error(what, path);
    unlink(temp.c_str());
    return false;
  };
  if (geteuid() == 0) {
    struct stat dir {};
    // Done before the rename, so the file never appears under its final name with root as owner
    // when the folder belongs to someone else.
    if (stat(folder.c_str(), &dir) == 0 && fchown(f.get(), dir.st_uid, dir.st_gid) != 0) return fail("cannot write");
  }
  for (std::size_t done = 0; done < content.size();) {
    const ssize_t n = write(f.get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("cannot write");
    // write() may take less than it was given, so the loop goes on from what was accepted.
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the new name on
  // an incomplete file.
  if (fsync(f.get()) != 0) return fail("cannot write");
  if (f.close() != 0) return fail("cannot write");
  if (rename(temp.c_str(), path.c_str()) != 0) return fail("cannot replace");
  owned_fd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The rename has already happened here: false means that the new content is in place but may not
  // outlast a crash.
  if (!dir || fsync(dir.get()) != 0) {
    *error = system_error("cannot flush the folder of", path);
    return false;
  }
  return true;
}

bool update_known_peers(const std::string &path, const std::function<bool(known_peers &)> &change,
                        std::string *error, std::vector<std::string> *problems) {
  const std::string folder = folder_of(path);
  // The lock is on the folder, not the file, because each rewrite puts a new file under the name
  // and a lock on the old one would no longer exclude anybody.
  owned_fd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    *error = system_error("cannot open", folder);
    return false;
  }
  while (flock(dir.get(), LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    *error = system_error("cannot lock", folder);
    return false;
  }
  // The lock goes with the descriptor.
  known_peers list;
  // Loading comes after locking, so the list includes what the previous holder wrote. A failed
  // load returns before anything is written over the file.
  if (!list.load(path, error)) return false;
  if (problems) *problems = list.problems();
  // A `change` that returns false means nothing to save, which counts as success and leaves the
  // file untouched.
  if (!change(list)) return true;
  return write_file_atomically(path, list.text(), error);
}

}  // namespace zarn_cli
