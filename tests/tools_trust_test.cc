// SPDX-License-Identifier: MIT
// What the zarn program knows of other machines' keys: the known peers'
// file as a user may have edited it, its atomic and locked rewrites, and
// what a presented key is to us.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "known_peers.h"
#include "support/temp_dir.h"
#include "trust.h"

using namespace zarn_cli;

namespace {

// Checks how keys of other machines are stored and judged. Text is parsed into a known_peers list,
// changed there and written back as text, with the lines that could not be read kept;
// update_known_peers() does the same on disk as one step. judge_key() then compares a presented
// fingerprint with such a list, and refusal_lines() turns its judgement into advice for the user.
// The last test covers where the files live and changes the process environment, which it puts
// back at its end.
const std::string kFpA = "SHA256:" + std::string(43, 'A');
// 43 characters follow the prefix, the length of a 32-byte hash in base64 without padding. The
// '+', '/' and digits make sure that the whole alphabet is accepted.
const std::string kFpB = "SHA256:abcdefghijklmnopqrstuvwxyz0123456789+/ABCDE";
const std::string kFpC = "SHA256:" + std::string(42, 'c') + "/";

TEST(KnownPeers, ReadsWhatItCanAndNotesTheRest) {
  // Comments and blank lines are neither peers nor problems. The MD5 row has a value of the right
  // length, so only its prefix can be what refuses it. The three escape rows fail for different
  // reasons: digits that are not hex, an escape cut short by the end of the name, and one that
  // decodes to a zero byte.
  const struct {
    const char *label;
    std::string line;
    bool peer;     // read as a peer
    bool problem;  // noted
  } cases[] = {
      {"plain", "desk " + kFpA + " 2026-12-25T09:10:35Z", true, false},
      {"no time", "laptop " + kFpB, true, false},
      {"tabs and blanks", "\t nas \t" + kFpC + "   ", true, false},
      {"comment", "# desk " + kFpA, false, false},
      {"blank", "   ", false, false},
      {"name only", "lonely", false, true},
      {"bad fingerprint", "box SHA256:short", false, true},
      {"md5", "box MD5:" + std::string(43, 'a'), false, true},
      {"bad time", "box " + kFpA + " yesterday", false, true},
      {"extra field", "box " + kFpA + " 2026-12-25T09:10:35Z more", false, true},
      {"bad escape", "b%zzx " + kFpA, false, true},
      {"cut escape", "box% " + kFpA, false, true},
      {"zero byte", "b%00x " + kFpA, false, true},
      {"too long", std::string(256, 'n') + " " + kFpA, false, true},
  };
  for (const auto &c : cases) {
    known_peers list;
    // Lines end in CR LF here, yet text() is expected to give a bare newline: the CR belongs to
    // the line ending, even for a line that is otherwise kept as it was.
    list.parse(c.line + "\r\n", "f");
    EXPECT_EQ(list.peers().size(), c.peer ? 1u : 0u) << c.label;
    EXPECT_EQ(list.problems().size(), c.problem ? 1u : 0u) << c.label;
    if (c.problem && !list.problems().empty()) {
      // A note starts with the name given to parse() and the line number, counted from 1.
      EXPECT_EQ(list.problems()[0].rfind("f:1: ", 0), 0u) << c.label;
    }
    // Whatever was not read is written back as it was.
    if (!c.peer) {
      EXPECT_EQ(list.text(), c.line + "\n") << c.label;
    }
  }
}

TEST(KnownPeers, EditsKeepTheUsersLinesAndNamesRoundTrip) {
  const std::string odd = "my box #2 %\x01\xc3\xa9";  // blanks, '#', '%', a control byte, UTF-8
  known_peers list;
  // DESK repeats desk in another case. The first entry wins, and the second is noted as a problem
  // instead of replacing its key.
  list.parse("# mine\ndesk " + kFpA + " 2026-01-02T03:04:05Z\nbroken line here and more\nDESK " + kFpB + "\n",
             "f");
  ASSERT_EQ(list.peers().size(), 1u);
  ASSERT_EQ(list.problems().size(), 2u);  // the broken line and the second desk
  EXPECT_NE(list.problems()[1].find("f:4:"), std::string::npos);
  ASSERT_NE(list.by_name("Desk"), nullptr);  // names in any case, as discovery matches them
  EXPECT_EQ(list.by_name("Desk")->fingerprint, kFpA);
  EXPECT_EQ(list.by_fingerprint(kFpA)->name, "desk");
  // An empty fingerprint, which stands for a peer that showed no key, must not match an entry.
  EXPECT_EQ(list.by_fingerprint(""), nullptr);

  // The name has to be escaped to survive the file: a raw blank would end the field, and a raw '%'
  // would be read as an escape. It becomes my%20box%20%232%20%25%01, with the UTF-8 bytes left as
  // they are.
  list.put({odd, kFpC, "2026-12-25T09:10:35Z"});
  list.put({"desk", kFpB, "2026-12-25T09:10:35Z"});  // replaces in place
  EXPECT_FALSE(list.remove("nobody"));

  known_peers again;
  // Reading the written text back with a second list proves the round trip, rather than just the
  // state in memory. desk still comes first because put() replaced its key without moving it.
  again.parse(list.text(), "g");
  ASSERT_EQ(again.peers().size(), 2u);
  EXPECT_EQ(again.peers()[0].name, "desk");
  EXPECT_EQ(again.peers()[0].fingerprint, kFpB);
  EXPECT_EQ(again.peers()[1].name, odd);
  EXPECT_EQ(again.peers()[1].fingerprint, kFpC);
  const std::string text = again.text();
  EXPECT_EQ(text.find("# mine\ndesk "), 0u) << text;
  EXPECT_NE(text.find("\nbroken line here and more\n"), std::string::npos) << text;
  EXPECT_NE(text.find("my%20box%20%232%20%25%01\xc3\xa9 "), std::string::npos) << text;

  EXPECT_TRUE(again.remove("DESK"));
  EXPECT_EQ(again.by_name("desk"), nullptr);
  EXPECT_NE(again.by_fingerprint(kFpC), nullptr);
}

TEST(KnownPeers, FileWrittenWholeUnderLockAndReadDefensively) {
  temp_dir dir;
  const std::string path = dir.file(kKnownPeersFile);
  known_peers list;
  std::string error;
  ASSERT_TRUE(list.load(path, &error)) << "a missing file is an empty list: " << error;
  EXPECT_TRUE(list.peers().empty());

  // Eight processes' worth of writers at once, each adding its own names:
  // none is lost, and no temporary file stays.
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < 10; ++i) {
        // Each call has an error string of its own, as the threads would race on the outer one.
        std::string e;
        // The change works on the list that the update has just read under the lock. If reading
        // and writing were locked apart, two writers could start from the same content and the
        // later one would drop the other's name. Returning true asks for the list to be written.
        const bool ok = update_known_peers(path, [&](known_peers &l) {
          l.put({"host" + std::to_string(w) + "-" + std::to_string(i), kFpA, utc_time_text(0)});
          return true;
        }, &e);
        EXPECT_TRUE(ok) << e;
      }
    });
  for (std::thread &t : writers) t.join();
  ASSERT_TRUE(list.load(path, &error)) << error;
  // 8 writers with 10 distinct names each.
  EXPECT_EQ(list.peers().size(), 80u);
  EXPECT_EQ(list.peers()[0].first_seen, "1970-01-01T00:00:00Z");
  EXPECT_EQ(read_file(path).rfind("# zarn known peers", 0), 0u);
  // Counting every entry of the folder also shows that no separate lock file stays beside the
  // list.
  std::size_t files = 0;
  for (const auto &entry : std::filesystem::directory_iterator(dir.path())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1u) << "a temporary file was left behind";
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Only the owner may read or write the list.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A change that writes nothing leaves the file as it is.
  write_file(path, "desk " + kFpA + "\nnonsense\n");
  std::vector<std::string> problems;
  // Returning false means there is nothing to save, so the file stays the same byte for byte,
  // while the unreadable line is still reported through the last argument.
  ASSERT_TRUE(update_known_peers(path, [](known_peers &) { return false; }, &error, &problems)) << error;
  EXPECT_EQ(read_file(path), "desk " + kFpA + "\nnonsense\n");
  EXPECT_EQ(problems.size(), 1u);

  // What cannot be a known peers' file is refused, not half read.
  for (const std::string &bad : {std::string(kMaxKnownPeersBytes + 1, '#'), std::string()}) {
    // The empty entry selects the second case, a folder in the file's place. It has to come last,
    // since writing the oversized file would fail once path is a folder.
    if (bad.empty()) {
      std::filesystem::remove(path);
      std::filesystem::create_directory(path);
    } else {
      write_file(path, bad);
    }
    // Cleared so that the message checked below comes from this load and not from an earlier one.
    error.clear();
    EXPECT_FALSE(list.load(path, &error));
    EXPECT_NE(error.find(path), std::string::npos) << error;
  }
  // The parent folder does not exist, and an update reports that as a failure instead of creating
  // it.
  EXPECT_FALSE(update_known_peers(dir.file("missing/known_peers"), [](known_peers &) { return true; }, &error));
}

