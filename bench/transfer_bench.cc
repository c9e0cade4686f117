// SPDX-License-Identifier: MIT
// One file over loopback: our sender to our receiver, beside a raw copy with
// the same piece size and socket settings but no checksum, and socat; and,
// for what a durable verdict costs, socat into `dd conv=fdatasync` and the
// disk's own rate (`dd if=/dev/zero conv=fdatasync`).
//
//   transfer_bench [--size 1g] [--runs 5] [--pin CPU[,CPU]] [--dir BASE] [--name NAME]
//                  [--methods zarn,raw,socat,socat+dd,dd,zarn@tmpfs,socat@tmpfs,zarn+tls,socat+tls,...]
//
// Each method runs as two processes, a sending and a receiving one, so that
// the CPU time of each side is its process's own (wait4). The runs are
// interleaved, method by method and run by run, with the order rotated each
// run. The input is page-cached; every run writes a fresh output file in a
// temporary directory beside the input, checks it against the input and
// deletes it, so that no run measures the writeback of an earlier one.
//
// Time of a run: from the moment the sender starts (just before
// zarn_send_start, connect, or the exec of socat) to the moment the receiving
// side has finished: our receiver has verified the checksum and recorded the
// file, the raw receiver has written the last byte and closed the file, the
// receiving socat has exited.
//
// --pin CPU runs both ends on one core; --pin A,B puts the sender on A and
// the receiver on B. Besides zarn, raw and socat, a method may be our stream
// written here without the library ("stream"), a pair of different ends
// ("zarn>stream") and variants of the raw copy or the stream ("+hash",
// "+smart", ...; see parse_side): they show where the time goes and what a
// change to our data path would bring.
//
// A method ending in "@tmpfs" writes its output into a tmpfs that the
// benchmark mounts for itself, where flushing costs nothing: the page-cache
// comparison. "socat+dd" is socat receiving into a pipe to
// `dd of=FILE bs=256k conv=fdatasync` (the durable baseline: the file is on
// the disk when dd exits); "dd" writes the same number of zero bytes with
// `dd ... conv=fdatasync` and no network at all (the disk's own sequential
// rate; its output is checked by size only).
//
// "zarn+tls" is the library's secure transfer (zarn_send_start_pinned, each
// end with an identity of its own made in the work directory), "socat+tls"
// its baseline: `socat OPENSSL-LISTEN:...` receiving from `socat ...
// OPENSSL:...` (TLS 1.3, a throwaway Ed25519 certificate, no verification),
// file to file like "socat".
//
// The binary runs itself in private network and mount namespaces (our
// receiver starts discovery, which broadcasts; the tmpfs is private).
// Roles (--role ...) are its own children.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "proto/xxh64.h"
#include "zarn.h"

