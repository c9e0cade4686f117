// SPDX-License-Identifier: MIT
// A receiving peer for wire tests. It listens on 127.0.0.1 (an ephemeral port
// unless one is asked for), takes one connection, reads the transfer stream
// with its own decoding (independent of the library's codec) and answers as
// its script says. Every wait is bounded, so a broken sender cannot hang a
// test: a peer that hears nothing for kPeerTimeout seconds gives up.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

inline constexpr double kPeerTimeout = 30.0;

struct peer_script {
  enum class reply {
    ack,    // answer ACK after the checksum
    nak,    // answer NAK after the checksum
    byte,   // answer `byte` after the checksum
    none,   // close after the checksum without answering
  };
  reply answer = reply::ack;
  uint8_t byte = 0;
  // Read at most this many bytes of the stream, then close at once with a
  // reset (SO_LINGER 0). Negative: read the whole stream.
  int64_t close_after = -1;
  // Accept, then read nothing until release() (or the peer's end); then close
  // with a reset.
  bool stall = false;
  // After the header, read nothing until release_data() (or the peer's
  // end), like a receiver whose host has not decided yet.
  bool hold_data = false;
  // Read the whole stream, then wait for release() (or the peer's end)
  // before answering, like a receiver whose host has not decided yet.
  bool hold_verdict = false;
  // Bytes written right after the verdict byte, in the same write: a reason
  // line ("stored\n"), or anything else. Empty: the verdict alone, as a
  // receiver of the plain protocol answers.
  std::string after_verdict;
  // After the answer the peer ends its sending side at once (as a receiver
  // closes after its verdict) and waits for the sender to close. With this
  // set it keeps its side open instead, sending nothing more.
  bool hold_open_after_answer = false;
  // Answer (with `answer`, `byte` and `after_verdict`) as soon as this many
  // bytes of the stream have arrived, then close at once, the rest unread
  // (which makes the close a reset), like a receiver that refuses while the
  // data still flows. Negative: answer after the checksum.
  int64_t answer_after = -1;
};

// What arrived, decoded byte by byte from the little-endian stream.
struct peer_capture {
  bool accepted = false;        // a connection came in
  int sender_port = 0;          // the sender's local port of that connection
  std::string raw;              // every byte read, in order
  bool got_header = false;      // name length, name and size all arrived
  uint32_t name_length = 0;
  std::string name;
  uint64_t size = 0;
  std::string data;             // the data bytes that arrived (up to size)
  bool got_checksum = false;
  uint64_t checksum = 0;
  bool sender_closed = false;   // after the answer, the sender closed its end
};

class stream_peer {
 public:
  explicit stream_peer(peer_script script = {}, int port = 0);
  ~stream_peer();
  stream_peer(const stream_peer &) = delete;
  stream_peer &operator=(const stream_peer &) = delete;

  int port() const { return port_; }
  // Lets a stalled peer go on to close the connection.
  void release();
  // Lets a peer that holds the data go on reading it.
  void release_data();
  // True once a connection was accepted, within `seconds`.
  bool wait_accepted(double seconds);
  // True once the connection has been handled and closed, within `seconds`.
  bool wait_done(double seconds);
  // A copy of what arrived so far; complete once wait_done returned true.
  peer_capture capture() const;

 private:
  void run();
  void serve(int conn);
  // Reads up to n bytes into capture_.raw, honouring close_after. Returns
  // the bytes read, fewer when the sender closed, the budget ran out or the
  // peer timed out.
  std::string read_exact(int conn, std::size_t n);
  // Writes the script's answer: the verdict byte and after_verdict, in one
  // write. False when it did not go out whole.
  bool answer(int conn);

  peer_script script_;
  int listen_fd_ = -1;
  int port_ = 0;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  bool released_ = false;   // guarded by lock_
  bool data_released_ = false;  // guarded by lock_
  bool done_ = false;       // guarded by lock_
  bool budget_out_ = false; // peer thread only
  peer_capture capture_;    // guarded by lock_
  std::thread thread_;
};

// The descriptor, in this process, of an IPv4 socket whose local port is
// `port` (with a peer's capture().sender_port: the sender's end of the
// connection, which a reset leaves without a peer address), or -1.
int find_socket_with_local_port(int port);

// Waits up to `seconds` for `fd` to have received a reset or an end of
// stream (POLLERR, POLLHUP or POLLRDHUP). Consumes nothing.
bool wait_for_hangup(int fd, double seconds);
