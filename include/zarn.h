/* SPDX-License-Identifier: MIT */
/* zarn: move files between machines on one local IPv4 network.
 *
 * A host loads libzarn and drives it through the functions below: the
 * sixteen of version 1.0, five added in version 1.1 (offer ids, transfer
 * records and the send record, marked "Since 1.1") and seven added in
 * version 1.2 (secure transfers, the console switch and the receiver's
 * state, marked "Since 1.2") and three added in version 1.3 (several sends
 * at once, by id, marked "Since 1.3"), and in version 1.4 batches: many
 * files in one secure connection with one decision on the receiving side
 * (two functions and the receiver's batch fields, marked "Since 1.4"). It
 * polls for state, or blocks in zarn_send_transfer_wait or zarn_recv_wait;
 * the library never calls back into the host.
 *
 * Conventions
 *
 * 1. Results. A function that can fail returns an int: 0 on success, -1 on
 *    failure with the reason in zarn_last_error(). zarn_send_status() alone
 *    has four values (-2, 0, 1, -1). There are no other error codes.
 *
 * 2. Texts. Every `const char *` result points into storage owned by the
 *    library. Never free it. It is never NULL. zarn_version() is a constant,
 *    readable for the life of the process. The other texts are copies kept
 *    per calling thread: each changes at that thread's next call of the same
 *    function, and calls on other threads never disturb it, but it ends with
 *    its thread. A thread that hands such a text to another thread copies it
 *    first, unless it outlives the other's use of it.
 *
 * 3. The last-error text. Failures of exported calls and of library threads
 *    (a send that failed, a receive that failed, a full receive queue) write
 *    it; reading it never clears it (a send started with
 *    zarn_send_transfer_start or zarn_send_batch_start alone never writes
 *    it: its record holds the reason). Exactly these calls set it to "" when
 *    they succeed: zarn_send_start (and zarn_send_start_pinned),
 *    zarn_send_transfer_start, zarn_send_batch_start,
 *    zarn_recv_start,
 *    zarn_peers_start (unless discovery was already running on the requested
 *    port), zarn_recv_accept, zarn_recv_reject and zarn_recv_stop (when a
 *    receiver was running).
 *
 * 4. Threads. All state is process-wide: one sender, one receiver and one
 *    discovery service per process. The queries (status, progress, counts,
 *    fields, last error, version) may be called from any thread at any time.
 *    The start and stop functions of the receiver and of discovery must not
 *    run concurrently with each other; call them from one thread at a time.
 *    zarn_send_start may be called from several threads at once: at most one
 *    send runs. The sends by id (zarn_send_transfer_start, _field, _wait)
 *    run beside it, up to 64 at once, and all three may be called from any
 *    thread at any time.
 *
 * 5. Signals. zarn_send_start, zarn_recv_start and zarn_peers_start set
 *    SIGPIPE to be ignored for the whole process and never restore it.
 *
 * 6. Console. The sender prints its progress and outcome on standard error,
 *    unless the host switched that off (zarn_set_console). The sends by id
 *    print nothing, whatever the switch says. With the
 *    environment variable QV_ZARN_DEBUG set (to any value) the library also
 *    writes "[zarn-debug] " trace lines there.
 */
#ifndef ZARN_H
#define ZARN_H

#if defined(__GNUC__)
#define ZARN_API __attribute__((visibility("default")))
#else
#define ZARN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Sending ------------------------------------------------------------ */

/* Starts sending `file` to `host` ("name", "address", optionally ":port";
 * port 19876 when none is given) on a library thread and returns at once.
 * The file and the name are examined by that thread: a missing file still
 * starts, and shows later as status -1. The connection is given 10 s to be
 * established. Fails with "host and file required" for a NULL or empty
 * argument, "invalid port in target 'HOST'" when characters follow the last
 * ':' and they are not a whole decimal number from 1 to 65535 (a ':' that
 * ends the target names no port and stays part of the name), "send already
 * in progress" while a send runs, "send thread create failed". A failed send
 * sets the last-error text to "send failed: " and the reason
 * (zarn_send_field("reason")). */
ZARN_API int zarn_send_start(const char *host, const char *file);