namespace {

using bench::now;

struct options {
  uint64_t size = 1ULL << 30;
  int runs = 5;
  int cpu_send = -1, cpu_recv = -1;
  std::string dir;
  std::string name = "input.bin";  // the input's file name, which sets the header's length
  std::vector<std::string> methods = {"zarn", "raw", "socat"};
  bool fadvise = false;  // role flag; set through a method such as "raw+fadvise"
  // raw copy variants (method "raw+hash+waitall" and so on)
  bool hash = false, waitall = false;
  bool stream = false;  // speak our transfer stream: header, data, checksum, verdict
  std::string align = "malloc";  // where the piece buffer sits: malloc, page, smart
  int sockbuf = bench::kSocketBuffer;  // 0: leave the system's buffer sizing alone
  bool secure = false;   // zarn roles: a secure transfer
  std::string identity;  // zarn roles with --secure: the identity's folder
  // role arguments
  std::vector<std::string> wrap_send, wrap_recv;  // e.g. "strace -c -f -o FILE"
  std::string role, file, out;
  int port = 0;
};

std::vector<std::string> split(const std::string &s, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto at = s.find(sep, start);
    parts.push_back(s.substr(start, at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

bool parse(int argc, char **argv, options *o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string *v) {
      if (i + 1 >= argc) return false;
      *v = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--size") {
      if (!value(&v) || !bench::parse_size(v, &o->size)) return false;
    } else if (a == "--runs") {
      if (!value(&v) || (o->runs = std::atoi(v.c_str())) < 1) return false;
    } else if (a == "--pin") {
      if (!value(&v)) return false;
      auto cpus = split(v, ',');
      o->cpu_send = std::atoi(cpus[0].c_str());
      o->cpu_recv = std::atoi(cpus.size() > 1 ? cpus[1].c_str() : cpus[0].c_str());
    } else if (a == "--dir") {
      if (!value(&o->dir)) return false;
    } else if (a == "--name") {
      if (!value(&o->name) || o->name.empty() || o->name.size() > 255 ||
          o->name.find('/') != std::string::npos)
        return false;
    } else if (a == "--methods") {
      if (!value(&v)) return false;
      o->methods = split(v, ',');
    } else if (a == "--fadvise") {
      o->fadvise = true;
    } else if (a == "--wrap-send" || a == "--wrap-recv") {
      if (!value(&v)) return false;
      (a == "--wrap-send" ? o->wrap_send : o->wrap_recv) = split(v, ' ');
    } else if (a == "--hash") {
      o->hash = true;
    } else if (a == "--align") {
      if (!value(&o->align)) return false;
    } else if (a == "--stream") {
      o->stream = o->hash = true;
    } else if (a == "--waitall") {
      o->waitall = true;
    } else if (a == "--sockbuf") {
      if (!value(&v)) return false;
      o->sockbuf = std::atoi(v.c_str());
    } else if (a == "--secure") {
      o->secure = true;
    } else if (a == "--identity") {
      if (!value(&o->identity)) return false;
    } else if (a == "--role") {
      if (!value(&o->role)) return false;
    } else if (a == "--file") {
      if (!value(&o->file)) return false;
    } else if (a == "--out") {
      if (!value(&o->out)) return false;
    } else if (a == "--port") {
      if (!value(&v)) return false;
      o->port = std::atoi(v.c_str());
    } else {
      return false;
    }
  }
  return true;
}

// The process's read and write system calls so far (all its threads), from
// /proc/self/io: how finely each side cut the data.
void print_io_counts() {
  long r = 0, w = 0;
  if (std::FILE *f = std::fopen("/proc/self/io", "r")) {
    char key[32];
    long v;
    while (std::fscanf(f, "%31s %ld", key, &v) == 2) {
      if (std::strcmp(key, "syscr:") == 0) r = v;
      if (std::strcmp(key, "syscw:") == 0) w = v;
    }
    std::fclose(f);
  }
  std::printf("io %ld %ld\n", r, w);
}

bool wait_for_go() {
  char line[16];
  return std::fgets(line, sizeof line, stdin) && std::strncmp(line, "go", 2) == 0;
}

// ---- roles: our library ---------------------------------------------------

// Opens the role's identity when its transfer is a secure one.
bool open_identity(const options &o) {
  if (!o.secure || zarn_identity_open(o.identity.c_str()) == 0) return true;
  std::fprintf(stderr, "identity_open: %s\n", zarn_last_error());
  return false;
}

int role_zarn_recv(const options &o) {
  if (!open_identity(o)) return 1;
  if (zarn_recv_start(o.port, o.out.c_str()) != 0) {
    std::fprintf(stderr, "recv_start: %s\n", zarn_last_error());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  // Polls finely until the offer is accepted (the sender stalls meanwhile),
  // then once a millisecond: the end is seen at most 1 ms late, and the polls
  // cost this process little CPU time.
  const double deadline = now() + 3600;
  bool accepted = false;
  int rc = 1;
  while (now() < deadline) {
    if (!accepted && zarn_recv_pending_count() > 0) accepted = zarn_recv_accept(0) == 0;
    if (*zarn_recv_last_file()) {
      std::printf("t1 %.9f\nfile %s\n", now(), zarn_recv_last_file());
      print_io_counts();
      rc = 0;
      break;
    }
    const char *err = zarn_last_error();
    if (std::strncmp(err, "receive failed", 14) == 0) {
      std::fprintf(stderr, "%s\n", err);
      break;
    }
    bench::sleep_s(accepted ? 0.001 : 0.0001);
  }
  std::fflush(stdout);
  zarn_recv_stop();
  zarn_peers_stop();
  return rc;
}

int role_zarn_send(const options &o) {
  if (!open_identity(o)) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  if (!wait_for_go()) return 1;
  const std::string target = "127.0.0.1:" + std::to_string(o.port);
  const double t0 = now();
  const int started = o.secure ? zarn_send_start_pinned(target.c_str(), o.file.c_str(), "")
                               : zarn_send_start(target.c_str(), o.file.c_str());
  if (started != 0) return 1;
  const double deadline = t0 + 3600;
  int status;
  // The time of the run is taken by the receiving side; this poll only waits.
  while ((status = zarn_send_status()) == 0 && now() < deadline) bench::sleep_s(0.002);
  std::printf("t0 %.9f\nend %.9f\nstatus %d\n", t0, now(), status);
  print_io_counts();
  return status == 1 ? 0 : 1;
}

// ---- roles: the raw copy --------------------------------------------------

// The piece buffer of the raw roles and where in it a piece goes.
//  malloc: plain malloc, as the library did before it placed its pieces
//          (glibc serves 256 KiB from mmap, so the buffer starts 16 bytes
//          into a page);
//  page:   page-aligned;
//  smart:  page-aligned, with each piece placed so that no kernel copy runs
//          with its destination 1 to 63 bytes ahead of its source modulo
//          4 KiB (the case in which this machine's `rep movsb` is an order of
//          magnitude slower), as the library places them.
struct piece_buffer {
  std::unique_ptr<char, void (*)(void *)> mem{nullptr, std::free};
  char *base = nullptr;
  std::string mode;
  explicit piece_buffer(const std::string &m) : mode(m) {
    if (mode == "malloc") {
      mem.reset(static_cast<char *>(std::malloc(bench::kChunk)));
    } else {
      mem.reset(static_cast<char *>(std::aligned_alloc(4096, bench::kChunk + 4096)));
    }
    base = mem.get();
  }
  // Sender: the file is read at page-aligned offsets (copy page cache ->
  // buffer, wants the buffer offset o = 0 or >= 64) and the bytes land in
  // the socket's page fragments at the stream offset, i.e. header + data
  // offset (copy buffer -> fragment, wants (header - o) mod 4096 outside
  // 1..63).
  char *send_piece(uint64_t header) const {
    if (mode != "smart") return base;
    const uint64_t h = header % 4096;
    return base + (h == 0 || h >= 64 ? h : 64);
  }
  // Receiver: the piece arrives from fragments at stream offset header +
  // received and goes to the page cache at file offset `received`. Placing
  // it at buffer offset received mod 4096 makes the file copy exact and the
  // socket copy run `header` bytes behind, which is fast unless the header
  // ends 1..63 bytes before a 4 KiB boundary (then 64 bytes further on).
  char *recv_piece(uint64_t header, uint64_t received) const {
    if (mode != "smart") return base;
    const uint64_t h = header % 4096;
    const uint64_t y = h >= 4096 - 63 ? 64 : 0;
    return base + (received + y) % 4096;
  }
};

// Our stream's little-endian fields, byte by byte, written here again so that
// a fault in the library's codec cannot hide behind the same code.
void put_le(uint8_t *out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t get_le(const uint8_t *in, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(in[i]) << (8 * i);
  return v;
}
bool read_exact(int fd, void *buf, std::size_t n) {
  char *p = static_cast<char *>(buf);
  while (n > 0) {
    ssize_t r = recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// The library's socket settings, or with --sockbuf 0 the system's own
// buffer sizing (autotuning) with TCP_NODELAY alone.
void tune(int fd, int sockbuf) {
  if (sockbuf == bench::kSocketBuffer) return bench::tune(fd);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (sockbuf <= 0) return;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sockbuf, sizeof sockbuf);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sockbuf, sizeof sockbuf);
}

int listen_on(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Receives exactly `size` bytes, one recv of at most a piece and one write per
// piece, as our receiver does; hashes and speaks our stream only when asked.
int role_raw_recv(const options &o) {
  int lfd = listen_on(o.port);
  if (lfd < 0) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  close(lfd);
  if (fd < 0) return 1;
  tune(fd, o.sockbuf);
  uint64_t size = o.size, header_bytes = 0;
  if (o.stream) {
    uint8_t len[4], name[4096], field[8];
    if (!read_exact(fd, len, 4)) return 1;
    const uint32_t n = get_le(len, 4);
    if (n < 1 || n > sizeof name || !read_exact(fd, name, n) || !read_exact(fd, field, 8)) return 1;
    size = get_le(field, 8);
    header_bytes = 12 + n;
  }
  int out = open(o.out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  piece_buffer buffer(o.align);
  xxh64_state h;
  xxh64_init(&h);
  uint64_t got = 0;
  while (out >= 0 && got < size) {
    std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(bench::kChunk, size - got));
    char *piece = buffer.recv_piece(header_bytes, got);
    ssize_t n = recv(fd, piece, want, o.waitall ? MSG_WAITALL : 0);
    if (n <= 0) break;
    if (o.hash) xxh64_update(&h, piece, static_cast<std::size_t>(n));
    if (write(out, piece, static_cast<std::size_t>(n)) != n) break;
    got += static_cast<uint64_t>(n);
  }
  if (out >= 0) close(out);
  bool ok = got == size;
  if (o.stream) {
    uint8_t field[8];
    ok = ok && read_exact(fd, field, 8) && get_le(field, 8) == xxh64_digest(&h);
    const uint8_t verdict = ok ? 0x06 : 0x15;
    ok = bench::write_all(fd, &verdict, 1) && ok;
  }
  std::printf("t1 %.9f\n", now());
  print_io_counts();
  close(fd);
  return ok ? 0 : 1;
}

// Reads the file in pieces and writes each with one blocking send loop, as our
// sender does; hashes and speaks our stream only when asked to.
int role_raw_send(const options &o) {
  std::printf("ready\n");
  std::fflush(stdout);
  if (!wait_for_go()) return 1;
  const double t0 = now();
  int in = open(o.file.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return 1;
  if (o.fadvise) posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(o.port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return 1;
  tune(fd, o.sockbuf);
  bool ok = true;
  uint64_t header_bytes = 0;
  if (o.stream) {
    const std::string name = o.file.substr(o.file.rfind('/') + 1);
    uint8_t header[12 + 4096];
    put_le(header, name.size(), 4);
    std::memcpy(header + 4, name.data(), name.size());
    put_le(header + 4 + name.size(), bench::file_size(o.file), 8);
    header_bytes = 12 + name.size();
    ok = bench::write_all(fd, header, header_bytes);
  }
  piece_buffer buffer(o.align);
  char *piece = buffer.send_piece(header_bytes);
  xxh64_state h;
  xxh64_init(&h);
  ssize_t n;
  while (ok && (n = read(in, piece, bench::kChunk)) > 0) {
    if (o.hash) xxh64_update(&h, piece, static_cast<std::size_t>(n));
    ok = bench::write_all(fd, piece, static_cast<std::size_t>(n));
  }
  if (ok && o.stream) {
    uint8_t field[8], verdict = 0;
    put_le(field, xxh64_digest(&h), 8);
    ok = bench::write_all(fd, field, 8) && read_exact(fd, &verdict, 1) && verdict == 0x06;
  }
  close(fd);
  close(in);
  std::printf("t0 %.9f\n", t0);
  print_io_counts();
  return ok ? 0 : 1;
}

// ---- the driver -------------------------------------------------------------

struct figures {
  bool ok = false;
  double seconds = 0, cpu_send = 0, cpu_recv = 0;
  double calls_send = -1, calls_recv = -1;  // read+write system calls; -1 unknown
};

double io_calls(const std::string &counts) {
  long r = 0, w = 0;
  return std::sscanf(counts.c_str(), "%ld %ld", &r, &w) == 2 ? static_cast<double>(r + w) : -1;
}

struct driver {
  options opt;
  std::string self, work, input, log;
  std::string tmpfs;  // a tmpfs directory for the "@tmpfs" methods; empty: none
  int next_port = 21000;

  std::vector<std::string> role(const std::string &name, int port) const {
    std::vector<std::string> args =
        name.find("send") != std::string::npos ? opt.wrap_send : opt.wrap_recv;
    args.insert(args.end(), {self, "--role", name, "--port", std::to_string(port), "--size",
                             std::to_string(opt.size)});
    return args;
  }

  void tell_failure(const std::string &what) const {
    std::fprintf(stderr, "%s failed; see %s\n", what.c_str(), log.c_str());
  }

  figures finish(bench::child &send, bench::child &recv, double t0, double t1,
                 const std::string &out) const {
    figures f;
    std::string io;
    if (send.hear_key("io", &io, 60)) f.calls_send = io_calls(io);
    if (recv.hear_key("io", &io, 60)) f.calls_recv = io_calls(io);
    bool sent = send.wait(60), received = recv.wait(60);
    f.cpu_send = send.cpu_seconds();
    f.cpu_recv = recv.cpu_seconds();
    f.seconds = t1 - t0;
    f.ok = sent && received && t1 > t0 && bench::same_content(input, out);
    std::remove(out.c_str());
    return f;
  }

  // One side of a pair: "zarn" (the library) or "raw" with "+flag" variants:
  // +hash (XXH64 of the data), +stream (our transfer stream, written in this
  // benchmark: header, data, checksum, verdict; implies +hash), +waitall
  // (full pieces per recv), +fadvise (a sequential-read hint on the input),
  // +tls (zarn only: the secure transfer),
  // +autobuf (no buffer sizes set, the system's autotuning), +page and
  // +smart (where the piece buffer sits, see piece_buffer).
  struct side {
    bool zarn = false;
    std::vector<std::string> flags;
    bool secure() const { return std::find(flags.begin(), flags.end(), "--secure") != flags.end(); }
  };
  static side parse_side(const std::string &text) {
    side s;
    auto parts = split(text, '+');
    s.zarn = parts[0] == "zarn";
    if (parts[0] == "stream") s.flags.push_back("--stream");
    for (std::size_t i = 1; i < parts.size(); ++i) {
      const std::string &f = parts[i];
      if (f == "hash" || f == "stream" || f == "waitall" || f == "fadvise") s.flags.push_back("--" + f);
      if (f == "autobuf") s.flags.insert(s.flags.end(), {"--sockbuf", "0"});
      if (f == "page" || f == "smart") s.flags.insert(s.flags.end(), {"--align", f});
      if (f == "tls" && s.zarn) s.flags.push_back("--secure");
    }
    return s;
  }

  // A method is "SENDER>RECEIVER" or one name for both ends ("zarn", "raw",
  // "raw+hash", "stream"): "zarn>stream" is our sender against the stream
  // receiver of this benchmark, which shows each end's share.
  figures run_pair(const std::string &method, const std::string &base, int n) {
    auto arrow = method.find('>');
    const side snd = parse_side(method.substr(0, arrow));
    const side rcv = parse_side(arrow == std::string::npos ? method : method.substr(arrow + 1));
    const int port = next_port++;
    const std::string save = base + "/out-" + std::to_string(n) + "-" + std::to_string(port);
    std::string out = save;
    auto args = role(rcv.zarn ? "zarn-recv" : "raw-recv", port);
    args.insert(args.end(), {"--out", save});
    args.insert(args.end(), rcv.flags.begin(), rcv.flags.end());
    if (rcv.secure()) args.insert(args.end(), {"--identity", work + "/id-recv"});
    if (rcv.zarn) out = save + "/" + input.substr(input.rfind('/') + 1);
    bench::child recv(args, opt.cpu_recv, log);
    std::string v;
    if (!recv.hear_key("ready", &v, 20)) return tell_failure(method + " receiver start"), figures{};
    args = role(snd.zarn ? "zarn-send" : "raw-send", port);
    args.insert(args.end(), {"--file", input});
    args.insert(args.end(), snd.flags.begin(), snd.flags.end());
    if (snd.secure()) args.insert(args.end(), {"--identity", work + "/id-send"});
    bench::child send(args, opt.cpu_send, log);
    if (!send.hear_key("ready", &v, 20)) return tell_failure(method + " sender start"), figures{};
    send.say("go");
    std::string t0, t1;
    if (!recv.hear_key("t1", &t1, 3600) || !send.hear_key("t0", &t0, 60))
      return tell_failure(method + " transfer"), figures{};
    return finish(send, recv, std::atof(t0.c_str()), std::atof(t1.c_str()), out);
  }

  // socat from file to file; with `dd`, the receiving socat writes into a
  // pipe to `dd conv=fdatasync` instead, which exits once the data is on disk;
  // with `tls`, the two speak TLS 1.3 to each other.
  figures run_socat(const std::string &base, int n, bool dd, bool tls = false) {
    const int port = next_port++;
    const std::string out = base + "/socat-" + std::to_string(n) + "-" + std::to_string(port);
    const std::string p = std::to_string(port);
    const std::string tls_options = ",cert=" + work + "/socat-cert.pem,key=" + work + "/socat-key.pem,verify=0";
    const std::string listen = tls ? "OPENSSL-LISTEN:" + p + ",bind=127.0.0.1,reuseaddr" + tls_options
                                   : "TCP4-LISTEN:" + p + ",bind=127.0.0.1,reuseaddr";
    const std::string connect = tls ? "OPENSSL:127.0.0.1:" + p + ",verify=0" : "TCP4:127.0.0.1:" + p;
    std::vector<std::string> receiver = {"socat", "-u", "-b", "262144", listen, "OPEN:" + out + ",creat,excl,wronly"};
    if (dd)
      receiver = {"sh", "-c",
                  "socat -u -b 262144 " + listen + " STDOUT | dd of='" + out + "' bs=256k conv=fdatasync status=none"};
    bench::child recv(receiver, opt.cpu_recv, log);
    if (!bench::wait_listening(port, 20)) return tell_failure("socat receiver start"), figures{};
    const double t0 = now();
    bench::child send({"socat", "-u", "-b", "262144", "OPEN:" + input + ",rdonly", connect}, opt.cpu_send, log);
    bool received = recv.wait(3600);
    const double t1 = now();
    if (!received) return tell_failure("socat transfer"), figures{};
    return finish(send, recv, t0, t1, out);
  }

  // The disk's own sequential rate for a file of this size: zeros from
  // /dev/zero, written in 256 KiB blocks and flushed before dd exits. The CPU
  // time counts as the receiving side's; there is no sender.
  figures run_dd(const std::string &base, int n) {
    const std::string out = base + "/dd-" + std::to_string(n);
    const double t0 = now();
    bench::child dd({"dd", "if=/dev/zero", "of=" + out, "bs=256k", "count=" + std::to_string(opt.size),
                     "iflag=count_bytes", "conv=fdatasync", "status=none"},
                    opt.cpu_recv, log);
    const bool done = dd.wait(3600);
    const double t1 = now();
    figures f;
    f.seconds = t1 - t0;
    f.cpu_recv = dd.cpu_seconds();
    f.ok = done && bench::file_size(out) == opt.size;
    std::remove(out.c_str());
    if (!f.ok) tell_failure("dd");
    return f;
  }

  figures run(const std::string &method, int n) {
    std::string name = method, base = work;
    const auto at = method.rfind("@tmpfs");
    if (at != std::string::npos && at + 6 == method.size()) {
      name = method.substr(0, at);
      base = tmpfs;
    }
    if (name == "socat") return run_socat(base, n, false);
    if (name == "socat+dd") return run_socat(base, n, true);
    if (name == "socat+tls") return run_socat(base, n, false, true);
    if (name == "dd") return run_dd(base, n);
    return run_pair(name, base, n);
  }
};

// A tmpfs of our own under `dir` (this process has a mount namespace of its
// own), large enough for two outputs; else /dev/shm when that is a tmpfs.
// Returns the directory to use, or "" when there is none.
std::string make_tmpfs(const std::string &dir, uint64_t size) {
  constexpr long kTmpfsMagic = 0x01021994;
  const std::string mine = dir + "/tmpfs";
  const std::string options = "size=" + std::to_string(2 * size + (64 << 20));
  if (mkdir(mine.c_str(), 0700) == 0 && mount("tmpfs", mine.c_str(), "tmpfs", 0, options.c_str()) == 0)
    return mine;
  struct statfs fs;
  if (statfs("/dev/shm", &fs) == 0 && fs.f_type == kTmpfsMagic) {
    std::string templ = "/dev/shm/zarn-bench-XXXXXX";
    if (mkdtemp(templ.data())) return templ;
  }
  return "";
}

bool have_socat() { return std::system("command -v socat >/dev/null 2>&1") == 0; }

bool uses_socat(const std::string &method) { return method.rfind("socat", 0) == 0; }
bool uses_tmpfs(const std::string &method) {
  return method.size() > 6 && method.compare(method.size() - 6, 6, "@tmpfs") == 0;
}

int drive(options opt, char **argv) {
  bench::ensure_private_netns(argv);
  driver d;
  d.opt = opt;
  d.self = bench::self_path();
  if (std::any_of(opt.methods.begin(), opt.methods.end(), uses_socat) && !have_socat()) {
    std::printf("socat not installed: its baselines are left out (apt-get install -y socat)\n");
    std::erase_if(opt.methods, uses_socat);
    d.opt.methods = opt.methods;
  }
  bench::temp_dir tmp(opt.dir);
  if (tmp.path().empty()) return std::perror("temporary directory"), 2;
  d.work = tmp.path();
  // Unmounted (or removed) before the work directory goes.
  struct tmpfs_release {
    const std::string *dir;
    ~tmpfs_release() {
      if (dir->empty()) return;
      if (umount2(dir->c_str(), MNT_DETACH) != 0) std::filesystem::remove_all(*dir);
    }
  } release_tmpfs{&d.tmpfs};
  if (std::any_of(opt.methods.begin(), opt.methods.end(), uses_tmpfs)) {
    d.tmpfs = make_tmpfs(d.work, opt.size);
    if (d.tmpfs.empty()) {
      std::printf("no tmpfs to write into: the @tmpfs methods are left out\n");
      std::erase_if(opt.methods, uses_tmpfs);
      d.opt.methods = opt.methods;
    } else {
      std::printf("tmpfs outputs in %s\n", d.tmpfs.c_str());
    }
  }
  d.input = d.work + "/" + opt.name;
  d.log = d.work + "/children.log";
  if (std::any_of(opt.methods.begin(), opt.methods.end(),
                  [](const std::string &m) { return m.rfind("socat+tls", 0) == 0; }) &&
      std::system(("openssl req -x509 -newkey ed25519 -nodes -days 2 -subj /CN=bench -keyout '" + d.work +
                   "/socat-key.pem' -out '" + d.work + "/socat-cert.pem' >/dev/null 2>&1")
                      .c_str()) != 0)
    return std::fprintf(stderr, "openssl req: cannot make the certificate of socat+tls\n"), 2;
  if (!bench::make_input(d.input, opt.size)) return std::perror("input file"), 2;

  std::printf("transfer: %.3f GiB page-cached input named %zu bytes long, %d runs, pin %s, work dir %s\n",
              static_cast<double>(opt.size) / bench::kGiB, opt.name.size(), opt.runs,
              opt.cpu_send < 0 ? "none" : (std::to_string(opt.cpu_send) + "," + std::to_string(opt.cpu_recv)).c_str(),
              d.work.c_str());
  std::map<std::string, std::vector<figures>> all;
  const std::size_t m = opt.methods.size();
  bool failed = false;
  for (int r = 0; r < opt.runs; ++r) {
    std::printf("run %d:", r + 1);
    for (std::size_t k = 0; k < m; ++k) {
      const std::string &method = opt.methods[(k + static_cast<std::size_t>(r)) % m];
      figures f = d.run(method, r);
      all[method].push_back(f);
      if (!f.ok) {
        failed = true;
        std::printf("  %s FAILED", method.c_str());
        continue;
      }
      std::printf("  %s %.3f GB/s", method.c_str(), static_cast<double>(opt.size) / f.seconds / 1e9);
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  if (failed) {
    std::fflush(stdout);
    std::system(("cat '" + d.log + "' >&2").c_str());
    return 1;
  }

  const double gib = static_cast<double>(opt.size) / bench::kGiB;
  std::printf("\n%-16s %10s %10s %10s %8s %14s %14s %10s %10s\n", "method", "median", "min", "max",
              "spread", "send CPU s/GiB", "recv CPU s/GiB", "send io/MiB", "recv io/MiB");
  std::map<std::string, std::vector<double>> rate;
  for (const auto &method : opt.methods) {
    std::vector<double> cs, cr, is, ir;
    for (const auto &f : all[method]) {
      is.push_back(f.calls_send / (gib * 1024));
      ir.push_back(f.calls_recv / (gib * 1024));
      rate[method].push_back(static_cast<double>(opt.size) / f.seconds / 1e9);
      cs.push_back(f.cpu_send / gib);
      cr.push_back(f.cpu_recv / gib);
    }
    auto s = bench::summarize(rate[method]);
    auto calls = [](const std::vector<double> &v) {
      const double m = bench::summarize(v).median;
      return m < 0 ? std::string("-") : std::to_string(m).substr(0, std::to_string(m).find('.') + 2);
    };
    std::printf("%-16s %7.3f GB/s %6.3f %10.3f %7.1f%% %14.3f %14.3f %10s %10s\n", method.c_str(),
                s.median, s.min, s.max, 100 * s.spread(), bench::summarize(cs).median,
                bench::summarize(cr).median, calls(is).c_str(), calls(ir).c_str());
  }
  // Ratios pair by pair: run r of one method against run r of the other.
  std::printf("\n");
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = i + 1; j < m; ++j) {
      std::vector<double> q;
      for (int r = 0; r < opt.runs; ++r) q.push_back(rate[opt.methods[i]][r] / rate[opt.methods[j]][r]);
      auto s = bench::summarize(q);
      std::printf("ratio %s/%s: median %.3fx (runs %.3f to %.3f)\n", opt.methods[i].c_str(),
                  opt.methods[j].c_str(), s.median, s.min, s.max);
    }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  options o;
  if (!parse(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: transfer_bench [--size 1g] [--runs 5] [--pin CPU[,CPU]] [--dir BASE] [--name NAME]\n"
                 "                      [--methods zarn,raw,socat,raw+hash,raw+hash+waitall,...]\n");
    return 2;
  }
  if (o.role.empty()) return drive(o, argv);
  if (o.role == "zarn-recv") return role_zarn_recv(o);
  if (o.role == "zarn-send") return role_zarn_send(o);
  if (o.role == "raw-recv") return role_raw_recv(o);
  if (o.role == "raw-send") return role_raw_send(o);
  return 2;
}
