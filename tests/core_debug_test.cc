// SPDX-License-Identifier: MIT
// The debug switch: QV_ZARN_DEBUG present (any value, "" included) turns the
// trace lines on, its absence turns them off, read anew at each trace point.
#include "core/debug.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "core/fd.h"
#include "support/temp_dir.h"

namespace {

// Runs `fn` with standard error (fd 2) redirected into a file, and returns
// what was written there.
std::string capture_stderr(const std::function<void()> &fn) {
  temp_dir dir;
  const std::string path = dir.file("stderr");
  std::fflush(stderr);
  unique_fd saved(dup(STDERR_FILENO));
  {
    unique_fd file(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    if (!saved || !file || dup2(file.get(), STDERR_FILENO) < 0) std::abort();
  }
  fn();
  std::fflush(stderr);
  dup2(saved.get(), STDERR_FILENO);
  return read_file(path);
}

TEST(DebugSwitch, FollowsTheEnvironmentAtEachTracePoint) {
  struct {
    const char *value;  // nullptr: variable absent
    bool on;
  } const cases[] = {
      {nullptr, false}, {"", true}, {"1", true}, {"0", true}, {nullptr, false}, {"", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value ? std::string("QV_ZARN_DEBUG=\"") + c.value + "\"" : "unset");
    if (c.value)
      ASSERT_EQ(setenv("QV_ZARN_DEBUG", c.value, 1), 0);
    else
      ASSERT_EQ(unsetenv("QV_ZARN_DEBUG"), 0);
    EXPECT_EQ(debug_enabled(), c.on);
    const std::string out = capture_stderr([] { debug_trace("PEER ADDED slot=%d %s\n", 3, "box"); });
    EXPECT_EQ(out, c.on ? "[zarn-debug] PEER ADDED slot=3 box\n" : "");
  }
  unsetenv("QV_ZARN_DEBUG");
}

TEST(DebugSwitch, LongTraceLineIsWrittenWhole) {
  setenv("QV_ZARN_DEBUG", "", 1);
  const std::string name(4095, 'n');
  const std::string out = capture_stderr([&] { debug_trace("RECV START %s\n", name.c_str()); });
  unsetenv("QV_ZARN_DEBUG");
  EXPECT_EQ(out, "[zarn-debug] RECV START " + name + "\n");
}

}  // namespace
