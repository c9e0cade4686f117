// SPDX-License-Identifier: MIT
// What `zarn recv` does so that no output, archive or offer holds it: an
// output nobody reads, archives that are slow to check or unpack, archives
// whose links or sizes are hostile, offers above its limits. The senders are
// written here and speak the stream byte by byte.
// Runs in a private network namespace: `zarn recv` starts discovery.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "proto/stream.h"
#include "recv_policy.h"
#include "support/cli_peers.h"
#include "support/temp_dir.h"
#include "support/tools_process.h"

using namespace std::chrono_literals;

namespace {

using cli_test::kWait;
using cli_test::kZarn;

using cli_test::raw_sender;

// The verdict on one whole offer sent on a connection of its own.
int sent_verdict(int port, const std::string &name, const std::string &data) {
  raw_sender s(port);
  s.offer(name, data);
  return s.verdict();
}

}  // namespace

// ---- output -----------------------------------------------------------------

// Standard output is a FIFO whose reader stopped reading (as `zarn recv -y |
// less` left unscrolled): offers are still decided and stored, the program
// says once that it drops lines, and SIGTERM still stops it at once.
TEST(RecvOutput, AStdoutNobodyReadsHoldsNoDecisionAndNoStop) {
  temp_dir work;
  const std::string fifo = work.file("out"), in = work.file("in");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  fcntl(reader, F_SETPIPE_SZ, 4096);  // the smallest pipe: it fills at once
  const int port = 21201;
  child_process z({"/bin/sh", "-c", "exec \"$0\" recv -y -p " + std::to_string(port) + " -d \"$1\" > \"$2\"", kZarn,
                   in, fifo});
  ASSERT_TRUE(z.wait_for_err("receiving on port", kWait)) << z.err();
  // Each offer writes three lines of some 250 bytes: 200 of them are far
  // more than the pipe and the program's own buffer hold.
  const std::string pad(200, 'n');
  for (int i = 0; i < 200; ++i) {
    const std::string name = pad + std::to_string(i);
    ASSERT_EQ(sent_verdict(port, name, "data " + std::to_string(i)), ACK) << i << "\n" << z.err();
  }
  struct stat st;
  EXPECT_EQ(lstat((in + "/" + pad + "199").c_str(), &st), 0);
  ASSERT_TRUE(z.wait_for_err("zarn: standard output is not being read: dropping lines until it is\n", kWait))
      << z.err();
  EXPECT_EQ(z.err().find("not being read"), z.err().rfind("not being read")) << z.err();
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(z.stop(SIGTERM, kWait), 0) << z.err();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
  close(reader);
}

// ---- archives ---------------------------------------------------------------

namespace {

// A tar archive written byte by byte, for archives that no well-behaved
// packer writes: ustar headers, pax records for long paths and link texts,
// and the old GNU sparse entries.
class tar_writer {
 public:
  // '0' file, '1' hard link, '2' symbolic link, '5' folder; `mode` 0644 for
  // files and 0755 for folders unless given.
  void entry(const std::string &path, char type, const std::string &data_or_link = "", int mode = -1) {
    std::string records;
    if (path.size() > 99) records += record("path", path);
    const bool link = type == '1' || type == '2';
    if (link && data_or_link.size() > 99) records += record("linkpath", data_or_link);
    if (!records.empty()) {
      out_ += header("PaxHeader", 'x', records.size(), "", false, -1);
      data(records);
    }
    out_ += header(path.substr(0, 99), type, type == '0' ? data_or_link.size() : 0,
                   link ? data_or_link.substr(0, 99) : "", false, mode);
    if (type == '0') data(data_or_link);
  }
  // A GNU sparse file of `apparent` bytes holding `stored` bytes of data at
  // its end: the archive stays small whatever the size it unpacks to.
  void sparse(const std::string &path, uint64_t apparent, const std::string &stored) {
    std::string h = header(path, 'S', stored.size(), "", true, -1);
    put(h, 386, octal(apparent - stored.size(), 12));  // offset of the one piece
    put(h, 398, octal(stored.size(), 12));             // its length
    put(h, 483, octal(apparent, 12));                  // the real size
    checksum(h);
    out_ += h;
    data(stored);
  }
  std::string finish() const { return out_ + std::string(1024, '\0'); }

