// SPDX-License-Identifier: MIT
#include "support/udp_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace udp {

namespace {
// inet_pton() takes dotted IPv4 addresses only, so a host name throws here rather than being
// looked up.
sockaddr_in address(const std::string &ip, int port) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) throw std::runtime_error("udp: bad address " + ip);
  return a;
}
}  // namespace

void bind_socket(int fd, const std::string &ip, int port, bool reuse_port) {
  const int one = 1;
  // The options go on before bind(), which is when SO_REUSEPORT has to be set to share a port.
  // IP_PKTINFO makes the kernel attach the destination address that receive() reads.
  setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
  if (reuse_port) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in a = address(ip, port);
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
    throw std::runtime_error("udp: bind " + ip + ":" + std::to_string(port) + ": " + std::strerror(errno));
}

unique_fd bound_socket(const std::string &ip, int port, bool reuse_port) {
  unique_fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) throw std::runtime_error(std::string("udp: socket: ") + std::strerror(errno));
  bind_socket(fd.get(), ip, port, reuse_port);
  return fd;
}

bool send_to(int fd, const std::string &ip, int port, const std::string &payload) {
  sockaddr_in a = address(ip, port);
  return sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a) ==
         static_cast<ssize_t>(payload.size());
}

bool receive(int fd, datagram *out, int timeout_ms) {
  pollfd p = {fd, POLLIN, 0};
  int r;
  // A signal restarts the wait with the full timeout.
  do r = poll(&p, 1, timeout_ms);
  while (r < 0 && errno == EINTR);
  if (r <= 0) return false;
  // An IPv4 UDP payload is at most 65507 bytes, so no datagram is cut off.
  char buf[65536];
  char control[256];
  sockaddr_in from = {};
  iovec iov = {buf, sizeof buf};
  msghdr msg = {};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // A datagram that poll() announced can still be dropped, for a bad checksum for instance.
  // MSG_DONTWAIT turns that into false instead of a wait without limit.
  ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
  if (n < 0) return false;
  char ip[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
  out->from_ip = ip;
  out->from_port = ntohs(from.sin_port);
  // Cleared first because the caller may reuse the datagram; it stays empty when the socket has no
  // IP_PKTINFO.
  out->to_ip.clear();
  for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      // Copied out, since control data need not be aligned for the struct.
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      char to[INET_ADDRSTRLEN] = "";
      inet_ntop(AF_INET, &info.ipi_addr, to, sizeof to);
      out->to_ip = to;
    }
  }
  out->payload.assign(buf, static_cast<std::size_t>(n));
  return true;
}

int local_port(int fd) {
  sockaddr_in a = {};
  socklen_t len = sizeof a;
  // After a bind to port 0, this is how the port picked by the kernel is learned.
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

}  // namespace udp
