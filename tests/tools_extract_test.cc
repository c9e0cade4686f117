// SPDX-License-Identifier: MIT
// zarn recv --extract with archives written byte by byte here: hostile ones
// refused with nothing written outside the folder, one that cannot be
// unpacked reported safely, a stop while unpacking keeps the archive only.
// Runs in a private network namespace: `zarn recv` starts discovery.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/cli_peers.h"
#include "support/temp_dir.h"
#include "support/tools_process.h"

using namespace std::chrono_literals;

namespace {

using namespace cli_test;

// A tar archive written byte by byte (ustar headers), for archives that no
// well-behaved packer writes.
struct tar_entry {
  std::string name;
  // '0' file, '1' hard link, '2' symbolic link, '3' character device, '5'
  // folder, 'x' pax header of the entry that follows (records as data).
  char type;
  std::string data_or_link;
};

// The header block of an entry whose data is `size` bytes long.
std::string ustar_header(const tar_entry &e, uint64_t size) {
  std::string h(512, '\0');
  const auto put = [&](std::size_t at, const std::string &v) { h.replace(at, v.size(), v); };
  const auto octal = [](uint64_t v, int width) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%0*llo", width - 1, static_cast<unsigned long long>(v));
    return std::string(buf);
  };
  put(0, e.name);
  put(100, octal(0644, 8));
  put(108, octal(0, 8));
  put(116, octal(0, 8));
  put(124, octal(size, 12));
  put(136, octal(1700000000, 12));
  put(148, std::string(8, ' '));
  h[156] = e.type;
  if (e.type == '1' || e.type == '2') put(157, e.data_or_link);
  put(257, std::string("ustar\0" "00", 8));
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  put(148, octal(sum, 7));
  return h;
}

std::string ustar(const std::vector<tar_entry> &entries) {
  std::string out;
  for (const tar_entry &e : entries) {
    const bool has_data = e.type == '0' || e.type == 'x';
    out += ustar_header(e, has_data ? e.data_or_link.size() : 0);
    if (has_data) {
      out += e.data_or_link;
      out += std::string((512 - e.data_or_link.size() % 512) % 512, '\0');
    }
  }
  return out + std::string(1024, '\0');
}

// A pax record naming the entry that follows `path`.
std::string pax_path(const std::string &path) {
  const std::string body = " path=" + path + "\n";
  std::size_t n = body.size() + 1;
  while (std::to_string(n).size() + body.size() != n) ++n;
  return std::to_string(n) + body;
}

TEST(RecvExtract, HostileArchivesAreRefusedWithNothingWrittenOutside) {
  SKIP_WITHOUT_FOLDERS();
  const std::string abs_target = "/tmp/zarn-cli-test-abs-" + std::to_string(getpid());
  std::string deep = std::string(200, 'd');
  while (deep.size() < 4096) deep += "/" + std::string(200, 'd');
  const struct {
    const char *label;
    std::vector<tar_entry> entries;
    const char *why;
  } cases[] = {
      {"dotdot", {{"ok.txt", '0', "fine"}, {"../../x", '0', "evil"}}, "leaves the folder"},
      {"absolute", {{abs_target, '0', "evil"}}, "is an absolute path"},
      {"link_out", {{"l", '2', "../.."}, {"l/x", '0', "evil"}}, "symbolic link 'l' leads out of the folder"},
      {"link_absolute", {{"l", '2', "/tmp"}}, "symbolic link 'l' leads out of the folder"},
      {"device", {{"dev", '3', ""}}, "is a device file"},
      {"pax_path_out", {{"PaxHeader", 'x', pax_path("../pax")}, {"harmless", '0', "evil"}}, "leaves the folder"},
      // Longer than a path may be once it is below the receiving folder.
      {"too_deep", {{"PaxHeader", 'x', pax_path(deep + "/f")}, {"deep", '0', "far down"}}, "is too long a path"},
  };
  int port = 21030;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    temp_dir outside;
    const std::string in = outside.file("in");
    ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
    child_process z({kZarn, "recv", "-y", "--extract", "-p", std::to_string(port), "-d", in});
    ASSERT_TRUE(z.wait_for_err("receiving on port", kWait)) << z.err();
    raw_sender s(port++);
    ASSERT_TRUE(s.offer("evil.tar", ustar(c.entries)));
    EXPECT_EQ(s.verdict(), ACK);
    ASSERT_TRUE(z.wait_for_err("error: not extracting #1: unsafe archive: ", kWait)) << z.err();
    ASSERT_TRUE(z.wait_for_err("; the archive stays as " + in + "/evil.tar\n", kWait)) << z.err();
    EXPECT_NE(z.err().find(c.why), std::string::npos) << z.err();
    EXPECT_EQ(z.stop(SIGTERM, kWait), 0);
    struct stat st;
    for (const std::string &p : {outside.file("x"), in + "/x", abs_target, in + "/evil"})
      EXPECT_NE(lstat(p.c_str(), &st), 0) << p;
    // Only the archive itself is in the folder.
    EXPECT_EQ(run_command({"/bin/ls", "-A", in}, kWait).out, "evil.tar\n");
  }
}