 private:
  static std::string octal(uint64_t v, int width) {
    if (width == 12 && v >> 33 != 0) {  // too large for 11 octal digits: base 256
      std::string out(12, '\0');
      out[0] = static_cast<char>(0x80);
      for (int i = 11; i > 0; --i, v >>= 8) out[static_cast<std::size_t>(i)] = static_cast<char>(v & 0xff);
      return out;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*llo", width - 1, static_cast<unsigned long long>(v));
    return buf;
  }
  static void put(std::string &h, std::size_t at, const std::string &v) { h.replace(at, v.size(), v); }
  static void checksum(std::string &h) {
    put(h, 148, std::string(8, ' '));
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    put(h, 148, octal(sum, 7));
  }
  static std::string header(const std::string &name, char type, uint64_t size, const std::string &link, bool gnu,
                            int mode) {
    std::string h(512, '\0');
    put(h, 0, name);
    put(h, 100, octal(static_cast<uint64_t>(mode >= 0 ? mode : type == '5' ? 0755 : 0644), 8));
    put(h, 108, octal(0, 8));
    put(h, 116, octal(0, 8));
    put(h, 124, octal(size, 12));
    put(h, 136, octal(1700000000, 12));
    h[156] = type;
    put(h, 157, link);
    put(h, 257, gnu ? std::string("ustar  \0", 8) : std::string("ustar\0" "00", 8));
    checksum(h);
    return h;
  }
  static std::string record(const std::string &key, const std::string &value) {
    const std::string body = " " + key + "=" + value + "\n";
    std::size_t n = body.size() + 1;
    while (std::to_string(n).size() + body.size() != n) ++n;
    return std::to_string(n) + body;
  }
  void data(const std::string &d) {
    out_ += d;
    out_ += std::string((512 - d.size() % 512) % 512, '\0');
  }
  std::string out_;
};

// `zarn recv -y --extract` into a folder of its own below a work folder.
struct extracting_receiver {
  extracting_receiver(int port, const std::vector<std::string> &flags = {}) : port(port), in(work.file("in")) {
    mkdir(in.c_str(), 0755);
    std::vector<std::string> argv = {kZarn, "recv", "-y", "--extract", "-p", std::to_string(port), "-d", in};
    argv.insert(argv.end(), flags.begin(), flags.end());
    z = std::make_unique<child_process>(argv);
  }
  std::string listing() { return run_command({"/bin/ls", "-A", in}, kWait).out; }
  temp_dir work;
  int port;
  std::string in;
  std::unique_ptr<child_process> z;
};

}  // namespace

// An archive of many links and deep entries takes long to unpack: meanwhile
// another offer is decided and stored, and a stop is taken at once (the
// archive stays, nothing of the half-made folder does).
TEST(RecvExtract, ASlowArchiveHoldsNeitherOffersNorTheStop) {
  SKIP_WITHOUT_FOLDERS();
  tar_writer tar;
  for (int i = 0; i < 20000; ++i) tar.entry("l" + std::to_string(i), '2', "t");
  std::string deep;
  for (int i = 0; i < 1000; ++i) deep += "d/";
  for (int i = 0; i < 2000; ++i) tar.entry(deep + "f" + std::to_string(i), '0', "x");
  const std::string archive = tar.finish();

  extracting_receiver r(21210);
  ASSERT_TRUE(r.z->wait_for_err("receiving on port", kWait)) << r.z->err();
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(sent_verdict(r.port, "slow.tar", archive), ACK);
  ASSERT_TRUE(r.z->wait_for_out("received #1: ", kWait)) << r.z->out();
  const auto t1 = std::chrono::steady_clock::now();
  ASSERT_EQ(sent_verdict(r.port, "other", "meanwhile"), ACK);
  ASSERT_TRUE(r.z->wait_for_out("received #2: " + r.in + "/other\n", kWait)) << r.z->out();
  const auto t2 = std::chrono::steady_clock::now();
  EXPECT_EQ(r.z->out().find("extracted #1"), std::string::npos) << "unpacked before the test could stop it";
  // The stop is taken at once; the unpacking then ends at its next entry and
  // removes what it made.
  kill(r.z->pid(), SIGTERM);
  ASSERT_TRUE(r.z->wait_for_err("zarn: stopping", kWait)) << r.z->err();
  const auto t3 = std::chrono::steady_clock::now();
  EXPECT_EQ(r.z->wait_exit(kWait), 0) << r.z->err();
  const auto t4 = std::chrono::steady_clock::now();
  std::fprintf(stderr, "received after %.3f s, the other offer %.3f s later; stop taken in %.3f s, ended %.3f s later\n",
               std::chrono::duration<double>(t1 - t0).count(), std::chrono::duration<double>(t2 - t1).count(),
               std::chrono::duration<double>(t3 - t2).count(), std::chrono::duration<double>(t4 - t3).count());
  EXPECT_LT(t3 - t2, 1s);
  EXPECT_NE(r.z->err().find("error: not extracting #1: interrupted; the archive stays as " + r.in + "/slow.tar\n"),
            std::string::npos)
      << r.z->err();
  EXPECT_EQ(r.listing(), "other\nslow.tar\n");
}

// A hard link is judged by what it links to: one to a symbolic link of the
// archive is that link again, at the hard link's own place. Each archive is
// refused whole, with nothing unpacked; one that links a file is unpacked.
TEST(RecvExtract, HardLinksToSymbolicLinksAreJudgedAsTheLinkInTheirPlace) {
  SKIP_WITHOUT_FOLDERS();
  const std::string d6 = "d0/d1/d2/d3/d4/d5";
  const struct {
    const char *name;
    std::vector<std::vector<std::string>> entries;  // path, type, data or link
    const char *why;  // "" for an archive that unpacks
  } cases[] = {
      // At depth 6 the link stays inside; the same text at depth 0 leads to /.
      {"up6",
       {{"d0/d1/d2/d3/d4/d5", "5", ""}, {d6 + "/s", "2", "../../../../../.."}, {"up6", "1", d6 + "/s"}},
       "hard link 'up6' to symbolic link 'd0/d1/d2/d3/d4/d5/s' leads out of the folder"},
      // A hard link to that hard link carries the same text higher still.
      {"chain",
       {{"d0", "5", ""}, {"d0/s", "2", ".."}, {"d1/h1", "1", "d0/s"}, {"h2", "1", "d1/h1"}},
       "hard link 'h2' to symbolic link 'd1/h1' leads out of the folder"},
      // Once judged a link, nothing may lie under it.
      {"under", {{"d0/s", "2", "."}, {"h", "1", "d0/s"}, {"h/x", "0", "evil"}}, "'h/x' lies under a symbolic link"},
      {"through", {{"l", "2", "."}, {"f", "0", "x"}, {"h", "1", "l/f"}}, "hard link 'h' leads through a symbolic link"},
      // A link given again replaces the first: a hard link to it is judged
      // by the text it has last.
      {"again",
       {{"a/d", "2", ".."}, {"c/d", "2", "x"}, {"c/d", "1", "a/d"}, {"b", "1", "c/d"}},
       "hard link 'b' to symbolic link 'c/d' leads out of the folder"},
      {"file", {{"f", "0", "same"}, {"d/h", "1", "f"}}, ""},
  };
  extracting_receiver r(21220);
  ASSERT_TRUE(r.z->wait_for_err("receiving on port", kWait)) << r.z->err();
  int id = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    tar_writer tar;
    for (const auto &e : c.entries) tar.entry(e[0], e[1][0], e[2]);
    ASSERT_EQ(sent_verdict(r.port, std::string(c.name) + ".tar", tar.finish()), ACK);
    const std::string number = "#" + std::to_string(++id);
    if (*c.why) {
      ASSERT_TRUE(r.z->wait_for_err("error: not extracting " + number + ": unsafe archive: " + c.why +
                                        "; the archive stays as " + r.in + "/" + c.name + ".tar\n",
                                    kWait))
          << r.z->err();
    } else {
      ASSERT_TRUE(r.z->wait_for_out("extracted " + number + ": " + r.in + "/" + c.name + " (2 entries)\n", kWait))
          << r.z->out() << r.z->err();
      struct stat a, b;
      ASSERT_EQ(lstat((r.in + "/file/f").c_str(), &a), 0);
      ASSERT_EQ(lstat((r.in + "/file/d/h").c_str(), &b), 0);
      EXPECT_EQ(a.st_ino, b.st_ino);
    }
  }
  EXPECT_EQ(r.z->stop(SIGTERM, kWait), 0) << r.z->err();
  EXPECT_EQ(r.listing(), "again.tar\nchain.tar\nfile\nthrough.tar\nunder.tar\nup6.tar\n");
}

