// SPDX-License-Identifier: MIT
#include "core/identity.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "core/fd.h"

namespace {

// Both texts are guarded by g_identity_lock: writers compose the new text
// first and copy it in whole, readers copy out under the lock.
std::mutex g_identity_lock;
char g_device_name[zarn::kDeviceNameSize] = "device";
char g_local_ip[zarn::kLocalIpSize] = "127.0.0.1";

// Any address reached through the default route serves; connecting a UDP
// socket sends nothing. This one is reserved for documentation.
constexpr const char *kRouteProbeAddress = "192.0.2.1";
constexpr int kRouteProbePort = 53;

}  // namespace

void set_device_name_from_host(const char *host) {
  char name[zarn::kDeviceNameSize];
  std::strncpy(name, host ? host : "device", sizeof name - 1);
  name[sizeof name - 1] = '\0';
  if (char *dot = std::strchr(name, '.')) *dot = '\0';
  std::lock_guard<std::mutex> guard(g_identity_lock);
  std::memcpy(g_device_name, name, sizeof name);
}

void get_device_name() {
  // gethostname may leave the text unterminated when it is cut; the extra
  // byte keeps it terminated.
  char host[zarn::kDeviceNameSize + 1] = {};
  if (gethostname(host, zarn::kDeviceNameSize) != 0) {
    set_device_name_from_host(nullptr);
    return;
  }
  set_device_name_from_host(host);
}

void get_local_ip() {
  unique_fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return;
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(kRouteProbePort);
  inet_pton(AF_INET, kRouteProbeAddress, &to.sin_addr);
  if (connect(fd.get(), reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) return;
  sockaddr_in local = {};
  socklen_t len = sizeof local;
  if (getsockname(fd.get(), reinterpret_cast<sockaddr *>(&local), &len) != 0) return;
  char ip[zarn::kLocalIpSize];
  if (!inet_ntop(AF_INET, &local.sin_addr, ip, sizeof ip)) return;
  std::lock_guard<std::mutex> guard(g_identity_lock);
  std::memcpy(g_local_ip, ip, sizeof ip);
}

void copy_device_name(char out[zarn::kDeviceNameSize]) {
  std::lock_guard<std::mutex> guard(g_identity_lock);
  std::memcpy(out, g_device_name, zarn::kDeviceNameSize);
}

void copy_local_ip(char out[zarn::kLocalIpSize]) {
  std::lock_guard<std::mutex> guard(g_identity_lock);
  std::memcpy(out, g_local_ip, zarn::kLocalIpSize);
}