TEST(Trust, PresentedKeyJudgedByTheNamesOwnEntryFirst) {
  known_peers list;
  list.parse("desk " + kFpA + "\nlaptop " + kFpB + "\n", "f");
  // An entry for the name decides alone, even when the key belongs to another entry. Only a name
  // without an entry is looked up by key: nas with laptop's key is known through laptop, and with
  // an unlisted key it is fresh. Without a key, a listed name is lost and an unlisted one is none.
  // Changed and lost share the word "changed", so code that must tell them apart needs the state.
  const struct {
    const char *name;
    std::string fingerprint;
    key_state state;
    const char *word;
    const char *decided_by;  // "" when no entry decided
  } cases[] = {
      {"desk", kFpA, key_state::known, "known", "desk"},
      {"DESK", kFpA, key_state::known, "known", "desk"},
      {"desk", kFpC, key_state::changed, "changed", "desk"},
      {"desk", kFpB, key_state::changed, "changed", "desk"},  // a known machine passing for another
      {"desk", "", key_state::lost, "changed", "desk"},
      {"nas", kFpC, key_state::fresh, "new", ""},
      {"nas", kFpB, key_state::known, "known", "laptop"},  // a known key under a new name
      {"nas", "", key_state::none, "none", ""},
      {"", kFpA, key_state::known, "known", "desk"},
  };
  for (const auto &c : cases) {
    const key_judgement j = judge_key(list, c.name, c.fingerprint);
    EXPECT_EQ(j.state, c.state) << c.name << " " << c.fingerprint;
    EXPECT_STREQ(key_state_word(j.state), c.word) << c.name << " " << c.fingerprint;
    // The known entry is read only when has_known is set. It carries the name as stored, so DESK
    // is reported as desk.
    EXPECT_EQ(j.has_known ? j.known.name : "", c.decided_by) << c.name << " " << c.fingerprint;
  }
}

