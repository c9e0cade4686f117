// SPDX-License-Identifier: MIT
// Folders sent with zarn send --tar and unpacked by zarn recv --extract: what
// arrives is the tree sent, links out of it are named, a closed output or a
// stop ends nothing badly, and a zarn without libarchive says why it
// refuses folders.
// Runs in a private network namespace: `zarn recv` starts discovery.
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/cli_peers.h"
#include "support/temp_dir.h"
#include "support/tools_process.h"

using namespace std::chrono_literals;

namespace {

using namespace cli_test;

// An environment variable set for the life of the guard.
class scoped_env {
 public:
  scoped_env(const char *name, const std::string &value) : name_(name) { setenv(name, value.c_str(), 1); }
  ~scoped_env() { unsetenv(name_); }
  void set(const std::string &value) { setenv(name_, value.c_str(), 1); }

 private:
  const char *name_;
};

// Every entry below `root`: "d" for a folder, "l:TARGET" for a symbolic
// link, "f:CONTENT" for a file.
std::map<std::string, std::string> tree_of(const std::string &root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> tree;
  for (const fs::directory_entry &e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    if (e.is_symlink())
      tree[rel] = "l:" + fs::read_symlink(e.path()).string();
    else if (e.is_directory())
      tree[rel] = "d";
    else
      tree[rel] = "f:" + read_file(e.path().string());
  }
  return tree;
}

TEST(SendFolder, NestedFilesEmptyFolderLinkAndNewlineNameArriveIntact) {
  SKIP_WITHOUT_FOLDERS();
  temp_dir work;
  const std::string src = work.file("photos"), in = work.file("in"), tmp = work.file("tmp");
  for (const std::string &d : {src, src + "/sub", src + "/sub/deep", src + "/empty", in, tmp})
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;
  write_file(src + "/a.txt", "top");
  write_file(src + "/sub/deep/b.bin", std::string(200000, '\x7e'));
  write_file(src + "/new\nline", "odd name");
  // Names are bytes: one in UTF-8 beyond ASCII, one that is no UTF-8 at all.
  write_file(src + "/caf\xc3\xa9.txt", "utf8");
  write_file(src + "/caf\xe9", "latin");
  ASSERT_EQ(symlink("sub/deep/b.bin", (src + "/link").c_str()), 0);
  // The archive is packed in TMPDIR, and removed afterwards.
  const scoped_env tmpdir("TMPDIR", tmp);

  const mode_t mask = umask(022);
  umask(mask);
  // The receiver in the plain C locale, as a service runs; the sender in it
  // and in a UTF-8 one.
  const int port = 21040;
  scoped_env lc_all("LC_ALL", "C");
  child_process z({kZarn, "recv", "-y", "--extract", "-p", std::to_string(port), "-d", in});
  ASSERT_TRUE(z.wait_for_err("receiving on port", kWait)) << z.err();
  for (const auto &[folder, locale] : {std::pair{"photos", "C"}, std::pair{"photos.1", "C.UTF-8"}}) {
    SCOPED_TRACE(folder);
    lc_all.set(locale);
    const run_result r =
        run_command({kZarn, "send", "--tar", "--trust-new", "127.0.0.1:" + std::to_string(port), src + "/"}, kWait);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("zarn: packing 5 files (200.0 KB)"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "sent '" + src + "/' as 'photos.tar' to 127.0.0.1:" + std::to_string(port) + "\n");
    ASSERT_TRUE(z.wait_for_out("extracted #", kWait)) << z.out() << z.err();
    ASSERT_TRUE(z.wait_for_out(": " + in + "/" + folder + " (9 entries)\n", kWait)) << z.out();
    EXPECT_EQ(tree_of(in + "/" + folder), tree_of(src));
    // A folder like any other made here, not a private one.
    struct stat st {};
    ASSERT_EQ(stat((in + "/" + folder).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0777 & ~mask) << std::oct << st.st_mode;
    EXPECT_EQ(run_command({"/bin/ls", "-A", tmp}, kWait).out, "");
  }
  EXPECT_EQ(z.stop(SIGTERM, kWait), 0);
  // The archives were removed once unpacked.
  EXPECT_EQ(run_command({"/bin/ls", "-A", in}, kWait).out, "photos\nphotos.1\n");
}

// A link out of the folder travels as it is, but the sender says that an
// unpacking receiver will refuse the archive for it.
TEST(SendFolder, LinksOutOfTheFolderAreNamedBeforeSending) {
  SKIP_WITHOUT_FOLDERS();
  temp_dir work;
  const std::string src = work.file("w"), tmp = work.file("tmp");
  for (const std::string &d : {src, src + "/sub", tmp}) ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;
  write_file(src + "/a.txt", "a");
  ASSERT_EQ(symlink("/etc/passwd", (src + "/abs").c_str()), 0);
  ASSERT_EQ(symlink("../../x", (src + "/sub/up").c_str()), 0);
  ASSERT_EQ(symlink("../a.txt", (src + "/sub/fine").c_str()), 0);
  raw_receiver peer({{"w.tar", ACK}});
  const scoped_env tmpdir("TMPDIR", tmp);
  const run_result r = run_command({kZarn, "send", "--plain", "127.0.0.1:" + std::to_string(peer.port()), src}, kWait);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string tail = " is a symbolic link out of the folder: a receiver that unpacks refuses the whole archive";
  EXPECT_NE(r.err.find("zarn: warning: '" + src + "/abs'" + tail), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("zarn: warning: '" + src + "/sub/up'" + tail), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("fine"), std::string::npos) << r.err;
}

// Standard output is a pipe nobody reads any more (`zarn send ... | head
// -1` once head is gone): the batch still ends as it should, its archives
// removed, its status telling the outcome.
TEST(SendFolder, AClosedOutputEndsNothingEarly) {
  SKIP_WITHOUT_FOLDERS();
  temp_dir work;
  const std::string tmp = work.file("tmp");
  ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
  std::vector<std::string> argv = {kZarn, "send", "-q", "--plain"};
  std::map<std::string, uint8_t> verdicts;
  for (const std::string name : {"one", "two", "three"}) {
    ASSERT_EQ(mkdir(work.file(name).c_str(), 0755), 0);
    write_file(work.file(name) + "/f", name);
    verdicts[name + ".tar"] = ACK;
    argv.push_back(work.file(name));
  }
  raw_receiver peer(verdicts);
  argv.insert(argv.begin() + 4, "127.0.0.1:" + std::to_string(peer.port()));
  const scoped_env tmpdir("TMPDIR", tmp);

  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  close(out[0]);  // nobody will read
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGPIPE, SIG_DFL);  // as a shell starts it
    dup2(out[1], STDOUT_FILENO);
    execv(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  int status = 0;
  for (auto deadline = std::chrono::steady_clock::now() + kWait; waitpid(pid, &status, WNOHANG) == 0;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
  EXPECT_EQ(peer.got().size(), 3u);
  EXPECT_EQ(run_command({"/bin/ls", "-A", tmp}, kWait).out, "");
}

// The first Ctrl-C ends the program at once while it packs a folder too, and
// leaves nothing of the archive.
TEST(SendFolder, InterruptStopsPackingAndRemovesTheArchive) {
  SKIP_WITHOUT_FOLDERS();
  temp_dir work;
  const std::string src = work.file("big"), tmp = work.file("tmp");
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
  // A sparse file that takes far longer to pack than the wait below.
  constexpr off_t kSize = off_t{16} << 30;
  struct statvfs vfs {};
  ASSERT_EQ(statvfs(tmp.c_str(), &vfs), 0);
  if (static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize < static_cast<uint64_t>(kSize) + (1u << 30))
    GTEST_SKIP() << "not enough room to pack a large folder";
  write_file(src + "/sparse.bin", "");
  ASSERT_EQ(truncate((src + "/sparse.bin").c_str(), kSize), 0);
  const scoped_env tmpdir("TMPDIR", tmp);
  child_process send({kZarn, "send", "--plain", "127.0.0.1:1", src});
  ASSERT_TRUE(send.wait_for_err("zarn: packing 1 file", kWait)) << send.err();
  EXPECT_EQ(send.stop(SIGINT, kWait), 130) << send.err();
  EXPECT_NE(send.err().find("zarn: interrupted\n"), std::string::npos) << send.err();
  EXPECT_EQ(run_command({"/bin/ls", "-A", tmp}, kWait).out, "");
}

// Without libarchive, zarn refuses folders and says why: a folder given to
// send fails alone while the file beside it goes, and --extract is a usage
// error. `wrap` goes before the command; `why` is the reason it gives.
void expect_folders_refused(const std::vector<std::string> &wrap, const std::string &why) {
  temp_dir dir;
  const std::string folder = dir.file("photos");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  write_file(folder + "/a.jpg", "a");
  write_file(dir.file("notes.txt"), "notes");
  raw_receiver peer({{"notes.txt", ACK}});
  const auto wrapped = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), wrap.begin(), wrap.end());
    return argv;
  };
  const run_result r = run_command(
      wrapped({kZarn, "send", "--plain", "127.0.0.1:" + std::to_string(peer.port()), folder, dir.file("notes.txt")}),
      kWait);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("error: '" + folder + "' not sent: '" + folder + "' is a folder, and " + why +
                       ": folders cannot be sent\n"),
            std::string::npos)
      << r.err;
  ASSERT_EQ(peer.got().size(), 1u);
  EXPECT_EQ(peer.got()[0].name, "notes.txt");
  EXPECT_TRUE(peer.got()[0].checksum_ok);
  EXPECT_NE(r.out.find("sent '" + dir.file("notes.txt") + "'"), std::string::npos) << r.out;

  const run_result extract = run_command(wrapped({kZarn, "recv", "--extract", "-y", "-d", dir.file("in")}), kWait);
  EXPECT_EQ(extract.status, 2) << extract.err;
  EXPECT_NE(extract.err.find("'--extract' cannot unpack: " + why + "\n"), std::string::npos) << extract.err;
  struct stat st;
  EXPECT_NE(stat(dir.file("in").c_str(), &st), 0) << "a refused start makes no folder";
}