/* State of the current or last send: 0 sending, 1 the last send was
 * confirmed by the receiver (stored and verified), -1 it failed (a refusal,
 * a mismatch, no answer or an unexpected one included), -2 no send started
 * yet. Never blocks. */
ZARN_API int zarn_send_status(void);

/* Fraction of the current or last file sent, 0.0 to 1.0. Never blocks. */
ZARN_API double zarn_send_progress(void);

/* ---- Receiving ---------------------------------------------------------- */

/* Listens for offers on TCP `port` (19876 when 0 or less; above 65535 is
 * refused) and stores accepted files in `dir` (created when missing; NULL
 * keeps the directory of the previous start; "" means the current directory).
 * Also starts discovery and advertises the port while the receiver runs.
 * Fails with "recv already running", "port N out of range ...", "socket()
 * failed: ...", "bind to port N failed: ...", "listen failed: ...", "accept
 * thread create failed". Should the receiver's wait for connections fail for
 * good, it stops taking offers by itself: it closes its port, stops
 * advertising, sets the last-error text "accept wait failed: ..." and counts
 * as stopped. Pending offers can still be decided; the next start first ends
 * them and any transfers still running (as zarn_recv_stop does), then begins
 * anew. Each start first removes from the save directory the temporary files
 * (".zarn-PID-XXXXXX.part") of receivers that are gone, and of the older
 * ".zarn-XXXXXX.part" form those unchanged for ten minutes that nobody has
 * open; never a file that a running receiver is writing.
 *
 * No sender address holds more than half the queue: an offer from an
 * address (other than a loopback one) that already has 8 offers pending or
 * being received is refused, "too many offers from this address". When an
 * offer finds all 16 slots taken, the slowest accepted transfer from another
 * address that, at its rate so far, would not end within its offered size at
 * 1 MiB/s plus a minute is broken off (failed, "too slow"), so that the
 * slot comes free for the next offer. */
ZARN_API int zarn_recv_start(int port, const char *dir);

/* Stops the receiver: refuses every pending offer, gives the transfers in
 * progress up to 30 s to end and then breaks off those still running (failed,
 * "receiver stopped"), and switches advertising off (discovery keeps
 * running). A transfer whose sender sends less than 64 KiB in 30 s ends
 * sooner (failed, "stalled"). Also ends what a receiver that stopped by
 * itself still holds. Does nothing when no receiver runs. */
ZARN_API void zarn_recv_stop(void);

/* Since 1.2. The receiver's state, as data: "" for an unknown or NULL field.
 * The text is the calling thread's own copy, valid until that thread's next
 * call of this function.
 *   "running"  "1" while the receiver takes offers, else "0" (never started,
 *              stopped, or stopped by itself)
 *   "reason"   why it stopped by itself, e.g. "accept wait failed: ...";
 *              "" while it runs and before its first start, and after a
 *              stop of a receiver that was running. Once it stopped by
 *              itself, kept until the next start (a zarn_recv_stop meanwhile
 *              included), whatever else writes the last-error text.
 *   "leftovers"  how many temporary files of receivers that are gone the
 *              last start removed from its save directory, decimal ("0"
 *              before the first start) */
ZARN_API const char *zarn_recv_field(const char *field);

/* Number of offers waiting for a decision, 0 to 16. Offers being received do
 * not count. */
ZARN_API int zarn_recv_pending_count(void);

/* A field of the index-th pending offer (0-based, in queue-slot order):
 * "name" (cut to 63 bytes), "size" (decimal bytes) or "ip" (dotted address).
 * "" for any other field, a NULL field or an index without an offer. Indices
 * shift as offers come and go. The text is the calling thread's own copy. */
ZARN_API const char *zarn_recv_pending_field(int index, const char *field);

/* Accepts the index-th pending offer: a library thread stores and verifies
 * the file. Fails with "no pending transfer N" or "worker thread create
 * failed" (the offer then stays pending). */
ZARN_API int zarn_recv_accept(int index);

/* Rejects the index-th pending offer: the sender is told and disconnected.
 * Fails with "no pending transfer N". */
ZARN_API int zarn_recv_reject(int index);

/* Full path of the last file received intact; "" before the first. The text
 * is the calling thread's own copy, valid until that thread calls this
 * function again. */
ZARN_API const char *zarn_recv_last_file(void);

/* ---- Discovery ---------------------------------------------------------- */

