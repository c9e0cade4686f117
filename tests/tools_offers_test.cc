// SPDX-License-Identifier: MIT
// How the zarn program reads the answers to its prompt and names what it
// stores.
#include <gtest/gtest.h>

#include <string>

#include "offers.h"

using zarn_cli::answer;
using zarn_cli::archive_folder;
using zarn_cli::is_hidden;
using zarn_cli::is_hidden_path;
using zarn_cli::parse_answer;

namespace {

TEST(ParseAnswer, YesNoAllListAndUnclear) {
  // Case and surrounding blanks don't count, a trailing carriage return included: " Y \r" is yes.
  // A blank line is no, so Enter alone never accepts. Only whole words match: "yess" and "y n" are
  // unclear, neither yes nor no.
  const struct {
    const char *line;
    answer a;
  } cases[] = {{"y", answer::yes},     {"yes", answer::yes},      {"YES", answer::yes},   {" Y \r", answer::yes},
               {"n", answer::no},      {"No", answer::no},        {"", answer::no},       {"  \t", answer::no},
               {"a", answer::all},     {"All", answer::all},      {"l", answer::list},    {" list", answer::list},
               {"yess", answer::unclear}, {"ja", answer::unclear}, {"y n", answer::unclear}};
  for (const auto &c : cases) EXPECT_EQ(parse_answer(c.line), c.a) << '"' << c.line << '"';
}

TEST(OfferNames, HiddenAndArchiveNames) {
  EXPECT_TRUE(is_hidden(".bash_profile"));
  EXPECT_TRUE(is_hidden(".."));
  // Only a leading dot hides a name; the empty name has none and must be handled too.
  EXPECT_FALSE(is_hidden("profile."));
  EXPECT_FALSE(is_hidden(""));
  // A batch's path is hidden when any of its components is.
  for (const char *hidden : {".ssh/authorized_keys", "photos/.git/config", "a/b/.profile", ".x"})
    EXPECT_TRUE(is_hidden_path(hidden)) << hidden;
  // Dots inside or at the end of a component, as in "b.c", hide nothing.
  for (const char *shown : {"photos/a.jpg", "a/b.c/d", "notes.", "a/b/c"}) EXPECT_FALSE(is_hidden_path(shown)) << shown;
  // An empty folder means no usable name. Cutting ".tar" from "..tar" or "...tar" would leave "."
  // or "..", the current or parent folder; "x.tar.gz" doesn't end in ".tar".
  const struct {
    const char *name, *folder;
  } cases[] = {{"photos.tar", "photos"}, {"A.TAR", "A"},    {".tar", ""},        {"x.tar.gz", ""},
               {"tar", ""},              {"..tar", ""},     {"...tar", ""},    {"a.b.tar", "a.b"}};
  for (const auto &c : cases) {
    EXPECT_EQ(archive_folder(c.name), c.folder) << c.name;
  }
}

}  // namespace
