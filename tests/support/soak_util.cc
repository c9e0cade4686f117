// SPDX-License-Identifier: MIT
#include "support/soak_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace soak {

namespace {

// Takes a process's figures out of /proc and supplies small helpers for run counts, connections,
// sending and fill data. No function here keeps state, so they can be called in any order, and
// trouble is reported by value: -1, false or the fallback. status_field() matches a key only
// between a line break and a colon, which is why read_usage() puts a newline before the text, so
// that its first line can match too.
long status_field(const std::string &status, const std::string &key) {
  const std::size_t at = status.find("\n" + key + ":");
  if (at == std::string::npos) return -1;
  return std::strtol(status.c_str() + at + key.size() + 2, nullptr, 10);
}

}  // namespace

proc_usage read_usage(pid_t pid) {
  proc_usage u;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::error_code ec;
  int fds = 0;
  // The error_code forms keep a process that has gone from raising an exception; the count is
  // stored only when the walk ended without an error, else fds stays -1.
  for (auto it = std::filesystem::directory_iterator(dir + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++fds;
  if (!ec) u.fds = fds;
  std::ifstream in(dir + "/status");
  std::stringstream s;
  s << "\n" << in.rdbuf();
  const std::string status = s.str();
  u.threads = static_cast<int>(status_field(status, "Threads"));
  u.rss_kib = status_field(status, "VmRSS");
  u.vm_kib = status_field(status, "VmSize");
  return u;
}

double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold blanks; the fields after it do not.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  // Skips the ')' and the blank after it, so the first word read is field 3.
  std::istringstream fields(stat.substr(close + 2));
  std::string word;
  // After the name: state (3), ... utime is field 14, stime field 15.
  for (int field = 3; field < 14 && fields >> word; ++field) {
  }
  // Fields 3 to 13 are behind us, so the next two numbers are utime and stime.
  unsigned long long utime = 0, stime = 0;
  fields >> utime >> stime;
  // Both are in clock ticks: at 100 ticks a second, 250 + 50 give 3.0 seconds.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int env_count(const char *name, int fallback) {
  const char *text = std::getenv(name);
  if (text == nullptr) return fallback;
  char *end = nullptr;
  const long value = std::strtol(text, &end, 10);
  // The whole text must be a number from 1 to 999999999: "20" gives 20, while "20x", "0" and "-3"
  // give the fallback. The upper bound keeps the cast to int in range.
  return end != text && *end == '\0' && value > 0 && value < 1000000000 ? static_cast<int>(value) : fallback;
}

const char *sanitizer() {
#if defined(__SANITIZE_ADDRESS__)
  return "address";
#elif defined(__SANITIZE_THREAD__)
  return "thread";
#else
  return "";
#endif
}

bool connect_within(int fd, const std::string &ip, int port, int timeout_ms) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) return false;
  // Without O_NONBLOCK connect would block past timeout_ms; the saved flags are put back below on
  // success and failure alike.
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    // A failed attempt makes the socket writable too, so SO_ERROR has the last word.
    ok = poll(&p, 1, timeout_ms) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  fcntl(fd, F_SETFL, flags);
  return ok;
}

bool send_all_bytes(int fd, const void *bytes, std::size_t size) {
  const char *p = static_cast<const char *>(bytes);
  while (size > 0) {
    const ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string pattern_bytes(std::size_t size, uint64_t seed) {
  std::mt19937_64 gen(seed * 0x9e3779b97f4a7c15ULL + 1);
  std::string out(size, '\0');
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    const uint64_t v = gen();
    for (int b = 0; b < 8; ++b) out[i + b] = static_cast<char>(v >> (8 * b));
  }
  // The last size % 8 bytes share one more draw: for size 10 the loop above fills 0 to 7, and 8
  // and 9 take its two low bytes.
  for (const uint64_t v = gen(); i < size; ++i) out[i] = static_cast<char>(v >> (8 * (i % 8)));
  return out;
}

}  // namespace soak