/* Starts peer discovery on UDP `port` (9877 when 0 or less and not running;
 * 0 or less keeps the running port; above 65535 is refused before anything
 * changes). Returns 0 at once, changing nothing, when discovery already runs
 * on that port; another port restarts it. Discovery probes for peers and
 * lists them; it advertises this host as a receiver only while
 * zarn_recv_start's receiver runs, so a host that only browses is listed by
 * others with receiver "0". Fails with "udp port N out of range", "udp
 * socket() failed: ...", "udp bind to N failed: ...", "peers thread create
 * failed". When the discovery thread ends by itself (its wait failed for
 * good) it sets "discovery wait failed: ..." and discovery counts as stopped:
 * the next start starts it anew. */
ZARN_API int zarn_peers_start(int port);

/* Stops discovery. The peer table keeps its last entries. */
ZARN_API void zarn_peers_stop(void);

/* Number of peers listed, 0 to 32: while discovery runs, those heard within
 * the last 6 seconds; after zarn_peers_stop, the last ones listed (nothing
 * expires them until discovery runs again). */
ZARN_API int zarn_peer_count(void);

/* A field of the index-th live peer (0-based, in table-slot order): "name",
 * "ip", "port" (19876 when the peer gave none between 1 and 65535) or, since
 * 1.1, "receiver": "1" when an advertisement from that peer (which only a
 * running receiver sends) was heard within the last 6 seconds, else "0". ""
 * for any other field, a NULL field or an index without a peer. The text is
 * the calling thread's own copy. */
ZARN_API const char *zarn_peer_field(int index, const char *field);

/* ---- Following offers and sends by id (since 1.1) ----------------------- */

/* Every offer filed into the queue gets an id: a positive int, increasing
 * with each filed offer, never reused while a host can still name it. Unlike
 * an index it never shifts, so a host that showed an offer decides the very
 * offer it showed. The records of the 256 most recently ended transfers are
 * kept (fixed storage); an older id gives empty fields. An offer refused
 * before it was filed (all 16 slots taken, or too many from its address)
 * takes the next id too (so ids can skip numbers that never showed as
 * pending): its record says "refused", reason "receive queue full" or "too
 * many offers from this address", and the 32 most recent of these are kept
 * apart, so that they never push out the record of a filed offer. A host
 * that wants to name such senders looks at the ids after the last one it
 * knows. Ids never run out: after 2147483647 (INT_MAX) they begin again at
 * 1, passing over every id still held by an offer pending or being received
 * or by a kept record. */

/* Since 1.1. The id of the index-th pending offer (same index rule as
 * zarn_recv_pending_field), or 0 when there is none. */
ZARN_API int zarn_recv_pending_id(int index);

/* Since 1.1. Accept or reject the pending offer with this id, exactly like
 * zarn_recv_accept / zarn_recv_reject. Fail with "no pending transfer with id
 * N" when no pending offer has it (already decided, refused at stop, or
 * unknown). */
ZARN_API int zarn_recv_accept_id(int id);
ZARN_API int zarn_recv_reject_id(int id);

/* Since 1.1. A field of the offer or transfer with this id; "" for an unknown
 * id or field. The text is the calling thread's own copy, valid until that
 * thread's next call of this function.
 *   "name"      the whole base name as received (up to 4095 bytes)
 *   "size"      the announced size in bytes, decimal
 *   "ip"        the sender's dotted address
 *   "state"     "pending", "receiving", "stored", "failed" or "refused"
 *               (rejected by the host, still pending when the receiver
 *               stopped, or refused before it was filed)
 *   "received"  data bytes stored so far, decimal
 *   "path"      the final path once stored, else ""
 *   "reason"    why a "failed" or "refused" transfer ended ("rejected",
 *               "receiver stopped", "stalled", "too slow", "checksum
 *               mismatch", "not enough space: ...", "too many offers from
 *               this address", ...); "" otherwise. It is also what the
 *               sender was told after the verdict (a stored file's line says
 *               "stored").
 *   "device_name"  (since 1.2) the sender's device name as discovery heard
 *               it from the sender's address, in a probe or an advertisement
 *               within the last 6 seconds: heard when the offer arrived, or
 *               at a later query of this field while the record lasts; ""
 *               while none was heard. Senders whose host runs discovery
 *               (zarn_peers_start) probe with their name every 2 seconds, so
 *               a sender needs no receiver of its own to be named. The name
 *               is what the network said, unchecked: any machine can claim
 *               any name. */
