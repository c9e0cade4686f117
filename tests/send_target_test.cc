// SPDX-License-Identifier: MIT
// Splitting a send target into its host part and port.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "proto/stream.h"
#include "send/send_state.h"
#include "send/target.h"

namespace {

struct target_case {
  const char *target;
  const char *host;
  int port;
};

// Targets that send_start lets through (the test below has the others).
const target_case kCases[] = {
    {"host", "host", DEFAULT_PORT},
    {"host:900", "host", 900},
    {"a:b:700", "a:b", 700},           // only the last ':' splits
    {"host:", "host:", DEFAULT_PORT},  // nothing after ':': it stays
    {":900", "", 900},
    {"10.0.0.5:19000", "10.0.0.5", 19000},
    {"host:1", "host", 1},
    {"host:65535", "host", 65535},
    {"host:00080", "host", 80},        // leading zeros
    {":", ":", DEFAULT_PORT},
    {"", "", DEFAULT_PORT},
};

TEST(SendTarget, SplitsAtTheLastColon) {
  for (const target_case &c : kCases) {
    ASSERT_TRUE(zarn::target_port_valid(c.target)) << "target '" << c.target << "'";
    char text[zarn::kSendHostSize];
    std::snprintf(text, sizeof text, "%s", c.target);
    const int port = zarn::split_target(text);
    EXPECT_STREQ(text, c.host) << "target '" << c.target << "'";
    EXPECT_EQ(port, c.port) << "target '" << c.target << "'";
  }
}

TEST(SendTarget, LongestTargetKeepsItsPort) {
  // 505 characters of host, then ":65535": 511 characters, the most a target holds.
  std::string target(505, 'h');
  target += ":65535";
  char text[zarn::kSendHostSize];
  std::snprintf(text, sizeof text, "%s", target.c_str());
  ASSERT_EQ(std::string(text).size(), 511u);
  EXPECT_EQ(zarn::split_target(text), 65535);
  EXPECT_EQ(std::string(text), std::string(505, 'h'));
}

// What zarn_send_start lets through to split_target.
TEST(SendTarget, PortPartMustBeAWholeNumberFrom1To65535) {
  const struct {
    const char *target;
    bool valid;
  } cases[] = {
      {"host", true},          {"host:", true},        {":", true},           {"", true},
      {"host:1", true},        {"host:65535", true},   {"host:00080", true},  {"a:b:700", true},
      {"host:0", false},       {"host:65536", false},  {"host:70000", false}, {"host:abc", false},
      {"host:12x", false},     {"host:-5", false},     {"host: 77", false},   {"host:+80", false},
      {"host:4294967297", false}, {"host:99999999999999999999", false}, {"a:700:x", false},
  };
  for (const auto &c : cases) EXPECT_EQ(zarn::target_port_valid(c.target), c.valid) << "target '" << c.target << "'";
}

}  // namespace
