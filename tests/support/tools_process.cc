// SPDX-License-Identifier: MIT
#include "support/tools_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace {

using steady = std::chrono::steady_clock;

// Both ends are close-on-exec, so the started program keeps only the copies that dup2() puts on
// descriptors 0 to 2. A copy of its own input's write end, left open in it, would keep it from
// seeing EOF after close_input().
void make_pipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
}

// A child ended by a signal has no exit code and gives -1, the value wait_exit() also returns on a
// timeout.
int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

child_process::child_process(const std::vector<std::string> &argv) {
  int in[2], out[2], err[2];
  make_pipe(in);
  make_pipe(out);
  make_pipe(err);
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    execv(args[0], args.data());
    // _exit() skips the exit handlers and stdio buffers copied from the test process by fork().
    _exit(127);
  }
  // The parent drops the child's ends. While it held out[1] or err[1], read() in pump() would not
  // report end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_ = in[1];
  out_fd_ = out[0];
  err_fd_ = err[0];
  // The child may exit while the test still writes.
  signal(SIGPIPE, SIG_IGN);
}

child_process::~child_process() {
  if (!exited_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
  for (int fd : {in_, out_fd_, err_fd_})
    if (fd >= 0) close(fd);
}

void child_process::write_input(const std::string &text) {
  if (in_ >= 0 && write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    throw std::runtime_error("write to child failed");
}

void child_process::close_input() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

void child_process::pump(int timeout_ms) {
  struct pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  // With both pipes closed there is nothing to poll; sleeping instead keeps the loop in
  // wait_exit() from spinning.
  if (out_fd_ < 0 && err_fd_ < 0) {
    usleep(static_cast<useconds_t>(timeout_ms) * 1000);
    return;
  }
  if (poll(fds, 2, timeout_ms) <= 0) return;
  char buf[4096];
  for (int i = 0; i < 2; ++i) {
    // A hangup without POLLIN still has to be read: the 0 that read() then returns is what closes
    // the stream here.
    if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    const ssize_t n = read(fds[i].fd, buf, sizeof buf);
    int &fd = i == 0 ? out_fd_ : err_fd_;
    if (n > 0) {
      (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      close(fd);
      fd = -1;
    }
  }
}

bool child_process::wait_for(const std::string &stream, const std::string &text,
                             std::chrono::milliseconds timeout) {
  const auto deadline = steady::now() + timeout;
  const std::string &s = stream == "out" ? out_ : err_;
  // Text collected by earlier calls is searched before anything new is read, so a line that has
  // already arrived counts at once.
  while (s.find(text) == std::string::npos) {
    if (steady::now() >= deadline || (out_fd_ < 0 && err_fd_ < 0)) return false;
    pump(50);
  }
  return true;
}

bool child_process::wait_for_out(const std::string &text, std::chrono::milliseconds timeout) {
  return wait_for("out", text, timeout);
}

bool child_process::wait_for_err(const std::string &text, std::chrono::milliseconds timeout) {
  return wait_for("err", text, timeout);
}

int child_process::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = steady::now() + timeout;
  while (!exited_) {
    const pid_t r = waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      break;
    }
    if (steady::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
      exited_ = true;
      return -1;
    }
    // Reading goes on during the wait, because a child blocked on a full pipe would not get to its
    // exit.
    pump(20);
  }
  // Collect what is left in the pipes.
  while (out_fd_ >= 0 || err_fd_ >= 0) pump(100);
  return exit_code(status_);
}

int child_process::stop(int sig, std::chrono::milliseconds timeout) {
  // Once the child is reaped its pid may belong to another process, so no signal is sent.
  if (!exited_) kill(pid_, sig);
  return wait_exit(timeout);
}

run_result run_command(const std::vector<std::string> &argv, std::chrono::milliseconds timeout) {
  child_process child(argv);
  child.close_input();
  const int status = child.wait_exit(timeout);
  return {status, child.out(), child.err()};
}