// A zarn built without libarchive (CI builds one).
TEST(WithoutLibarchive, FoldersAreRefusedWithTheReason) {
#ifdef ZARN_CLI_FOLDERS
  GTEST_SKIP() << "zarn was built with libarchive";
#endif
  expect_folders_refused({}, "this zarn was built without libarchive");
}

// A zarn built with libarchive loads it when a folder first needs it; where
// the library is not there at run time (here hidden under an empty file in
// a mount namespace of the command's own), folders are refused the same way
// and everything else works.
TEST(WithoutLibarchive, FoldersAreRefusedWhenTheLibraryIsMissingAtRunTime) {
#ifndef ZARN_CLI_FOLDERS
  GTEST_SKIP() << "zarn was built without libarchive";
#else
  void *lib = dlopen("libarchive.so.13", RTLD_NOW | RTLD_NOLOAD);
  if (lib == nullptr) lib = dlopen("libarchive.so.13", RTLD_NOW);
  ASSERT_NE(lib, nullptr) << dlerror();
  link_map *map = nullptr;
  ASSERT_EQ(dlinfo(lib, RTLD_DI_LINKMAP, &map), 0);
  const std::string path = map->l_name;
  const std::vector<std::string> hide = {"/usr/bin/unshare", "-m", "--propagation", "private", "sh", "-c",
                                         "mount --bind /dev/null \"$0\" && exec \"$@\"", path};
  if (run_command(hide, kWait).status != 0) GTEST_SKIP() << "no mount namespace here to hide " << path << " in";
  expect_folders_refused(hide, "libarchive could not be loaded (" + path + ": file too short)");
#endif
}

}  // namespace