ZARN_API const char *zarn_recv_transfer_field(int id, const char *field);

/* ---- Batches on the receiving side (since 1.4) ------------------------- */

/* Since 1.4. A sender of 1.4 or later that sends many files at once
 * (zarn_send_batch_start) asks for a session in the TLS handshake, and the
 * receiver always agrees (plain offers, and secure ones that do not ask,
 * are received exactly as before). The files of a session are a batch: ONE
 * pending offer in one of the 16 slots, named by index and id as any
 * offer, accepted or rejected once with zarn_recv_accept / zarn_recv_reject
 * or zarn_recv_accept_id / zarn_recv_reject_id. A rejected batch writes
 * nothing (its sender hears "rejected"). An accepted one receives its files
 * one after another on its connection, each stored, verified and made
 * durable as a one-file offer is (under the first free of "name",
 * "name.1" ... "name.999" in its folder, never replacing anything) and each
 * answered to the sender on its own, with its reason. A file that fails
 * (its checksum, the disk, no room) fails alone and the batch goes on; a
 * connection that fails, stalls or is broken off by zarn_recv_stop, and a
 * file that is not the one announced ("not the announced file"), end the
 * batch: its files not received are then failed, "not received: " and why.
 * At most 256 files of a batch (and 64 MiB of their data) are received and
 * not yet answered.
 *
 * Names. Each file's name is the relative path its sender announced, '/'
 * between folders. Its folders are made in the save directory where
 * missing (mode 0755 less the umask) and entered where they exist as real
 * folders; a symbolic link found on the way is never followed (that file
 * fails "cannot create: ..."). A batch announcing a name that could lead
 * elsewhere (absolute, an empty, "." or ".." component, a '\\') is not
 * filed: its connection is closed unanswered, as a bad header is.
 *
 * Ids. A batch of N files with the id B holds the ids B .. B + N as one
 * block: file k (0-based) has the id B + 1 + k. The ids of files are no
 * offers: accepting or rejecting one fails ("no pending transfer with id
 * N").
 *
 * Fields of every offer, by zarn_recv_pending_field and
 * zarn_recv_transfer_field (the 1.1 and 1.2 fields keep their meaning; of a
 * batch, "name" is the batch's name as its sender gave it, e.g. a folder's
 * name or "a.txt and 2 more", "size" the total of its files, "received" the data
 * bytes of its files so far, "path" ""; its "state" is "stored" once every
 * file was stored, "failed" when one was not, with the "reason" why the
 * batch ended or "N of M files failed"):
 *   "kind"           "batch", or "file" for a one-file offer
 *   "files"          the number of files, decimal ("1" for a one-file offer)
 *   "first_id"       the id of the first file: B + 1 (a one-file offer's own id)
 *   "stored", "failed"  the files stored and failed so far (of a one-file
 *                    offer "1" or "0", as its state says)
 *   "sender_device"  the device name the batch's announcement carries, as
 *                    the sender's machine wrote it (escape it before
 *                    printing); "" for a one-file offer
 * Fields of file k, by zarn_recv_transfer_field(B + 1 + k, field), from the
 * moment the batch is filed (so that a host can list the names before it
 * decides): "name" (the relative path as announced, up to 4096 bytes),
 * "size", "state" ("pending", "receiving", "stored", "failed" or
 * "refused"), "received", "path" (the final path once stored), "reason"
 * (as for any record), "batch" (B), and the sender's "ip", "secure",
 * "fingerprint", "device" and "device_name" of its batch. The files of a
 * batch end in order, so a host can follow them with a cursor. Their records
 * stay as long as the batch's record (one of the 256 kept), except that the
 * ended batches together keep at most 262144 file records: beyond that the
 * oldest batches give theirs up (their files' fields are then "").
 *
 * zarn_recv_last_file follows every file stored; a file that fails sets the
 * last-error text "receive failed: NAME: REASON". The queue's rules hold
 * for a batch as for one offer: it counts as one offer of its address and
 * is refused as one (its record, without file records, among the offers
 * refused at once); its stall and "too slow" rules count its whole size
 * and its bytes; a stop refuses it while pending and breaks it off while
 * received; and its files not yet begun count, with their whole size, as
 * room still to come when the room of any other offer is judged. */

