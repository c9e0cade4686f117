// SPDX-License-Identifier: MIT
// A child process with pipes on its standard input, output and error, for
// driving the zarn program from tests. Every wait is bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

class child_process {
 public:
  // Starts `argv[0]` (a path) with the arguments that follow.
  explicit child_process(const std::vector<std::string> &argv);
  ~child_process();  // kills the child if it still runs
  child_process(const child_process &) = delete;
  child_process &operator=(const child_process &) = delete;

  pid_t pid() const { return pid_; }
  // Writes to the child's standard input; close_input() sends it EOF.
  void write_input(const std::string &text);
  void close_input();

  // Reads what the child wrote until `text` shows in its standard output
  // (or error, for wait_for_err), or until the timeout. True when it showed.
  bool wait_for_out(const std::string &text, std::chrono::milliseconds timeout);
  bool wait_for_err(const std::string &text, std::chrono::milliseconds timeout);

  // Sends `sig` and waits up to `timeout` for the exit. The exit status, or
  // -1 when the child did not end in time (it is then killed) or ended by a
  // signal.
  int stop(int sig, std::chrono::milliseconds timeout);
  // Waits up to `timeout` for the child to end by itself; status as stop().
  int wait_exit(std::chrono::milliseconds timeout);

  const std::string &out() const { return out_; }
  const std::string &err() const { return err_; }

 private:
  void pump(int timeout_ms);  // reads what is available, waiting up to timeout_ms
  bool wait_for(const std::string &stream, const std::string &text, std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int in_ = -1, out_fd_ = -1, err_fd_ = -1;
  std::string out_, err_;
  bool exited_ = false;
  int status_ = 0;
};

// Runs a command to its end (bounded by `timeout`) with empty standard input.
struct run_result {
  int status;  // exit status; -1 when killed or timed out
  std::string out, err;
};
run_result run_command(const std::vector<std::string> &argv, std::chrono::milliseconds timeout);
