/* SPDX-License-Identifier: MIT */
/* A host written in C following a send through zarn_send_field: the record
 * before any send (this process has made none; the gtest binaries cannot
 * know that of their own process), starts refused for their arguments and
 * their port, and a send that fails before
 * it connects (a file that does not exist), with its reason, and sends started
 * one after another as soon as the record shows the last one's end; and a
 * send by id that fails the same way. Nothing
 * here opens a connection. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "support/c_check.h"
#include "zarn.h"

static int same(const char *a, const char *b) { return a != NULL && strcmp(a, b) == 0; }

/* Polls the status for up to ten seconds. */
static int wait_end(void) {
  const struct timespec pause = {0, 5 * 1000 * 1000};
  int status = zarn_send_status();
  for (int i = 0; status == 0 && i < 2000; ++i) {
    nanosleep(&pause, NULL);
    status = zarn_send_status();
  }
  return status;
}

int main(void) {
  const char *missing = "/nonexistent-zarn-dir/missing.bin";
  char want[256];

  CHECK(zarn_send_status() == -2);
  CHECK(zarn_send_progress() == 0.0);
  CHECK(same(zarn_last_error(), ""));
  CHECK(same(zarn_send_field("state"), "idle"));
  CHECK(same(zarn_send_field("sent"), "0"));
  CHECK(same(zarn_send_field("total"), "0"));
  CHECK(same(zarn_send_field("reason"), ""));
  CHECK(same(zarn_send_field("target"), ""));
  CHECK(same(zarn_send_field(NULL), ""));
  CHECK(same(zarn_send_field("no such field"), ""));
  CHECK(same(zarn_send_field("phase"), ""));
  CHECK(same(zarn_send_field("receiver_reason"), ""));
  CHECK(same(zarn_recv_field("running"), "0"));
  CHECK(same(zarn_recv_field("reason"), ""));
  CHECK(same(zarn_recv_field(NULL), ""));

  CHECK(zarn_send_start(NULL, missing) == -1);
  CHECK(same(zarn_last_error(), "host and file required"));
  CHECK(zarn_send_start("127.0.0.1", "") == -1);
  CHECK(same(zarn_last_error(), "host and file required"));
  CHECK(zarn_send_status() == -2);
  CHECK(same(zarn_send_field("state"), "idle"));

  CHECK(zarn_send_start("127.0.0.1:70000", missing) == -1);
  CHECK(same(zarn_last_error(), "invalid port in target '127.0.0.1:70000'"));
  CHECK(same(zarn_send_field("state"), "idle"));
  CHECK(zarn_send_status() == -2);

  CHECK(zarn_send_start("127.0.0.1:1", missing) == 0);
  CHECK(wait_end() == -1);
  snprintf(want, sizeof want, "send failed: cannot open '%s': No such file or directory", missing);
  CHECK(same(zarn_send_field("state"), "failed"));
  CHECK(same(zarn_send_field("reason"), want));
  CHECK(same(zarn_last_error(), want));
  CHECK(same(zarn_send_field("target"), ""));

  /* A host that follows the record starts its next send as soon as the state
   * is final: that start is never told that a send is still in progress. */
  {
    int refused = 0;
    setenv("QV_ZARN_QUIET", "", 1);
    for (int i = 0; i < 500; ++i) {
      if (zarn_send_start("127.0.0.1:1", missing) != 0) {
        ++refused;
        wait_end();
        continue;
      }
      while (!same(zarn_send_field("state"), "failed")) {
      }
    }
    unsetenv("QV_ZARN_QUIET");
    CHECK(refused == 0);
    CHECK(wait_end() == -1);
  }

  /* Sends by id from C: none before the first start, refusals worded as
   * zarn_send_start's and taking no id, and a send that fails before it
   * connects, whose end is handed out once and whose reason is in its record
   * alone (the last-error text stays as its start left it). */
  CHECK(same(zarn_send_transfer_field(1, "state"), ""));
  CHECK(same(zarn_send_transfer_field(1, NULL), ""));
  CHECK(zarn_send_transfer_wait(0) == 0);
  CHECK(zarn_send_transfer_start("127.0.0.1:70000", missing, NULL) == -1);
  CHECK(same(zarn_last_error(), "invalid port in target '127.0.0.1:70000'"));
  CHECK(zarn_send_transfer_start("127.0.0.1:1", missing, NULL) == 1);
  CHECK(same(zarn_last_error(), ""));
  CHECK(zarn_send_transfer_wait(10000) == 1);
  CHECK(zarn_send_transfer_wait(0) == 0);
  snprintf(want, sizeof want, "send failed: cannot open '%s': No such file or directory", missing);
  CHECK(same(zarn_send_transfer_field(1, "state"), "failed"));
  CHECK(same(zarn_send_transfer_field(1, "reason"), want));
  CHECK(same(zarn_send_transfer_field(1, "file"), missing));
  CHECK(same(zarn_send_transfer_field(1, "secure"), "0"));
  CHECK(same(zarn_last_error(), ""));

  /* The console switch from C: the environment's setting (on) until the
   * first call, then the call's. */
  CHECK(zarn_set_console(-1) == 1);
  CHECK(zarn_set_console(0) == 1);
  CHECK(zarn_set_console(1) == 0);

  if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures ? 1 : 0;
}