/* Since 1.4. Waits up to `timeout_ms` milliseconds (0 or less: does not
 * wait) until the receiver changed since the calling thread's previous call
 * of this function: an offer filed (or refused as it arrived), an offer
 * started receiving, an offer or transfer or a batch's file ended (stored,
 * failed, rejected, refused), or the receiver stopped by itself; a batch's
 * file that starts receiving wakes no one. Returns 1 when
 * something changed (always on a thread's first call), 0 when the time ran
 * out. It tells only that something changed, not what: the host then looks
 * at the queue and the records as it would on a timer, and changes that
 * come while it looks make its next call return at once, so none is
 * missed. Bytes arriving are no change (a progress display still reads
 * "received" on a timer). Any number of threads may wait, each with its
 * own count; the wait blocks on the changes themselves, without polling. */
ZARN_API int zarn_recv_wait(int timeout_ms);

/* Since 1.1. The state of the current or last send, unaffected by anything
 * else that writes the last-error text. The text is the calling thread's own
 * copy, valid until that thread's next call of this function; "" for an
 * unknown or NULL field.
 *   "state"   "idle", "connecting" (from the start until connected),
 *             "sending", "waiting" (every byte handed to the system, no
 *             verdict yet), "confirmed" or "failed"
 *   "phase"   (since 1.2) where a send under way is, finer than "state":
 *             "resolving" (from the start until the target's address is
 *             known), "connecting", "waiting" (connected; the receiver has
 *             not been seen taking the data: its host has not decided yet),
 *             "sending" (the receiver takes the data), "verifying" (every
 *             byte written, the receiver seen taking them; no verdict yet);
 *             "" when no send is under way. The sender sees the acceptance
 *             only in how the receiver's TCP window moves: once it offers
 *             room beyond what its buffers hold unread, or makes room with
 *             nothing more arrived. A file that those buffers (about 4 MiB)
 *             hold whole can therefore stay "waiting" until the verdict,
 *             also after the receiver accepted it; a larger one is seen
 *             taken within its first few MiB.
 *   "sent", "total"  bytes, decimal ("total" once the file was examined)
 *   "reason"  for "failed", the reason: "send failed: " and what the console
 *             says, e.g. "send failed: connect to 10.0.0.5:19876 failed:
 *             Connection timed out", "send failed: the receiver answered
 *             NAK: not enough space: 50000000 bytes offered, 20971520 free",
 *             "send failed: no verdict from receiver"; "" otherwise. A
 *             receiver that refuses while the data still flows is heard too:
 *             its verdict, not the failed write, is the reason.
 *   "target"  the address and port actually connected to, e.g.
 *             "10.0.0.5:19876"; "" until connected
 *   "receiver_reason"  (since 1.2) the receiver's own word on the file, as it
 *             sent it after its verdict: "stored", "rejected", "receive
 *             queue full", "checksum mismatch", "not enough space: ...";
 *             printable ASCII, at most 159 bytes, from the network. "" until
 *             the verdict, and from a receiver that sends none (before 1.2)
 * A host that draws its own progress from these fields switches the
 * sender's console lines off with zarn_set_console(0). */
ZARN_API const char *zarn_send_field(const char *field);

/* Since 1.2. Switches the library's console output on standard error off
 * (0) or on (1): the sender's "zarn: " lines ("zarn: sending ...", the
 * outcome), its progress line and its "error: " lines. Returns the setting
 * before the call, 1 on or 0 off; any other value changes nothing and
 * returns the current setting. Until a host calls it, the environment
 * variable QV_ZARN_QUIET decides: the output is off while it exists (any
 * value, the empty one included; read anew at each line) and on otherwise.
 * Once called, the call's setting holds whatever the environment says.
 * The "[zarn-debug] " traces follow QV_ZARN_DEBUG alone. May be called from
 * any thread at any time; a send under way follows it from its next line. */
ZARN_API int zarn_set_console(int on);

/* ---- Several sends at once, by id (since 1.3) -------------------------- */

