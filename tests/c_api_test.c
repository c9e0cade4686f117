/* SPDX-License-Identifier: MIT */
/* A host written in C: the public header compiles as C and the shared library
 * links and answers through it. Nothing here starts a service. */
#include <stdio.h>
#include <string.h>

#include "core/version.h"
#include "support/c_check.h"
#include "zarn.h"

int main(void) {
  const char *text;

  /* Before any other call. */
  text = zarn_last_error();
  CHECK(text != NULL && strcmp(text, "") == 0);
  CHECK(strcmp(zarn_version(), ZARN_VERSION_TEXT) == 0);

  /* Nothing sent, nothing pending, nobody heard from. */
  CHECK(zarn_send_status() == -2);
  CHECK(zarn_send_progress() == 0.0);
  CHECK(zarn_recv_pending_count() == 0);
  CHECK(zarn_peer_count() == 0);
  text = zarn_recv_last_file();
  CHECK(text != NULL && strcmp(text, "") == 0);
  text = zarn_recv_pending_field(0, "name");
  CHECK(text != NULL && strcmp(text, "") == 0);
  text = zarn_peer_field(0, NULL);
  CHECK(text != NULL && strcmp(text, "") == 0);

  /* A refused call reports through its result and the last error. */
  CHECK(zarn_send_start(NULL, "file") == -1);
  CHECK(strcmp(zarn_last_error(), "host and file required") == 0);
  CHECK(zarn_recv_accept(0) == -1);
  CHECK(strcmp(zarn_last_error(), "no pending transfer 0") == 0);
  CHECK(zarn_recv_reject(3) == -1);
  CHECK(strcmp(zarn_last_error(), "no pending transfer 3") == 0);

  /* No offer has an id yet; deciding by id fails with its own text. */
  CHECK(zarn_recv_pending_id(0) == 0);
  CHECK(zarn_recv_pending_id(-1) == 0);
  CHECK(zarn_recv_accept_id(1) == -1);
  CHECK(strcmp(zarn_last_error(), "no pending transfer with id 1") == 0);
  CHECK(zarn_recv_reject_id(0) == -1);
  CHECK(strcmp(zarn_last_error(), "no pending transfer with id 0") == 0);
  text = zarn_recv_transfer_field(1, "state");
  CHECK(text != NULL && strcmp(text, "") == 0);
  text = zarn_recv_transfer_field(1, NULL);
  CHECK(text != NULL && strcmp(text, "") == 0);
  CHECK(zarn_recv_reject(3) == -1);

  /* Stops while nothing runs change nothing. */
  zarn_recv_stop();
  zarn_peers_stop();
  CHECK(strcmp(zarn_last_error(), "no pending transfer 3") == 0);

  if (failures == 0) printf("C host: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
