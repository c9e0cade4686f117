// How the zarn program ties an ended transfer to its offer, and reads the
// answers to its prompt.
#include <gtest/gtest.h>

#include <string>

#include "offers.h"

using zarn_cli::answer;
using zarn_cli::kNameFieldMax;
using zarn_cli::name_matches;
using zarn_cli::parse_answer;

namespace {

TEST(NameMatches, StoredNamesOfAnOffer) {
  const std::string cut(kNameFieldMax, 'n');  // a longer name, cut by the library
  const struct {
    std::string offered, stored;
    bool allow_number, matches;
  } cases[] = {
      {"photo.jpg", "photo.jpg", false, true},
      {"photo.jpg", "photo.jpg.1", true, true},
      {"photo.jpg", "photo.jpg.999", true, true},
      {"photo.jpg", "photo.jpg.1", false, false},  // a failure text names no number
      {"photo.jpg", "photo.jpg.", true, false},
      {"photo.jpg", "photo.jpg.1a", true, false},
      {"photo.jpg", "photo.jpg2", true, false},
      {"photo", "photo.jpg", true, false},
      {"photo.jpg", "photo", true, false},
      {"a", "b", true, false},
      {cut, cut + "-and-the-rest.bin", false, true},
      {cut, cut + "-and-the-rest.bin.3", true, true},
      {cut.substr(1), cut + "x", true, false},  // shorter than the cut: complete
  };
  for (const auto &c : cases)
    EXPECT_EQ(name_matches(c.offered, c.stored, c.allow_number), c.matches) << c.offered << " / " << c.stored;
}

TEST(ParseAnswer, YesNoAndUnclear) {
  const struct {
    const char *line;
    answer a;
  } cases[] = {{"y", answer::yes},   {"yes", answer::yes},  {"YES", answer::yes},  {" Y \r", answer::yes},
               {"n", answer::no},    {"No", answer::no},    {"", answer::no},      {"  \t", answer::no},
               {"yess", answer::unclear}, {"ja", answer::unclear}, {"y n", answer::unclear}};
  for (const auto &c : cases) EXPECT_EQ(parse_answer(c.line), c.a) << '"' << c.line << '"';
}

}  // namespace
