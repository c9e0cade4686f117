// SPDX-License-Identifier: MIT
#include "support/stream_peer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace {

// Runs a scripted receiver on a thread of its own. The constructor listens before it starts the
// thread, so a sender can connect as soon as the object exists. run() takes one connection and
// hands it to serve(), which decodes length, name, size, data and checksum through read_exact()
// and then answers. Results go into capture_ under lock_, and changed_ wakes both the tests
// waiting for a step and the peer thread waiting for a release. The two free functions at the end
// look at sockets from the sender's side.
constexpr int kTimeoutMs = static_cast<int>(kPeerTimeout * 1000);

// Works from the highest byte down, so the first byte ends up lowest: 02 01 00 00 at width 4 gives
// 258. The caller must make sure that at + width bytes are there.
uint64_t le(const std::string &bytes, std::size_t at, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes[at + i]);
  return v;
}

// Linger on with a time of zero makes close drop unsent data and send a reset instead of an
// orderly end.
void close_with_reset(int fd) {
  linger l = {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

// Also true at an end of stream or a socket error, so the recv that follows has to tell these from
// data.
bool readable(int fd, int timeout_ms) {
  pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1;
}

}  // namespace

stream_peer::stream_peer(peer_script script, int port) : script_(script) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("peer socket failed");
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 16) != 0) {
    // The destructor does not run when the constructor throws, so the socket is closed by hand.
    close(listen_fd_);
    throw std::runtime_error("peer bind/listen failed");
  }
  socklen_t len = sizeof addr;
  // With port 0 the kernel picks the port, so the real number is read back before anyone can ask
  // for it.
  getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because run() needs listen_fd_ and a throw after this point would leave a thread
  // unjoined.
  thread_ = std::thread([this] { run(); });
}

// The order matters: release() ends the accept loop and the waits on released_, join() waits for
// the thread, and only then can the listening socket it uses be closed.
stream_peer::~stream_peer() {
  release();
  thread_.join();
  close(listen_fd_);
}

// The flag is never reset, so a release that comes before the peer reaches its wait still counts.
void stream_peer::release() {
  std::lock_guard<std::mutex> guard(lock_);
  released_ = true;
  changed_.notify_all();
}

void stream_peer::release_data() {
  std::lock_guard<std::mutex> guard(lock_);
  data_released_ = true;
  changed_.notify_all();
}

// done_ ends the wait early when the peer stopped without a connection; the result is then false.
bool stream_peer::wait_accepted(double seconds) {
  std::unique_lock<std::mutex> guard(lock_);
  return changed_.wait_for(guard, std::chrono::duration<double>(seconds),
                           [this] { return capture_.accepted || done_; }) &&
         capture_.accepted;
}

bool stream_peer::wait_done(double seconds) {
  std::unique_lock<std::mutex> guard(lock_);
  return changed_.wait_for(guard, std::chrono::duration<double>(seconds),
                           [this] { return done_; });
}

peer_capture stream_peer::capture() const {
  std::lock_guard<std::mutex> guard(lock_);
  return capture_;
}

void stream_peer::run() {
  // Wake up now and then so that a peer nobody connects to still ends when
  // its owner goes.
  for (int waited = 0; waited < kTimeoutMs; waited += 100) {
    {
      // Looked at between polls of 100 ms, so an idle peer ends soon after release().
      std::lock_guard<std::mutex> guard(lock_);
      if (released_) break;
    }
    if (!readable(listen_fd_, 100)) continue;
    sockaddr_in from = {};
    socklen_t from_len = sizeof from;
    int conn = accept4(listen_fd_, reinterpret_cast<sockaddr *>(&from), &from_len, SOCK_CLOEXEC);
    if (conn < 0) continue;
    {
      std::lock_guard<std::mutex> guard(lock_);
      capture_.accepted = true;
      capture_.sender_port = ntohs(from.sin_port);
      changed_.notify_all();
    }
    // Called without lock_ held, as serve() and read_exact() take it themselves and the mutex is
    // not recursive.
    serve(conn);
    break;
  }
  std::lock_guard<std::mutex> guard(lock_);
  done_ = true;
  changed_.notify_all();
}

std::string stream_peer::read_exact(int conn, std::size_t n) {
  std::string got;
  char block[65536];
  while (got.size() < n) {
    std::size_t want = n - got.size();
    if (want > sizeof block) want = sizeof block;
    if (script_.close_after >= 0) {
      std::lock_guard<std::mutex> guard(lock_);
      // With close_after 10 and 4 bytes in raw, 6 are left: a request for 8 is cut to 6, and the
      // next pass finds 0 and stops. As want never exceeds left, the subtraction cannot wrap.
      const uint64_t left = static_cast<uint64_t>(script_.close_after) - capture_.raw.size();
      if (left == 0) {
        budget_out_ = true;
        break;
      }
      if (want > left) want = static_cast<std::size_t>(left);
    }
    // The time limit starts anew for each piece, so a slow but steady sender is not cut off.
    if (!readable(conn, kTimeoutMs)) break;
    ssize_t r = recv(conn, block, want, 0);
    if (r <= 0) break;
    got.append(block, static_cast<std::size_t>(r));
    std::lock_guard<std::mutex> guard(lock_);
    capture_.raw.append(block, static_cast<std::size_t>(r));
  }
  // Catches a budget that the last read used up exactly: with close_after 4 the length field comes
  // back whole, yet budget_out_ must be set.
  if (script_.close_after >= 0) {
    std::lock_guard<std::mutex> guard(lock_);
    if (capture_.raw.size() >= static_cast<uint64_t>(script_.close_after)) budget_out_ = true;
  }
  return got;
}