/* Beside the one send of zarn_send_start, a host may run up to 64 sends at
 * once, each followed by its id through a record of its own. Ids are 1, 2,
 * 3, ... in the order of the starts that succeeded, never reused in the
 * process. These sends print nothing on the console (no progress line, no
 * "zarn: " or "error: " line, whatever zarn_set_console says) and never
 * write the last-error text once started: a host that runs several draws
 * its own lines, and everything is in the records. The records of the sends
 * under way and of the 256 that ended most recently are kept; an older id
 * gives "" for every field. The worker thread of a send that ended is joined
 * by the next zarn_send_transfer_start or zarn_send_transfer_wait, or at the
 * process's normal exit. */

/* Since 1.3. Starts one send of `file` to `target` (the rules of
 * zarn_send_start for both, connection time limit included) on a library
 * thread of its own, alongside any others, and returns its id at once. With
 * `fingerprint` NULL the send is plain, as zarn_send_start's; "" sends
 * inside TLS accepting any key (the record's "fingerprint" then tells which
 * one the receiver presented); a fingerprint sends inside TLS pinned to it,
 * as zarn_send_start_pinned. Returns -1 with the last-error text "host and
 * file required", "invalid port in target 'HOST'" (worded and judged as for
 * zarn_send_start), "invalid fingerprint 'X'", "no identity open" (a secure
 * send without an open identity), "too many sends under way" (64 run
 * already), "no send id left in this process" (after id 2147483647), "send
 * thread create failed"; a refused start takes no id. */
ZARN_API int zarn_send_transfer_start(const char *target, const char *file, const char *fingerprint);

/* Since 1.3. A field of the send with this id, with the meanings
 * zarn_send_field gives them: "state", "phase", "sent", "total", "reason",
 * "receiver_reason", "target", "secure" ("1" for a send inside TLS) and
 * "fingerprint"; and "file", the path as given to the start. "" for an
 * unknown id or field, a NULL field, and an id whose record is no longer
 * kept. The text is the calling thread's own copy, valid until that
 * thread's next call of this function. */
ZARN_API const char *zarn_send_transfer_field(int id, const char *field);

/* Since 1.3. Waits up to `timeout_ms` milliseconds (0 or less: does not
 * wait) for a send started with zarn_send_transfer_start to end that no
 * earlier call returned, and returns its id; 0 when none ended within the
 * time. Every ended send is returned exactly once, in the order they ended
 * (confirmed or failed: its record says which), whichever thread calls.
 * The wait blocks on the ends themselves, so a host with many sends in
 * flight waits without polling. Ended sends wait for this call without
 * limit, as ids: a host that never calls it keeps a few bytes per send. */
ZARN_API int zarn_send_transfer_wait(int timeout_ms);