// An archive that passes the checks and still cannot be unpacked: the
// unpacker's own complaint quotes a name from the network, which reaches the
// terminal escaped. Nothing is left of the attempt.
TEST(RecvExtract, AnArchiveThatCannotBeUnpackedIsReportedSafely) {
  SKIP_WITHOUT_FOLDERS();
  temp_dir in;
  const int port = 21036;
  child_process z({kZarn, "recv", "-y", "--extract", "-p", std::to_string(port), "-d", in.path()});
  ASSERT_TRUE(z.wait_for_err("receiving on port", kWait)) << z.err();
  raw_sender s(port);
  ASSERT_TRUE(s.offer("odd.tar", ustar({{"h", '1', "\x1b[2J\x1b]0;owned\x07gone"}})));
  EXPECT_EQ(s.verdict(), ACK);
  ASSERT_TRUE(z.wait_for_err("; the archive stays as " + in.file("odd.tar") + "\n", kWait)) << z.err();
  EXPECT_EQ(z.stop(SIGTERM, kWait), 0);
  EXPECT_NE(z.err().find("error: not extracting #1: cannot unpack: "), std::string::npos) << z.err();
  EXPECT_NE(z.err().find("\\x1b[2J\\x1b]0;owned\\x07gone"), std::string::npos) << z.err();
  for (unsigned char c : z.err()) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c != 0x7f)) << int(c);
  EXPECT_EQ(run_command({"/bin/ls", "-A", in.path()}, kWait).out, "odd.tar\n");
}

// A stop while a large archive is unpacked ends the unpacking at once; the
// archive stays, and nothing of the half-made folder does.
TEST(RecvExtract, StopWhileUnpackingKeepsTheArchiveOnly) {
  SKIP_WITHOUT_FOLDERS();
  temp_dir work;
  const std::string in = work.file("in"), archive = work.file("big.tar");
  ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
  // One entry of 256 MiB of zeros: the data is a hole in the file sent.
  constexpr uint64_t kSize = uint64_t{256} << 20;
  write_file(archive, ustar_header({"big.bin", '0', ""}, kSize));
  ASSERT_EQ(truncate(archive.c_str(), static_cast<off_t>(512 + kSize + 1024)), 0);

  const int port = 21037;
  child_process z({kZarn, "recv", "-y", "--extract", "-p", std::to_string(port), "-d", in});
  ASSERT_TRUE(z.wait_for_err("receiving on port", kWait)) << z.err();
  child_process send({kZarn, "send", "-q", "--trust-new", "127.0.0.1:" + std::to_string(port), archive});
  const auto unpacking = [&] {
    for (const auto &e : std::filesystem::directory_iterator(in))
      if (e.path().filename().string().rfind(".zarn-extract-", 0) == 0) return true;
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + 2 * kWait;
  while (!unpacking() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(unpacking()) << z.out() << z.err();
  EXPECT_EQ(z.stop(SIGTERM, kWait), 0) << z.err();
  EXPECT_EQ(send.wait_exit(kWait), 0) << send.err();
  EXPECT_NE(z.err().find("error: not extracting #1: interrupted; the archive stays as " + in + "/big.tar\n"),
            std::string::npos)
      << z.err();
  EXPECT_EQ(z.out().find("extracted #1"), std::string::npos) << z.out();
  EXPECT_EQ(run_command({"/bin/ls", "-A", in}, kWait).out, "big.tar\n");
}

}  // namespace
