// SPDX-License-Identifier: MIT
// The worker of an accepted batch: a session's files, read one after
// another on its connection (proto/batch.h) and answered in order.
//
// One worker thread reads the files and is the only one to touch the
// connection (its TLS object included): it reads each file's header, checks
// it against the announced entry, stores the data into a temporary file
// (recv_store.h) in the entry's folder under the save directory, and hands
// the file on without waiting for it to be durable. A committer thread of
// the session's own takes every file handed on since its last turn into the
// receiver's group commit (recv_commit.h), and wakes the worker (an
// eventfd) as they become durable; the worker writes their verdicts, in
// order, whenever it would otherwise wait for bytes. At most
// kMaxUnconfirmedFiles files (and kMaxUnconfirmedBytes of their data) are
// read and not yet answered: beyond that the worker reads nothing until
// verdicts went out.
//
// The files of a batch not yet begun count, with their whole size, as room
// still to come when the room of any other transfer is judged
// (space_claim in recv_store.h); the batch's own files are judged each
// against the room left by the others.
//
// Folders of a file's name are made under the save directory one at a
// time, each relative to the one before (mkdirat, then openat with
// O_NOFOLLOW | O_DIRECTORY): a symbolic link planted anywhere on the way is
// never followed, and an existing real folder is entered. A folder made
// here is flushed into its parent before any file in it is answered.
#pragma once

#include "recv/receiver.h"

// Runs the session of the accepted batch in `seat`'s slot: answers the
// batch ACK "accepted", receives its files, and records each file's outcome
// as its verdict goes out (stored: the receiver's last file; failed: the
// last-error text "receive failed: NAME: REASON"). Files not received when
// the session ends early are recorded failed, "not received: " and why it
// ended. Returns with the connection closed; the caller records the batch.
// The batch's state: stored when every file was, else failed with the reason
// of its end or "N of M files failed".
void run_session(zarn::Receiver &rx, int slot, char reason[zarn::kReasonSize], bool *all_stored);
