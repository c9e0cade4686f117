// SPDX-License-Identifier: MIT
// The key a send pins: the one a known machine is known by, or one met for
// the first time and trusted on purpose (asked, or --trust-new). Nothing of
// a file leaves before that is decided.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "console.h"
#include "fd.h"
#include "secure.h"
#include "target.h"
#include "text.h"
#include "trust.h"
#include "zarn.h"

namespace zarn_cli {
namespace {

// A key nobody has: a send pinned to it stops right after the handshake,
// before the header, and tells which key the receiver presented.
const std::string kNoKey = "SHA256:" + std::string(43, 'A');

struct probe_result {
  bool ended = false;       // the probe ran to its end
  std::string fingerprint;  // what the receiver presented ("" when none)
  std::string reason;       // why the probe's send failed
};

void put_line(int fd, const std::string &line) {
  const std::string l = line + "\n";
  if (write(fd, l.data(), l.size()) < 0) return;  // a parent that is gone has nobody to tell
}

// The probe's own process: the library's send thread must not exist in the
// parent, which forks the batch's announcer afterwards.
[[noreturn]] void probe_child(const std::string &target, int out) {
  default_signals();
  setenv("QV_ZARN_QUIET", "1", 1);
  // An empty file without a name, so that a probe cut short leaves nothing.
  const char *tmp = std::getenv("TMPDIR");
  int fd = open(tmp && *tmp ? tmp : "/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) fd = open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    put_line(out, std::string("r cannot make the probe's empty file: ") + std::strerror(errno));
    _exit(0);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (zarn_send_start_pinned(target.c_str(), path.c_str(), kNoKey.c_str()) != 0) {
    put_line(out, std::string("r ") + zarn_last_error());
    _exit(0);
  }
  while (zarn_send_status() == 0) usleep(1000);
  // Each field call reuses one buffer: one at a time.
  put_line(out, std::string("f ") + zarn_send_field("fingerprint"));
  put_line(out, std::string("r ") + zarn_send_field("reason"));
  exit_child(0);  // the library joins the probe's thread
}

probe_result probe_key(const std::string &target, const stop_signals &signals) {
  probe_result r;
  owned_fd answers, probe_end;
  const pid_t pid = make_pipe(&answers, &probe_end) ? fork() : -1;
  if (pid < 0) {
    r.reason = std::string("cannot ask for the receiver's key: ") + std::strerror(errno);
    return r;
  }
  if (pid == 0) {
    answers.reset();
    probe_child(target, probe_end.get());
  }
  probe_end.reset();
  std::string input;
  while (!signals.requested()) {
    if (!signals.wait(answers.get(), 200)) continue;
    char buf[1024];
    const ssize_t n = read(answers.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    input.append(buf, static_cast<std::size_t>(n));
  }
  answers.reset();
  if (signals.requested()) kill(pid, SIGTERM);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (signals.requested()) return r;
  for (std::size_t at = 0, eol; (eol = input.find('\n', at)) != std::string::npos; at = eol + 1) {
    const std::string line = input.substr(at, eol - at);
    if (line.rfind("f ", 0) == 0) r.fingerprint = line.substr(2);
    if (line.rfind("r ", 0) == 0) r.reason = line.substr(2), r.ended = true;
  }
  if (!r.ended && r.reason.empty()) r.reason = "the probe for the receiver's key ended without an answer";
  return r;
}

bool ends_with(const std::string &s, const std::string &end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

constexpr const char *kNotSecure = "receiver does not accept secure transfers";

// What a handshake that met `fingerprint` ("" for none) or failed with
// `reason` leaves to judge: kExitOk for a key or a receiver of the plain
// protocol only, or the status to end with once the failure is printed
// (unreachable, said as a batch says it, or a handshake that failed).
int handshake_outcome(const std::string &fingerprint, const std::string &reason, const file_count &files) {
  if (!fingerprint.empty() || ends_with(reason, kNotSecure)) return kExitOk;
  err_line("error: " + visible_message(reason));
  err_line(is_unreachable(reason) ? not_reachable_line(files()) : std::string("error: nothing was sent"));
  return kExitFailure;
}

// The name an address target is known by: its host, with the port when it
// is not the default one (two receivers on one host may have two keys), as
// SSH knows hosts.
std::string known_name_of(const std::string &target) {
  const std::size_t colon = target.rfind(':');
  if (colon == std::string::npos || colon + 1 >= target.size()) return target;
  for (std::size_t i = colon + 1; i < target.size(); ++i)
    if (target[i] < '0' || target[i] > '9') return target;
  return target.substr(colon + 1) == "19876" ? target.substr(0, colon) : target;
}

void print_lines(const std::vector<std::string> &lines) {
  for (const std::string &l : lines) err_line("error: " + l);
}

// Records `name` with `fingerprint`, unless another key was recorded for it
// meanwhile (by another zarn): that one stays, and the send is refused.
bool record_key(const std::string &path, const std::string &name, const std::string &fingerprint) {
  std::string error;
  bool taken = false;
  const bool ok = update_known_peers(path, [&](known_peers &list) {
    if (const known_peer *p = list.by_name(name)) {
      taken = p->fingerprint != fingerprint;
      return false;
    }
    list.put({name, fingerprint, utc_time_text(std::time(nullptr))});
    return true;
  }, &error);
  if (!ok) {
    err_line("error: cannot record the key of '" + visible(name) + "': " + visible_message(error));
    return false;
  }
  if (taken) {
    err_line("error: meanwhile another key was recorded for '" + visible(name) + "'; nothing was sent");
    return false;
  }
  return true;
}

// The folder of this machine's key and the known peers, opened (or, for a
// plain send, only named); "" once the reason is printed.
std::string key_folder(const send_trust &how) {
  if (!how.plain) return open_identity(how.identity);
  std::string error;
  const std::string folder = identity_folder(how.identity, &error);
  if (folder.empty()) err_line("error: " + error);
  return folder;
}

// The key the receiver at `target` presents, asked for by a handshake that
// sends nothing: kExitOk with `*fingerprint` set ("" for a receiver of the
// plain protocol only), or the status to end with once the reason is
// printed.
int probe_receiver(const std::string &target, const file_count &files, const stop_signals &signals,
                   std::string *fingerprint) {
  const probe_result probe = probe_key(target, signals);
  if (signals.requested()) return interrupted();
  *fingerprint = probe.fingerprint;
  return handshake_outcome(probe.fingerprint, probe.reason, files);
}

// The refusal of a send to the known receiver `name` whose first handshake
// met `fingerprint` ("" for none) instead of the recorded key, or failed
// with `reason` before any key: the same lines as had the key been asked
// for before the batch. kExitOk for a failure that is not the receiver's.
int judge_later(const known_peers &list, const std::string &name, const std::string &who, const file_count &files,
                const std::string &fingerprint, const std::string &reason) {
  if (fingerprint.empty() && !is_unreachable(reason) && !ends_with(reason, kNotSecure) &&
      reason.find("secure handshake with ") == std::string::npos)
    return kExitOk;
  if (const int status = handshake_outcome(fingerprint, reason, files); status != kExitOk) return status;
  const key_judgement j = judge_key(list, name, fingerprint);
  if (j.state == key_state::known) return kExitOk;
  print_lines(refusal_lines(j, name, who, fingerprint, fingerprint.empty() ? "" : code_with(fingerprint)));
  return kExitFailure;
}

// A key met for the first time: trusted with --trust-new, or once a person
// at the terminal has compared it. kExitOk to trust it, or the status to end
// with.
int first_contact(const send_trust &how, const key_judgement &j, const std::string &name, const std::string &who,
                  const std::string &fingerprint, const std::string &code, const stop_signals &signals) {
  if (how.trust_new) {
    err_line("zarn: trusting the new key of " + who + ": " + fingerprint + " (verification code " + code + ")");
    return kExitOk;
  }
  if (!isatty(STDIN_FILENO)) {
    print_lines(refusal_lines(j, name, who, fingerprint, code));
    return kExitFailure;
  }
  err_line("zarn: first contact with " + who + "; its key is");
  err_line("  " + fingerprint);
  err_line("  verification code " + code + " (shown on " + visible(name) +
           " with the offer; 'zarn id' there shows its key)");
  return confirm("trust this key and send? [y/N] ", "error: key not trusted; nothing was sent", signals);
}

}  // namespace

std::string open_identity(const std::string &option) {
  std::string error;
  const std::string folder = identity_folder(option, &error);
  if (folder.empty()) {
    err_line("error: " + error);
    return "";
  }
  if (zarn_identity_open(folder.c_str()) != 0) {
    err_line("error: cannot open this machine's key: " + visible_message(zarn_last_error()));
    return "";
  }
  return folder;
}

std::string code_with(const std::string &fingerprint) {
  const std::string mine = zarn_identity_fingerprint();
  return zarn_verification_code(mine.c_str(), fingerprint.c_str());
}

std::string device_name() {
  char host[257] = {};
  if (gethostname(host, sizeof host - 1) != 0) return "device";
  std::string name = host;
  return name.substr(0, name.find('.'));
}

int decide_send_key(const send_trust &how, const std::string &target, const std::string &peer_name,
                    const std::string &advertised, const file_count &files, bool may_defer, const stop_signals &signals,
                    std::string *pin, bool *plain_send, later_key_check *later) {
  *plain_send = how.plain;
  pin->clear();
  *later = nullptr;
  if (how.plain && peer_name.empty()) return kExitOk;  // asked for, and nothing to check it by

  const std::string folder = key_folder(how);
  if (folder.empty()) return kExitFailure;
  const std::string path = known_peers_path(folder);
  known_peers list;
  if (std::string error; !list.load(path, &error)) {
    err_line("error: " + visible_message(error));
    return kExitFailure;
  }
  for (const std::string &p : list.problems()) err_line("zarn: warning: " + visible_message(p));

  std::string name = peer_name, fingerprint = advertised;
  std::string who = visible(peer_name) + " (" + target + ")";
  if (peer_name.empty() && !how.plain && may_defer) {
    // A receiver known by its name: the batch's handshake checks its key,
    // no handshake of its own before it.
    name = known_name_of(target);
    if (const known_peer *known = list.by_name(name)) {
      *pin = known->fingerprint;
      who = visible(target);
      *later = [list, name, who, files](const std::string &presented, const std::string &reason) {
        return judge_later(list, name, who, files, presented, reason);
      };
      return kExitOk;
    }
  }
  if (peer_name.empty()) {
    if (const int status = probe_receiver(target, files, signals, &fingerprint); status != kExitOk) return status;
    name = known_name_of(target);
    who = visible(target);
  }

  const key_judgement j = judge_key(list, name, fingerprint);
  const std::string code = fingerprint.empty() ? "" : code_with(fingerprint);
  if (how.plain) {
    if (j.state != key_state::changed && j.state != key_state::lost) return kExitOk;
    print_lines(refusal_lines(j, name, who, fingerprint, code));
    return kExitFailure;
  }
  if (j.state == key_state::known) {
    // A known key under a name not yet recorded (known by its address, or
    // renamed): the name is recorded too, so that another machine passing
    // for it later is told from it.
    if (!peer_name.empty() && (!j.has_known || list.by_name(name) == nullptr) &&
        !record_key(path, name, fingerprint))
      return kExitFailure;
    *pin = fingerprint;
    return kExitOk;
  }
  if (j.state != key_state::fresh) {
    print_lines(refusal_lines(j, name, who, fingerprint, code));
    return kExitFailure;
  }
  if (const int status = first_contact(how, j, name, who, fingerprint, code, signals); status != kExitOk)
    return status;
  if (!record_key(path, name, fingerprint)) return kExitFailure;
  *pin = fingerprint;
  return kExitOk;
}

}  // namespace zarn_cli