// ---- space --------------------------------------------------------------------

// `zarn recv` storing into a 64 MiB tmpfs of a mount namespace of this
// process's own (the program inherits it): free space that nothing else on
// the machine changes.
class SmallDisk : public testing::Test {
 protected:
  static constexpr uint64_t kMiB = 1 << 20;
  static constexpr uint64_t kRoom = 64 * kMiB;
  void SetUp() override {
    static bool private_mounts =
        unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    if (!private_mounts) GTEST_SKIP() << "no private mount namespace here";
    in_ = work_.file("in");
    ASSERT_EQ(mkdir(in_.c_str(), 0755), 0);
    ASSERT_EQ(mount("tmpfs", in_.c_str(), "tmpfs", 0, ("size=" + std::to_string(kRoom)).c_str()), 0);
    mounted_ = true;
  }
  void TearDown() override {
    if (z_) {
      EXPECT_EQ(z_->stop(SIGTERM, kWait), 0) << z_->err();
    }
    if (mounted_) umount2(in_.c_str(), MNT_DETACH);
  }
  void start(int port, const std::vector<std::string> &flags) {
    port_ = port;
    std::vector<std::string> argv = {kZarn, "recv", "-y", "-p", std::to_string(port), "-d", in_};
    argv.insert(argv.end(), flags.begin(), flags.end());
    z_ = std::make_unique<child_process>(argv);
    ASSERT_TRUE(z_->wait_for_err("receiving on port", kWait)) << z_->err();
  }
  std::string listing() { return run_command({"/bin/ls", "-A", in_}, kWait).out; }
  // The default margin here: 5 % of the file system, less than 1 GiB.
  uint64_t default_keep() {
    struct statvfs v {};
    statvfs(in_.c_str(), &v);
    return static_cast<uint64_t>(v.f_blocks) * v.f_frsize * 5 / 100;
  }