/* Since 1.4. Starts a batch: `count` files sent to `target` inside TLS on
 * one library thread, with one decision on the receiver's side, and returns
 * the batch's id B at once; file k (0-based) has the id B + 1 + k (a batch
 * takes count + 1 ids of those of zarn_send_transfer_start). `files` are
 * the local paths; `names` the relative names announced for them ("a/b.txt",
 * '/' between folders; NULL, or a NULL entry: each file's base name); `name`
 * the batch's name the receiver is asked about (NULL: the first file's name,
 * and " and N more" for N more files). `fingerprint` is "" to accept any key
 * or the fingerprint the receiver must present, as for
 * zarn_send_transfer_start; NULL is refused: a batch is always secure.
 *
 * A receiver of 1.4 or later agrees to a session: the batch is announced
 * (names and sizes), the receiver's host accepts or rejects it once (the
 * wait for that answer has no time limit: a person decides; the peer is
 * watched as for any send), then the files go one after another on the
 * same connection without waiting for each verdict (at most 256 files and
 * 64 MiB of data ahead of the verdicts). A receiver that does not agree
 * (before 1.4) gets the files one connection each, in order, each as the
 * stream of zarn_send_transfer_start and each an offer of its own there. A
 * file that cannot be opened is not sent and fails; one that cannot be read
 * to its end fails, and the receiver stores nothing of it; the others go on.
 *
 * Counts as one of the 64 sends under way. zarn_send_transfer_wait returns
 * every file's id as the file ends, in the files' order, and B once after
 * the last. The records of the batch and of its files are kept together
 * (the batch counts as one of the 256 ended records kept), read with
 * zarn_send_transfer_field:
 *   batch B   "state" ("connecting", "sending", "waiting", then "confirmed"
 *             when every file was confirmed, else "failed"), "phase"
 *             ("resolving", "connecting", "waiting" while the receiver's
 *             host decides, "sending", "verifying" once every byte is
 *             written, "" once ended), "files",
 *             "first_id" (B + 1), "done", "confirmed", "failed" (files so
 *             far), "sent" and "total" (bytes of all files), "name",
 *             "target", "secure" ("1"), "fingerprint", "session" ("1" the
 *             receiver agreed to a session, "0" one connection per file, ""
 *             until the handshake), "receiver_reason" (the receiver's answer
 *             to the batch: "accepted", "rejected", "receive queue full",
 *             ...), "reason" ("" when every file was confirmed, else e.g.
 *             "send failed: the receiver answered NAK: rejected", "send
 *             failed: connect to ... failed: ...", "send failed: 2 of 10
 *             files failed")
 *   file ids  "state" ("connecting" until its stream begins, then
 *             "sending", "waiting", "confirmed" or "failed"), "phase"
 *             ("waiting" for its turn, "sending", "verifying"), "sent",
 *             "total", "reason",
 *             "receiver_reason" (the receiver's word on this file: "stored",
 *             "checksum mismatch", ...), "target", "secure", "fingerprint",
 *             "file" (the path given), "name" (as announced), "batch" (B)
 * Returns -1 with the last-error text "host and files required" (no
 * target, no files or a count below 1), "a batch holds 1 to 65536 files",
 * "invalid port in target 'HOST'", "a batch is sent inside TLS" (fingerprint
 * NULL), "invalid fingerprint 'X'", "no identity open", "no path for file
 * K of the batch", "invalid file name 'N'" (empty, absolute, with a ".." or
 * "." component, an empty component, a '\\' or a component over 255 bytes),
 * "the names of a batch take at most 1048576 bytes", "invalid batch name:
 * 1 to 4095 bytes", "too many sends under way", "no send id left in this
 * process", "send thread create failed"; a refused start takes no id. */
ZARN_API int zarn_send_batch_start(const char *target, const char *fingerprint, const char *name,
                                   const char *const *files, const char *const *names, int count);
/* ---- Secure transfers (since 1.2) -------------------------------------- */

/* A host that opens an identity (a key pair and a self-signed certificate)
 * can send and receive secure transfers: TLS 1.3 on the same port and with
 * the same stream inside (name, size, data, checksum, verdict), mutually
 * authenticated by keys. No certificate authority is involved: each side
 * accepts any self-signed certificate during the handshake and trust is
 * decided by the key's fingerprint (the sender pins the receiver's; the
 * receiver's host reads the sender's from the offer). A fingerprint is
 * "SHA256:" followed by the unpadded base64 of the SHA-256 of the
 * certificate's DER SubjectPublicKeyInfo (43 characters), as OpenSSH writes
 * key fingerprints. Plain transfers (zarn_send_start) keep working beside
 * them; a receiver with an identity takes both on one port, telling them
 * apart by their first bytes. While an identity is open and the receiver
 * runs, its discovery advertisements carry the fingerprint ("fp"), which
 * zarn_peer_field(i, "fingerprint") gives on the other machines. */

/* Since 1.2. Opens this host's identity in the folder `dir`: loads the
 * Ed25519 key "key.pem" (PKCS#8 PEM) and the certificate "cert.pem" there,
 * or creates them on first use (the folder and its missing parents with
 * mode 0700, the key 0600, the certificate 0644; written under temporary
 * names and linked into place, so two processes opening one new folder at
 * once end up with the same key). The certificate's subject (its common
 * name) carries the device name, so a receiver learns the sender's name
 * from its key; a certificate that is missing, unreadable, not of that key
 * or of another device name is made anew from the key (the fingerprint
 * stays, since it is the key's). A key that others (group or world) may
 * read or write is refused, as ssh refuses one. Replaces an identity opened
 * before; transfers under way keep the one they began with. Fails with a
 * text that names the file and the reason, e.g. "identity key
 * /home/me/.config/zarn/key.pem: permissions 0644 are too open (others can
 * read it); it must be 0600", "identity key ...: not an Ed25519 private
 * key", "identity folder ...: cannot create: ...", "identity folder
 * required" (NULL or ""). A failure keeps the identity opened before. */
