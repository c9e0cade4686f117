// SPDX-License-Identifier: MIT
#include "target.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "console.h"
#include "fd.h"
#include "peers.h"
#include "text.h"
#include "zarn.h"

namespace zarn_cli {
namespace {

// Longest single wait for a pending resolver answer; it also paces how often choose_target() reads
// the peers meanwhile.
constexpr int kPollMs = 50;
// A peer heard while the resolver has not answered yet wins this long after.
constexpr int kPeerOverResolverMs = 500;
// A resolver still busy when discovery gives up is waited for this long.
constexpr int kResolverMaxMs = 30000;
// A look-up that takes this long is said to be under way.
constexpr int kSayResolvingMs = 1000;

// ASCII only and independent of the locale. A colon is not accepted, which rules out IPv6
// addresses.
bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

bool is_ipv4(const std::string &host) {
  in_addr a{};
  return inet_pton(AF_INET, host.c_str(), &a) == 1;
}

// The resolver's answer on `fd`: 1 the name resolves, 0 it does not (with
// the reason), -1 no answer yet.
int read_answer(int fd, std::string *buffer, std::string *why) {
  // Each call reads once and adds to the buffer, which the caller keeps between calls. Data alone
  // gives no verdict; that waits for the end of the pipe, when the child has exited. For "no
  // REASON" the reason starts at index 3, and a child that died without writing leaves the buffer
  // empty.
  char buf[256];
  const ssize_t n = read(fd, buf, sizeof buf);
  if (n > 0) {
    buffer->append(buf, static_cast<std::size_t>(n));
    return -1;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return -1;
  // The end: the whole answer is in.
  if (buffer->rfind("ok", 0) == 0) return 1;
  *why = buffer->size() > 3 ? buffer->substr(3) : "no answer from the resolver";
  return 0;
}

// Runs getaddrinfo(), which blocks and takes no timeout, in a forked child that answers through a
// pipe. The parent polls with answer(), and the destructor ends the child whether or not it has
// finished. Copying is disabled because two owners would kill and reap the same pid.
class resolver {
 public:
  explicit resolver(const std::string &name) {
    owned_fd answers, child_end;
    if (!make_pipe(&answers, &child_end)) return;
    pid_ = fork();
    if (pid_ == 0) {
      answers.reset();
      addrinfo hints{};
      // IPv4 only: a name that has just IPv6 addresses counts as not resolved.
      hints.ai_family = AF_INET;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo *res = nullptr;
      const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
      const std::string answer = rc == 0 ? "ok" : std::string("no ") + gai_strerror(rc);
      if (res) freeaddrinfo(res);
      if (write(child_end.get(), answer.data(), answer.size()) < 0) _exit(1);
      // _exit() rather than exit(), so the child neither flushes stdio buffers copied from the
      // parent nor runs its exit handlers.
      _exit(0);
    }
    // The parent's copy of child_end closes when the constructor returns. If it stayed open,
    // read_answer() would never see the end of the pipe. After a failed fork, fd_ stays empty.
    if (pid_ > 0) fd_ = std::move(answers);
  }
  ~resolver() {
    fd_.reset();
    if (pid_ > 0) {
      // Without the kill, waitpid() could block for as long as the look-up lasts. A child that has
      // already exited keeps its pid until it is reaped here, so the signal cannot hit another
      // process.
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  resolver(const resolver &) = delete;
  resolver &operator=(const resolver &) = delete;

  int fd() const { return fd_.get(); }
  // 1, 0 or -1 as read_answer(); waits up to `ms`.
  int answer(const stop_signals &signals, int ms, std::string *why) {
    // A failed pipe or fork counts as a name that does not resolve, so choose_target() can still
    // settle on a peer.
    if (!fd_) {
      *why = "cannot start the resolver";
      return 0;
    }
    // The verdict is kept, since the pipe has nothing more to give once its end was read.
    if (result_ >= 0) {
      *why = why_;
      return result_;
    }
    // -1 covers both a timeout and a stop signal; callers tell them apart by asking `signals`.
    if (!signals.wait(fd_.get(), ms)) return -1;
    result_ = read_answer(fd_.get(), &buffer_, why);
    if (result_ >= 0) why_ = *why;
    return result_;
  }
  const std::string &why() const { return why_; }

 private:
  pid_t pid_ = -1;
  owned_fd fd_;  // the resolver's answer
  int result_ = -1;
  std::string buffer_, why_;
};

// "\n  NAME  ADDRESS:PORT" for each of `found`.
std::string address_list(const std::vector<peer> &found) {
  std::string list;
  for (const peer &p : found) list += "\n  " + visible(p.name) + "  " + p.ip + ":" + p.port;
  return list;
}

using clock_type = std::chrono::steady_clock;

int ms_since(clock_type::time_point t) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t).count());
}

}  // namespace

std::string target_problem(const std::string &target) {
  const std::string why = "'" + visible(target) +
                          "' is not a target: give a host name or IPv4 address, optionally with :PORT (1 to 65535)";
  // Split at the last colon: "box:9000" gives "box" and "9000". Without a colon, substr() up to
  // npos takes the whole target. "::1" leaves ":" as the host, which host_char() refuses, and
  // "box:" fails on its empty port.
  const std::size_t colon = target.rfind(':');
  const std::string host = target.substr(0, colon);
  if (host.empty()) return why;
  for (char c : host)
    if (!host_char(c)) return why;
  if (colon != std::string::npos) {
    long port = 0;
    if (!parse_number(target.substr(colon + 1), 1, 65535, &port)) return why;
  }
  return "";
}

bool is_unreachable(const std::string &reason) {
  // rfind() with position 0 matches at the start only. The test depends on the exact wording of
  // the reason, so these prefixes must change together with it.
  return reason.rfind("send failed: connect to ", 0) == 0 || reason.rfind("send failed: cannot resolve ", 0) == 0;
}

std::string not_reachable_line(std::size_t files) {
  return "error: receiver not reachable: " + std::to_string(files) + " file" + (files == 1 ? "" : "s") + " not sent";
}

bool is_bare_name(const std::string &target) {
  return target.find(':') == std::string::npos && !is_ipv4(target);
}

bool choose_target(const std::string &name, long seconds, bool quiet, const stop_signals &signals,
                   chosen_target *out) {
  resolver dns(name);  // forked before discovery starts a thread here
  // Set up front for the case where the name resolves: both returns for it then leave `out` as it
  // is.
  out->target = out->receiver = name;
  out->peer = false;
  // Discovery that does not start is no error; the resolver alone can still answer.
  const bool discovery = zarn_peers_start(0) == 0;
  const auto start = clock_type::now();
  std::vector<peer> found;
  clock_type::time_point found_at{};
  std::string why;
  int resolved = -1;
  // `quiet` counts as already said, so the one notice is never printed.
  bool said = quiet;
  while (!signals.requested()) {
    resolved = dns.answer(signals, kPollMs, &why);
    if (!said && resolved < 0 && ms_since(start) >= kSayResolvingMs) {
      said = true;
      err_line("zarn: resolving '" + visible(name) + "'" + (utf8_locale() ? "\xe2\x80\xa6" : "..."));
    }
    if (resolved == 1) break;
    if (discovery) {
      const std::vector<peer> now = matching_peers(read_peers(), name);
      // Marks when the list went from empty to not empty. If the peers vanish and return, the 500
      // ms head start of the resolver begins again.
      if (!now.empty() && found.empty()) found_at = clock_type::now();
      found = now;
    }
    // A peer wins once the resolver has failed, or has kept it waiting.
    if (!found.empty() && (resolved == 0 || ms_since(found_at) >= kPeerOverResolverMs)) break;
    if (ms_since(start) >= seconds * 1000) break;
  }
  // The loop is left only by its condition or a break, so discovery is stopped on every path,
  // including a stop signal.
  if (discovery) zarn_peers_stop();
  if (signals.requested()) return false;
  // A resolved name wins even when peers of that name were heard too.
  if (resolved == 1) return true;
  if (found.size() == 1) {
    out->target = found[0].ip + ":" + found[0].port;
    out->receiver = found[0].name;
    out->peer = true;
    out->fingerprint = found[0].fingerprint;
    err_line("zarn: '" + visible(name) + "' is the peer " + visible(found[0].name) + " at " + out->target +
             "; sending to it");
    return true;
  }
  if (found.size() > 1) {
    err_line("error: several peers are called '" + visible(name) + "'; send to an address instead:" +
             address_list(found));
    return false;
  }
  // No peer of that name: the resolver has the last word.
  const auto waited = clock_type::now();
  // The clock starts anew here: with `seconds` at 5, a silent resolver can hold the call for about
  // 35 seconds in all.
  while (resolved < 0 && !signals.requested() && ms_since(waited) < kResolverMaxMs)
    resolved = dns.answer(signals, kPollMs, &why);
  if (signals.requested()) return false;
  if (resolved == 1) return true;
  // `why` is empty when the resolver never answered, and the parentheses are then left out.
  err_line("error: cannot resolve '" + visible(name) + "'" + (why.empty() ? "" : " (" + visible_message(why) + ")") +
           ", and no receiver of that name was heard within " + std::to_string(seconds) +
           "s (see 'zarn peers')");
  return false;
}

std::string find_peer(const std::string &key, long seconds, const stop_signals &signals, std::string *name,
                      std::string *fingerprint) {
  std::vector<peer> found;
  // Nothing is printed here, and `name` and `fingerprint` are untouched on this and every other
  // return of "".
  if (!listen_for(key, seconds, signals, &found) || signals.requested()) return "";
  if (found.empty()) {
    err_line("error: no peer named '" + visible(key) + "' heard within " + std::to_string(seconds) +
             "s (see 'zarn peers --all')");
    return "";
  }
  if (found.size() > 1) {
    err_line("error: several peers match '" + visible(key) + "'; send to an address instead:" + address_list(found));
    return "";
  }
  err_line("zarn: peer '" + visible(found[0].name) + "' is " + found[0].ip + ":" + found[0].port);
  *name = found[0].name;
  *fingerprint = found[0].fingerprint;
  return found[0].ip + ":" + found[0].port;
}

}  // namespace zarn_cli