  temp_dir work_;
  std::string in_;
  bool mounted_ = false;
  int port_ = 0;
  std::unique_ptr<child_process> z_;
};

// Above --max-size, or above what leaves the margin free once the transfers
// already accepted are in, an offer is refused when it is first seen.
TEST_F(SmallDisk, OffersAboveTheLimitOrTheMarginAreRefusedUpFront) {
  start(21230, {"--max-size", "50M"});
  const std::string keep = std::to_string(default_keep());
  EXPECT_EQ(sent_verdict(port_, "big", std::string(51 * kMiB, 'b')), NAK);
  ASSERT_TRUE(z_->wait_for_out("rejected #1: larger than the receiver's limit of 52.4 MB (52428800 bytes)\n", kWait))
      << z_->out();

  // 40 MiB offered and 1 KiB of it sent: accepted, and it holds its place.
  auto held = std::make_unique<raw_sender>(port_);
  ASSERT_TRUE(held->connected());
  ASSERT_TRUE(held->header("held", 40 * kMiB) && held->bytes(std::string(1024, 'h')));
  ASSERT_TRUE(z_->wait_for_out("accepted #2\n", kWait)) << z_->out();

  // 30 MiB fits the free space alone, not after the 40 MiB still to come.
  EXPECT_EQ(sent_verdict(port_, "second", std::string(30 * kMiB, 's')), NAK);
  ASSERT_TRUE(z_->wait_for_out("rejected #3: would leave less than ", kWait)) << z_->out();
  EXPECT_NE(z_->out().find("rejected #3: would leave less than 3.4 MB (" + keep + " bytes) free\n"), std::string::npos)
      << z_->out();
  EXPECT_EQ(sent_verdict(port_, "small", std::string(kMiB, 's')), ACK);
  ASSERT_TRUE(z_->wait_for_out("received #4: " + in_ + "/small\n", kWait)) << z_->out();
  held.reset();
  ASSERT_TRUE(z_->wait_for_out("failed #2: 'held'", kWait)) << z_->out();
  EXPECT_EQ(listing(), "small\n");
}

// Before unpacking, the entries' sizes are summed: a sparse file of 1 TiB in
// a small archive, and one that fits the disk but not the margin, are refused
// with nothing unpacked.
TEST_F(SmallDisk, AnArchiveThatWouldNotFitWithTheMarginIsNotUnpacked) {
  SKIP_WITHOUT_FOLDERS();
  start(21231, {"--extract"});
  const std::string keep = std::to_string(default_keep());
  const struct {
    const char *name;
    uint64_t apparent;
  } cases[] = {{"bomb", uint64_t{1} << 40}, {"near", kRoom - 2 * kMiB}};
  int id = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    tar_writer tar;
    tar.entry("small", '0', "fine");
    tar.sparse("sparse.img", c.apparent, "end");
    const std::string archive = tar.finish();
    ASSERT_LT(archive.size(), 10000u);
    ASSERT_EQ(sent_verdict(port_, std::string(c.name) + ".tar", archive), ACK);
    const std::string number = "#" + std::to_string(++id);
    ASSERT_TRUE(z_->wait_for_err("error: not extracting " + number + ": archive unpacks to " +
                                     std::to_string(c.apparent + 4) + " bytes, ",
                                 kWait))
        << z_->err();
    ASSERT_TRUE(z_->wait_for_err(" free (" + keep + " bytes to be kept free); the archive stays as " + in_ + "/" +
                                     c.name + ".tar\n",
                                 kWait))
        << z_->err();
  }
  EXPECT_EQ(listing(), "bomb.tar\nnear.tar\n");
}