ZARN_API int zarn_identity_open(const char *dir);

/* Since 1.2. The fingerprint of the open identity's key, e.g.
 * "SHA256:" and 43 characters; "" before an identity is open. The text is
 * the calling thread's own copy. */
ZARN_API const char *zarn_identity_fingerprint(void);

/* Since 1.2. A short code for a pair of keys that two people can compare on
 * their screens, e.g. "4821-0937": the same on both machines whichever
 * fingerprint comes first (the two are put in sorted order; the code is the
 * first 8 bytes of the SHA-256 of "A\nB", big-endian, modulo 10^8, in two
 * groups of four digits). "" when either argument is not a fingerprint (or
 * NULL). The text is the calling thread's own copy. */
ZARN_API const char *zarn_verification_code(const char *fingerprint_a, const char *fingerprint_b);

/* Since 1.2. Starts a secure send of `file` to `target` (as zarn_send_start,
 * same rules and same fields) inside TLS 1.3, presenting this host's
 * certificate. The receiver must present the key whose fingerprint is
 * `fingerprint`; that is checked right after the handshake, before a byte of
 * the header (the file's name) is sent. An empty (or NULL) `fingerprint`
 * encrypts all the same but accepts any key (first contact):
 * zarn_send_field("fingerprint") then tells which key the receiver
 * presented. Sends to the same receiver resume the TLS session of the last
 * one, which spares most of the handshake's work. Fails at once, besides
 * the failures of zarn_send_start, with "no identity open" and with
 * "invalid fingerprint 'X'" for a text that is not empty and not a
 * fingerprint. A send that failed has, among others, the reasons (after
 * "send failed: ") "receiver presented SHA256:X, expected SHA256:Y",
 * "receiver does not accept secure transfers" (it closed the connection at
 * the handshake, as receivers without an identity and older ones do) and
 * "secure handshake with ADDRESS:PORT failed: ...". */
ZARN_API int zarn_send_start_pinned(const char *target, const char *file, const char *fingerprint);

/* Since 1.2. With `on` non-zero the receiver refuses plain offers (those of
 * zarn_send_start): each gets NAK right after its header, with an id and a
 * record of its own (state "refused", reason "plain offer refused: this
 * receiver takes secure transfers only", kept with the offers refused with
 * the queue full). 0 takes plain offers again (the default). The switch
 * holds for the life of the process, across receiver starts. Fails with "no
 * identity open" when `on` is non-zero and no identity is open (such a
 * receiver could take nothing at all); the switch is then unchanged. */
ZARN_API int zarn_recv_secure_only(int on);

/* Fields added in 1.2:
 *   zarn_recv_pending_field and zarn_recv_transfer_field:
 *     "secure"       "1" for an offer that came inside TLS, "0" for a plain one
 *     "fingerprint"  the sender's key fingerprint; "" for a plain offer
 *     "device"       the name in the sender's certificate (its subject's
 *                    common name, as the sender's machine wrote it: escape it
 *                    before printing); "" for a plain offer
 *   zarn_send_field:
 *     "secure"       "1" for a send started with zarn_send_start_pinned,
 *                    "0" for a plain one, "" before the first start
 *     "fingerprint"  the key the receiver presented, once the handshake is
 *                    done (also when it was not the pinned one); "" before,
 *                    and for a plain send
 *   zarn_peer_field:
 *     "fingerprint"  the fingerprint the peer last advertised; "" for a peer
 *                    that advertised none (or none of that form)
 * zarn_recv_pending_field cuts every field to 63 bytes, as for 1.0 (a
 * fingerprint has 50); zarn_recv_transfer_field gives them whole. */

/* ---- Reporting ---------------------------------------------------------- */

/* The text of the last failure, "" when none since the last clearing call.
 * The text is the calling thread's own copy, valid until that thread calls
 * zarn_last_error() again. */
ZARN_API const char *zarn_last_error(void);

/* The library's version, "1.4.0". */
ZARN_API const char *zarn_version(void);

#ifdef __cplusplus
}
#endif

#endif /* ZARN_H */
