/* SPDX-License-Identifier: MIT */
/* A host written in C that follows offers by id through the public header:
 * ids stay with their offers while the indices shift, deciding a decided or
 * unknown id fails with its text, and each outcome is readable by id. The
 * senders are raw sockets on loopback speaking the stream byte by byte.
 * Starts the receiver (and so discovery): runs in a private network
 * namespace. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "support/c_check.h"
#include "zarn.h"

enum { kPort = 23461 };
/* XXH64 of no data, seed 0: the checksum of an empty file. */
static const uint64_t kEmptySum = 0xEF46DB3751D8E999ull;

static void sleep_ms(int ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

static void put_le(unsigned char *out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = (unsigned char)(value >> (8 * i));
}

/* Connects to the receiver and sends the header of `name` announcing
 * `size` bytes. */
static int offer(const char *name, uint64_t size) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
    fprintf(stderr, "cannot connect for %s\n", name);
    exit(2);
  }
  unsigned char head[4 + 64 + 8];
  const size_t n = strlen(name);
  put_le(head, n, 4);
  memcpy(head + 4, name, n);
  put_le(head + 4 + n, size, 8);
  if (send(fd, head, 4 + n + 8, MSG_NOSIGNAL) != (ssize_t)(4 + n + 8)) exit(2);
  return fd;
}

/* One byte from the receiver within 5 s: its value, -1 on end or time-out. */
static int read_byte(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  unsigned char b;
  if (poll(&p, 1, 5000) != 1 || recv(fd, &b, 1, 0) != 1) return -1;
  return b;
}

static int wait_pending(int n) {
  for (int i = 0; i < 1000; ++i) {
    if (zarn_recv_pending_count() == n) return 1;
    sleep_ms(5);
  }
  return 0;
}

static int field_is(int id, const char *field, const char *want) {
  const char *text = zarn_recv_transfer_field(id, field);
  return text != NULL && strcmp(text, want) == 0;
}

static int wait_field(int id, const char *field, const char *want) {
  for (int i = 0; i < 1000; ++i) {
    if (field_is(id, field, want)) return 1;
    sleep_ms(5);
  }
  return 0;
}

int main(void) {
  char dir[] = "/tmp/zarn-c-ids-XXXXXX";
  char text[256];
  if (mkdtemp(dir) == NULL) return 2;
  if (zarn_recv_start(kPort, dir) != 0) {
    fprintf(stderr, "start: %s\n", zarn_last_error());
    return 2;
  }

  /* [X, Y, Z] pending, ids increasing. */
  const int cx = offer("X", 0);
  CHECK(wait_pending(1));
  const int cy = offer("Y", 1);
  CHECK(wait_pending(2));
  const int cz = offer("Z", 2);
  CHECK(wait_pending(3));
  const int x = zarn_recv_pending_id(0), y = zarn_recv_pending_id(1), z = zarn_recv_pending_id(2);
  CHECK(x > 0 && y > x && z > y);
  CHECK(zarn_recv_pending_id(3) == 0);
  CHECK(field_is(z, "state", "pending"));
  CHECK(field_is(z, "name", "Z"));
  CHECK(field_is(z, "size", "2"));
  CHECK(field_is(z, "ip", "127.0.0.1"));

  /* X is accepted and stored (an empty file), which frees the lowest slot. */
  CHECK(zarn_recv_accept_id(x) == 0);
  unsigned char sum[8];
  put_le(sum, kEmptySum, 8);
  CHECK(send(cx, sum, sizeof sum, MSG_NOSIGNAL) == (ssize_t)sizeof sum);
  CHECK(read_byte(cx) == 0x06);
  CHECK(wait_field(x, "state", "stored"));
  snprintf(text, sizeof text, "%s/X", dir);
  CHECK(field_is(x, "path", text));
  CHECK(field_is(x, "reason", ""));

  /* W takes that slot: the indices read [W, Y, Z], and Z's id still names Z. */
  const int cw = offer("W", 3);
  CHECK(wait_pending(3));
  const int w = zarn_recv_pending_id(0);
  CHECK(w > z);
  CHECK(zarn_recv_pending_id(1) == y);
  CHECK(zarn_recv_reject_id(z) == 0);
  CHECK(read_byte(cz) == 0x15);
  CHECK(zarn_recv_pending_count() == 2);
  CHECK(strcmp(zarn_recv_pending_field(0, "name"), "W") == 0);
  CHECK(strcmp(zarn_recv_pending_field(1, "name"), "Y") == 0);
  CHECK(field_is(z, "state", "refused"));
  CHECK(field_is(z, "reason", "rejected"));

  /* Decided and unknown ids fail with the text. */
  const int bad[] = {x, z, 0, -1, w + 100};
  for (size_t i = 0; i < sizeof bad / sizeof bad[0]; ++i) {
    snprintf(text, sizeof text, "no pending transfer with id %d", bad[i]);
    CHECK(zarn_recv_accept_id(bad[i]) == -1);
    CHECK(strcmp(zarn_last_error(), text) == 0);
    CHECK(zarn_recv_reject_id(bad[i]) == -1);
    CHECK(strcmp(zarn_last_error(), text) == 0);
  }
  CHECK(zarn_recv_pending_count() == 2);
  CHECK(field_is(w + 100, "name", ""));
  CHECK(field_is(y, "Name", ""));
  CHECK(field_is(y, NULL, ""));

  /* A stop refuses what is still pending. */
  zarn_recv_stop();
  CHECK(read_byte(cy) == 0x15);
  CHECK(read_byte(cw) == 0x15);
  CHECK(field_is(y, "state", "refused"));
  CHECK(field_is(y, "reason", "receiver stopped"));
  CHECK(field_is(w, "reason", "receiver stopped"));
  CHECK(field_is(x, "state", "stored"));

  close(cx);
  close(cy);
  close(cz);
  close(cw);
  snprintf(text, sizeof text, "%s/X", dir);
  unlink(text);
  rmdir(dir);
  if (failures == 0) printf("C host following ids: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