TEST(Trust, RefusalsSayWhatChangedAndHowToGoOn) {
  known_peers list;
  list.parse("desk " + kFpA + " 2026-01-02T03:04:05Z\n", "f");
  const auto joined = [](const std::vector<std::string> &lines) {
    std::string all;
    for (const std::string &l : lines) all += l + "\n";
    return all;
  };
  // The presented key differs from the stored one, so the text must show both, along with the date
  // the old key was first seen.
  const std::string changed =
      joined(refusal_lines(judge_key(list, "desk", kFpB), "desk", "desk (10.0.0.5)", kFpB, "1234-5678"));
  for (const char *part : {"desk (10.0.0.5) presents another key", kFpA.c_str(), kFpB.c_str(),
                                  "since 2026-01-02T03:04:05Z", "1234-5678", "'zarn forget desk'"})
    EXPECT_NE(changed.find(part), std::string::npos) << part << "\n" << changed;
  // The suggested command has to carry the new key; with the old one it would change nothing.
  EXPECT_NE(changed.find("'zarn trust desk " + kFpB + "'"), std::string::npos) << changed;
  // No key was presented, so there is none to trust: the ways on are to forget the entry or to
  // send with --plain.
  const std::string lost = joined(refusal_lines(judge_key(list, "desk", ""), "desk", "desk (10.0.0.5)", "", ""));
  for (const char *part : {"presents no key", kFpA.c_str(), "'zarn forget desk'", "--plain"})
    EXPECT_NE(lost.find(part), std::string::npos) << part << "\n" << lost;
  const std::string none = joined(refusal_lines(judge_key(list, "nas", ""), "nas", "nas (10.0.0.6)", "", ""));
  EXPECT_NE(none.find("does not accept secure transfers"), std::string::npos) << none;
  EXPECT_NE(none.find("--plain"), std::string::npos) << none;
  const std::string fresh =
      joined(refusal_lines(judge_key(list, "nas", kFpC), "nas", "nas (10.0.0.6)", kFpC, "1234-5678"));
  for (const char *part : {"not known yet", kFpC.c_str(), "1234-5678", "--trust-new"})
    EXPECT_NE(fresh.find(part), std::string::npos) << part << "\n" << fresh;
  // A known key gives no lines at all, so an empty result means there is nothing to refuse.
  EXPECT_TRUE(refusal_lines(judge_key(list, "desk", kFpA), "desk", "desk", kFpA, "").empty());
}

TEST(Trust, IdentityFolderFromOptionConfigHomeOrHome) {
  const char *saved_config = std::getenv("XDG_CONFIG_HOME");
  const char *saved_home = std::getenv("HOME");
  // Copied before the first setenv(), which may invalidate the pointers that getenv() returned.
  const std::string config = saved_config ? saved_config : "", home = saved_home ? saved_home : "";
  std::string error;
  setenv("XDG_CONFIG_HOME", "/cfg", 1);
  setenv("HOME", "/home/me", 1);
  // A folder given as an option wins over both variables and is used as it is, without "zarn"
  // added.
  EXPECT_EQ(identity_folder("/keys", &error), "/keys");
  EXPECT_EQ(identity_folder("", &error), "/cfg/zarn");
  setenv("XDG_CONFIG_HOME", "relative", 1);  // ignored, as the base directory rules say
  EXPECT_EQ(identity_folder("", &error), "/home/me/.config/zarn");
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(identity_folder("", &error), "/home/me/.config/zarn");
  EXPECT_EQ(known_peers_path("/cfg/zarn"), "/cfg/zarn/known_peers");
  // XDG_CONFIG_HOME was unset above, so it needs restoring only if it had a value; HOME still
  // holds the test's value and must be unset otherwise. The checks are EXPECT, not ASSERT, so a
  // failure still reaches this point and later tests get their environment back.
  if (saved_config) setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  if (saved_home)
    setenv("HOME", home.c_str(), 1);
  else
    unsetenv("HOME");
}

}  // namespace