// Each way out of here closes conn, either with a reset through close_with_reset() or with a plain
// close.
void stream_peer::serve(int conn) {
  if (script_.stall) {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait_for(guard, std::chrono::duration<double>(kPeerTimeout),
                      [this] { return released_; });
    guard.unlock();
    close_with_reset(conn);
    return;
  }

  if (script_.answer_after >= 0) {
    // Nothing is decoded on this path, so only raw fills up. The answer goes out even if the
    // sender stopped short of the count.
    read_exact(conn, static_cast<std::size_t>(script_.answer_after));
    answer(conn);
    close(conn);  // with data unread: a reset
    return;
  }

  auto stop = [conn] { close_with_reset(conn); };
  const std::string length = read_exact(conn, 4);
  if (length.size() < 4 || budget_out_) return stop();
  const uint32_t n = static_cast<uint32_t>(le(length, 0, 4));
  if (n == 0 || n > (1u << 20)) return stop();  // not a sender of ours: give up
  const std::string name = read_exact(conn, n);
  if (name.size() < n) return stop();
  const std::string size = read_exact(conn, 8);
  if (size.size() < 8) return stop();
  const uint64_t s = le(size, 0, 8);
  {
    std::lock_guard<std::mutex> guard(lock_);
    capture_.got_header = true;
    capture_.name_length = n;
    capture_.name = name;
    capture_.size = s;
  }
  // Checked after the header is stored, so a close_after that ends right behind the size field
  // still shows got_header.
  if (budget_out_) return stop();
  if (script_.hold_data) {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait_for(guard, std::chrono::duration<double>(kPeerTimeout), [this] { return data_released_; });
  }

  // The data, in blocks, so that multi-MiB files stay quick to receive.
  uint64_t left = s;
  while (left > 0) {
    const std::size_t want = left < (1u << 20) ? static_cast<std::size_t>(left) : (1u << 20);
    const std::string piece = read_exact(conn, want);
    {
      std::lock_guard<std::mutex> guard(lock_);
      // Stored before the length check, so that a transfer cut short keeps the data that did
      // arrive.
      capture_.data += piece;
    }
    left -= piece.size();
    if (piece.size() < want) return stop();
  }
  if (budget_out_) return stop();
  const std::string checksum = read_exact(conn, 8);
  if (checksum.size() < 8) return stop();
  {
    std::lock_guard<std::mutex> guard(lock_);
    capture_.got_checksum = true;
    capture_.checksum = le(checksum, 0, 8);
    changed_.notify_all();
  }
  if (script_.hold_verdict) {
    std::unique_lock<std::mutex> guard(lock_);
    // The peer goes on to answer whether it was released or the time ran out.
    changed_.wait_for(guard, std::chrono::duration<double>(kPeerTimeout), [this] { return released_; });
  }

  if (script_.answer == peer_script::reply::none) {
    close(conn);
    return;
  }
  if (!answer(conn)) return stop();
  // Ends the sending side only; the recv below can still see the sender close.
  if (!script_.hold_open_after_answer) shutdown(conn, SHUT_WR);
  // The sender closes its end once it has read the verdict.
  char extra;
  // Only a result of 0 counts as closed: -1 is an error such as a reset, and 1 means the sender
  // wrote more.
  if (readable(conn, kTimeoutMs) && recv(conn, &extra, 1, 0) == 0) {
    std::lock_guard<std::mutex> guard(lock_);
    capture_.sender_closed = true;
  }
  close(conn);
}

bool stream_peer::answer(int conn) {
  std::string reply(1, '\0');
  switch (script_.answer) {
    case peer_script::reply::ack: reply[0] = 0x06; break;
    case peer_script::reply::nak: reply[0] = 0x15; break;
    case peer_script::reply::byte: reply[0] = static_cast<char>(script_.byte); break;
    // Reached only through answer_after, as serve() otherwise closes before calling this. Nothing
    // to send counts as success.
    case peer_script::reply::none: return true;
  }
  reply += script_.after_verdict;
  return send(conn, reply.data(), reply.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(reply.size());
}

int find_socket_with_local_port(int port) {
  DIR *dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int found = -1;
  while (dirent *entry = readdir(dir)) {
    char *end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // Drops "." and "..", which are not numbers.
    if (end == entry->d_name || *end) continue;
    sockaddr_in local = {};
    socklen_t len = sizeof local;
    // Fails for files and pipes, which leaves just the sockets. The match is returned but still
    // belongs to whoever opened it.
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr *>(&local), &len) != 0)
      continue;
    if (local.sin_family == AF_INET && ntohs(local.sin_port) == port) {
      found = static_cast<int>(fd);
      break;
    }
  }
  closedir(dir);
  return found;
}

bool wait_for_hangup(int fd, double seconds) {
  // POLLERR and POLLHUP are reported unasked, so only POLLRDHUP is requested; data waiting to be
  // read does not end the wait.
  pollfd p = {fd, POLLRDHUP, 0};
  if (poll(&p, 1, static_cast<int>(seconds * 1000)) != 1) return false;
  return (p.revents & (POLLERR | POLLHUP | POLLRDHUP)) != 0;
}