// An unpacking that fails midway, after folders were made (one of them of a
// mode that keeps its owner out), leaves nothing behind: neither on disk
// (only the archive stays) nor in memory (the sanitizer builds check the
// exit status for leaks).
TEST(RecvExtract, AnUnpackingThatFailsMidwayLeavesNothing) {
  SKIP_WITHOUT_FOLDERS();
  tar_writer tar;
  tar.entry("a", '5');
  tar.entry("a/b", '5');
  tar.entry("a/b/f", '0', "data");
  tar.entry("shut", '5', "", 0);  // its mode is set once the unpacker closes
  tar.entry("shut/f", '0', "data");
  tar.entry("h", '1', "missing");  // the check passes; unpacking it fails
  const std::string archive = tar.finish();
  extracting_receiver r(21240);
  ASSERT_TRUE(r.z->wait_for_err("receiving on port", kWait)) << r.z->err();
  ASSERT_EQ(sent_verdict(r.port, "mid.tar", archive), ACK);
  ASSERT_TRUE(r.z->wait_for_err("error: not extracting #1: cannot unpack: ", kWait)) << r.z->err();
  ASSERT_TRUE(r.z->wait_for_err("; the archive stays as " + r.in + "/mid.tar\n", kWait)) << r.z->err();
  EXPECT_EQ(r.z->stop(SIGTERM, kWait), 0) << r.z->err();
  EXPECT_EQ(r.listing(), "mid.tar\n");
}

// ---- limits as given --------------------------------------------------------

TEST(RecvLimits, SizesAndSharesAreReadAsWritten) {
  const struct {
    const char *text;
    bool ok;
    uint64_t bytes;
  } sizes[] = {
      {"0", true, 0},           {"1234", true, 1234},        {"64K", true, 65536},
      {"64KiB", true, 65536},   {"64kb", true, 64000},       {"10M", true, 10485760},
      {"1.5G", true, 1610612736}, {"2 TB", true, 2000000000000}, {"1T", true, uint64_t{1} << 40},
      {"", false, 0},           {"G", false, 0},             {"1.G", false, 0},
      {"-1", false, 0},         {"1.5", false, 0},           {"10Q", false, 0},
      {"20000000000T", false, 0}, {"99999999999999999999", false, 0}, {"1Kb", true, 1000},
  };
  for (const auto &c : sizes) {
    uint64_t v = 7;
    EXPECT_EQ(zarn_cli::parse_size(c.text, &v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.bytes) << c.text;
    }
  }
  const zarn_cli::disk_space small{true, 10u << 20, 100u << 20}, large{true, 1ull << 40, 1ull << 42};
  zarn_cli::space_policy by_default;
  EXPECT_EQ(by_default.keep_free(small), (100u << 20) / 20);  // 5 % of 100 MiB
  EXPECT_EQ(by_default.keep_free(large), 1u << 30);           // 1 GiB
  zarn_cli::space_policy share;
  ASSERT_TRUE(share.set_keep_free("10%"));
  EXPECT_EQ(share.keep_free(small), 10u << 20);
  for (const char *bad : {"101%", "%", "5.5%", "x%", "lots"}) EXPECT_FALSE(share.set_keep_free(bad)) << bad;
  ASSERT_TRUE(share.set_keep_free("2G"));
  EXPECT_EQ(share.keep_free(small), 2u << 30);
}

TEST(RecvLimits, ALimitThatIsNoSizeIsAUsageError) {
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"--max-size", "big"}, {"--max-size"}, {"--keep-free", "5 percent"}, {"--keep-free=200%"}}) {
    std::vector<std::string> argv = {kZarn, "recv", "--yes"};
    argv.insert(argv.end(), args.begin(), args.end());
    const run_result r = run_command(argv, kWait);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_NE(r.err.find("usage: zarn recv"), std::string::npos) << r.err;
  }
}
