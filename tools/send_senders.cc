// SPDX-License-Identifier: MIT
// The batch's sending processes: forked, given one path after another,
// their records read, and ended.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "folders.h"
#include "json.h"
#include "send_batch.h"

namespace zarn_cli::sending {

bool batch::spawn_sender(sender *s, std::string *error) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    *error = std::string("cannot start a sender: ") + std::strerror(errno);
    return false;
  }
  owned_fd commands[2] = {owned_fd(fds[0]), owned_fd(fds[1])};
  owned_fd reports[2];
  if (!make_pipe(&reports[0], &reports[1])) {
    *error = std::string("cannot start a sender: ") + std::strerror(errno);
    return false;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    *error = std::string("cannot start a sender: ") + std::strerror(errno);
    return false;
  }
  if (pid == 0) {
    // The child: default signal handling, the pipe for its reports, and an
    // exit that runs nothing of the parent's (its batch, its temporary
    // folders, its output) while the library joins its last send's thread.
    // The other senders' ends are closed,
    // so that each sees the end of its commands when the parent closes it.
    default_signals();
    dup2(reports[1].get(), STDOUT_FILENO);
    reports[0].reset();
    reports[1].reset();
    commands[0].reset();
    announcer_fd_.reset();
    for (sender &other : senders_) {
      other.commands.reset();
      other.reports.reset();
    }
    exit_child(sender_process(target_, pin_, plain_, commands[1].get()));
  }
  s->pid = pid;
  s->commands = std::move(commands[0]);
  s->reports = std::move(reports[0]);
  s->input.clear();
  s->job = -1;
  return true;
}

bool batch::launch(job *j) {
  sender *s = nullptr;
  for (sender &candidate : senders_)
    if (candidate.pid > 0 && candidate.job < 0) {
      s = &candidate;
      break;
    }
  if (s == nullptr) {
    for (sender &candidate : senders_)
      if (candidate.pid <= 0) {
        s = &candidate;
        break;
      }
    if (s == nullptr) s = &senders_.emplace_back();
    if (!spawn_sender(s, &j->reason)) return false;
  }
  const std::string command = j->path + '\0';
  if (send(s->commands.get(), command.data(), command.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(command.size())) {
    j->reason = std::string("cannot start a sender: ") + std::strerror(errno);
    close_sender(s);
    return false;
  }
  s->job = j - jobs_.data();
  j->pid = s->pid;
  j->started = j->moved = j->logged = j->phase_since = clock_type::now();
  ++running_;
  return true;
}

// Ends the sending process `s`: told by the end of its commands, and reaped
// later without waiting, so that the other transfers need not wait for it.
void batch::close_sender(sender *s) {
  s->commands.reset();
  s->reports.reset();
  if (s->pid > 0) exiting_.push_back(s->pid);
  s->pid = -1;
  s->job = -1;
  s->input.clear();
}

void batch::end_child(job *j, const std::string &record) {
  if (j->ended) return;
  j->ended = true;
  j->seconds = seconds_since(j->started);
  j->rate_seconds = j->accepted ? seconds_since(j->accepted_at) : j->seconds;
  if (record == "e confirmed") {
    j->confirmed = true;
  } else if (record.rfind("e failed ", 0) == 0) {
    j->reason = record.substr(9);
  } else {
    j->reason = "the sending process ended without an outcome";
  }
  j->unreachable = !j->confirmed && is_unreachable(j->reason);
  if (j->unreachable) stop_launching_ = true;
  j->pid = -1;
  --running_;
  done_bytes_ += j->confirmed ? j->size : 0;
  if (!j->pack_dir.empty()) {
    remove_tree(j->pack_dir);
    j->pack_dir.clear();
  }
}

void batch::read_sender(sender *s) {
  char buf[4096];
  const ssize_t n = read(s->reports.get(), buf, sizeof buf);
  if (n < 0 && errno == EINTR) return;
  if (n <= 0) {
    if (s->job >= 0) end_child(&jobs_[static_cast<std::size_t>(s->job)], "");
    close_sender(s);
    return;
  }
  s->input.append(buf, static_cast<std::size_t>(n));
  std::size_t eol;
  while ((eol = s->input.find('\n')) != std::string::npos) {
    const std::string rec = s->input.substr(0, eol);
    s->input.erase(0, eol + 1);
    if (s->job < 0) continue;  // nothing asked of it: ignored
    job *j = &jobs_[static_cast<std::size_t>(s->job)];
    if (rec.rfind("e ", 0) == 0) {
      end_child(j, rec);
      s->job = -1;  // ready for the next file
    } else if (rec.rfind("p ", 0) == 0) {
      char state[16] = "", phase[24] = "";
      unsigned long long sent = 0, total = 0;
      if (std::sscanf(rec.c_str() + 2, "%15s %llu %llu %23s", state, &sent, &total, phase) >= 1) {
        const auto now = clock_type::now();
        if (sent != j->sent) j->moved = now;
        j->state = state;
        j->sent = sent;
        if (total) j->size = total;
        std::string ph = phase;
        j->library_phase = !ph.empty() && ph.back() == '+';
        if (j->library_phase) ph.pop_back();
        if (!ph.empty() && ph != j->phase) {
          // Data that flows after the receiver accepted starts the rate; the
          // bytes that filled the buffers while it had not are not counted.
          if (ph == "sending" && (!j->accepted || j->phase == "waiting")) {
            // Only a library that tells its phase knows the receiver took
            // the data; from one that does not, this is merely the start.
            if (opts_.json && j->library_phase && !j->accepted)
              json_event("accepted").field("file", j->operand).field("name", j->offered).print();
            j->accepted = true;
            j->accepted_at = now;
            j->sent_at_accept = sent;
          }
          j->phase = ph;
          j->phase_since = now;
          if (opts_.json)
            json_event("phase").field("file", j->operand).field("name", j->offered).field("phase", ph).print();
        }
      }
    }
  }
}

void batch::reap(bool wait) {
  for (auto it = exiting_.begin(); it != exiting_.end();) {
    if (waitpid(*it, nullptr, wait ? 0 : WNOHANG) != 0)
      it = exiting_.erase(it);
    else
      ++it;
  }
}

void batch::cleanup() {
  for (sender &s : senders_) {
    // One still sending is cut off; an idle one ends at the end of its
    // commands.
    if (s.pid > 0 && s.job >= 0) kill(s.pid, SIGTERM);
    close_sender(&s);
  }
  reap(true);
  end_announcer();
  for (job &j : jobs_) {
    j.pid = -1;
    if (!j.pack_dir.empty()) remove_tree(j.pack_dir);
    j.pack_dir.clear();
  }
}

}  // namespace zarn_cli::sending
