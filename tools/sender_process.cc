// SPDX-License-Identifier: MIT
// A sending process: one file after another through the library, each
// reported to the batch as records on standard output.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#include "commands.h"
#include "send_batch.h"
#include "zarn.h"

namespace zarn_cli::sending {

namespace {

void report(const std::string &line) {
  const std::string l = line + "\n";
  // A parent that is gone has nobody to tell.
  if (write(STDOUT_FILENO, l.data(), l.size()) < 0) return;
}

// The phase of the send under way: the library's own, or, from a library
// that does not tell, one read from its state ("+" marks the library's).
std::string phase_token() {
  const std::string phase = zarn_send_field("phase");
  if (!phase.empty()) return phase + "+";
  const std::string state = zarn_send_field("state");
  if (state == "connecting" || state == "idle") return "connecting";
  if (state == "sending") return "sending";
  return "verifying";  // all sent: waiting for the verdict, or it came
}

// One file through the library, reported as "p STATE SENT TOTAL PHASE"
// records and one final "e confirmed" or "e failed REASON". `pin`: the
// receiver's key for a secure send; plain: the plain protocol.
void send_one(const std::string &target, const std::string &pin, bool plain, const std::string &file) {
  const int started = plain ? zarn_send_start(target.c_str(), file.c_str())
                            : zarn_send_start_pinned(target.c_str(), file.c_str(), pin.c_str());
  if (started != 0) {
    report(std::string("e failed ") + zarn_last_error());
    return;
  }
  // Each field call reuses one buffer: copy it before the next call.
  const auto record = [] {
    std::string rec = "p ";
    rec += zarn_send_field("state");
    rec += " ";
    rec += zarn_send_field("sent");
    rec += " ";
    rec += zarn_send_field("total");
    rec += " " + phase_token();
    return rec;
  };
  std::string last;
  auto last_report = clock_type::now() - std::chrono::hours(1);
  while (zarn_send_status() == 0) {
    const std::string rec = record();
    const auto phase_of = [](const std::string &r) { return r.substr(r.rfind(' ') + 1); };
    const bool state_changed =
        rec.substr(0, rec.find(' ', 2)) != last.substr(0, last.find(' ', 2)) || phase_of(rec) != phase_of(last);
    if (rec != last && (state_changed || seconds_since(last_report) * 1000 >= kChildReportMs)) {
      report(rec);
      last = rec;
      last_report = clock_type::now();
    }
    usleep(rec.rfind("p sending ", 0) == 0 ? kChildPollUs : kChildQuickPollUs);
  }
  report(record());
  if (zarn_send_status() == 1) {
    report("e confirmed");
    return;
  }
  // The receiver's own reason, when it gave one, says more than where the
  // transfer stopped.
  std::string reason = zarn_send_field("receiver_reason");
  if (reason.empty()) reason = zarn_send_field("reason");
  if (reason.empty()) reason = zarn_last_error();
  report("e failed " + reason);
}

// The next path from the parent: the bytes up to a zero byte (a path has
// none). False when the parent closed its end: no more files.
bool next_path(int commands, std::string *buffered, std::string *path) {
  std::size_t end;
  while ((end = buffered->find('\0')) == std::string::npos) {
    char buf[4096];
    const ssize_t n = read(commands, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffered->append(buf, static_cast<std::size_t>(n));
  }
  *path = buffered->substr(0, end);
  buffered->erase(0, end + 1);
  return true;
}

}  // namespace

// A sending process: sends each path the parent gives, one at a time, until
// the parent has no more. Forking once per file cost the parent about 0.4 ms
// of system time a file, which bounded a batch of small files.
int sender_process(const std::string &target, const std::string &pin, bool plain, int commands) {
  setenv("QV_ZARN_QUIET", "1", 1);
  std::string buffered, path;
  while (next_path(commands, &buffered, &path)) send_one(target, pin, plain, path);
  return kExitOk;
}

}  // namespace zarn_cli::sending
