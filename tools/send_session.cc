// SPDX-License-Identifier: MIT
// The batch as the library's session: a secure batch of several files, or a
// folder, is one offer to the receiver (one question there, one connection),
// its files sent one after another without waiting for each verdict. A
// folder goes as its files, named "FOLDER/sub/file", so that the receiver
// stores the tree as it is; with --tar it goes as one archive among them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "folders.h"
#include "send_batch.h"
#include "target.h"
#include "zarn.h"

namespace zarn_cli::sending {

namespace {

// Why `name` cannot be announced as a file of a session, or "": the
// receiver takes relative paths of plain components only.
std::string session_name_problem(const std::string &name) {
  if (name.empty() || name.size() > kMaxSessionName) return "its name is too long to travel in a batch";
  if (name.find('\\') != std::string::npos) return "a name with '\\' cannot travel in a batch; send it alone";
  if (name.find('\0') != std::string::npos || name.front() == '/') return "its name cannot travel in a batch";
  std::size_t at = 0;
  while (at <= name.size()) {
    const std::size_t end = std::min(name.find('/', at), name.size());
    const std::string part = name.substr(at, end - at);
    if (part.empty() || part == "." || part == ".." || part.size() > kMaxSessionComponent)
      return "its name cannot travel in a batch";
    at = end + 1;
  }
  return "";
}

// The folder operand without the slashes at its end ("photos/" is
// "photos"), so that its files' paths read as usual.
std::string without_trailing_slashes(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// Why the file of `j` cannot be announced (it must be there, regular, since
// the announcement tells its size first, and readable), or "": judged by
// the look taken when it was prepared, and a check of the right to read it,
// so that only the library opens it. Worded as the library words it for a
// send of its own. A file of our own that its owner may read needs no
// check (one path lookup fewer a file); one a security module still keeps
// from us fails in its turn, as a folder's files do, with the library's
// "cannot open".
std::string file_problem(const job &j) {
  if (j.stat_error != 0) return "cannot open '" + j.path + "': " + std::strerror(j.stat_error);
  if (!j.regular) return "'" + j.path + "' is not a regular file";
  if (!j.own_readable && faccessat(AT_FDCWD, j.path.c_str(), R_OK, AT_EACCESS) != 0)
    return "cannot open '" + j.path + "': " + std::strerror(errno);
  return "";
}

// The bytes a file takes in the announcement's listing.
std::size_t listing_bytes(const job &j) { return 4 + j.offered.size() + 8; }

}  // namespace

bool batch::wants_session() const {
  if (plain_) return false;  // the plain protocol has no sessions
  if (jobs_.size() > 1) return true;
  return !jobs_.empty() && jobs_.front().folder && !opts_.tar;
}

// The files of the folder of jobs_[at], each a job of its own, in `out`;
// what a batch of files cannot carry (links, empty folders, devices) is
// named and left out.
void batch::add_folder_files(std::size_t at, std::vector<job> *out) {
  const job &folder = jobs_[at];
  pack_plan plan;
  std::string error;
  job failed = folder;
  if (!plan_folder(folder.operand, &plan, &error)) {
    failed.ended = true;
    failed.reason = error;
    out->push_back(std::move(failed));
    return;
  }
  const std::string local = without_trailing_slashes(folder.operand);
  const std::string base = folder_name(folder.operand);
  std::set<std::string> holding;  // the folders that hold a file somewhere below
  bool left_out = false;
  for (const pack_plan::item &i : plan.items) {
    if (!S_ISREG(i.mode)) continue;
    for (std::size_t slash = i.path.find('/'); slash != std::string::npos; slash = i.path.find('/', slash + 1))
      holding.insert(i.path.substr(0, slash));
  }
  std::size_t files = 0;
  for (const pack_plan::item &i : plan.items) {
    const std::string shown = local + "/" + i.path;
    if (S_ISLNK(i.mode)) {
      note("zarn: warning: skipping " + quoted(shown) + ": a symbolic link");
      left_out = true;
      continue;
    }
    if (S_ISDIR(i.mode)) {
      if (holding.count(i.path) == 0) {
        note("zarn: warning: skipping " + quoted(shown) + ": an empty folder");
        left_out = true;
      }
      continue;
    }
    job j;
    j.operand = j.path = shown;
    j.in_folder = true;
    j.offered = base + "/" + i.path;
    j.size = i.size;
    if (const std::string why = session_name_problem(j.offered); !why.empty()) {
      j.ended = true;
      j.reason = why;
    }
    out->push_back(std::move(j));
    ++files;
  }
  for (const std::string &s : plan.skipped) {
    note("zarn: warning: skipping " + quoted(local + "/" + s) + ": not a file, folder or link");
    left_out = true;
  }
  if (left_out) note("zarn: a folder goes as its files only; '--tar' sends it whole as one archive");
  if (files == 0) {
    failed.ended = true;
    failed.reason = "it holds no file to send";
    out->push_back(std::move(failed));
  }
}

// Each folder replaced by its files (or packed, with --tar), and every file
// checked for a name that a session can carry.
void batch::expand_folders() {
  // Without a folder to send as its files the jobs stay where they are (a
  // copy of ten thousand of them is mostly fresh pages to fault in).
  const bool in_place =
      opts_.tar || std::none_of(jobs_.begin(), jobs_.end(), [](const job &j) { return j.folder && !j.ended; });
  std::vector<job> expanded;
  if (!in_place) expanded.reserve(jobs_.size());  // a folder's files make it grow from there
  const auto keep = [&](job &j) {
    if (!in_place) expanded.push_back(std::move(j));
  };
  for (std::size_t at = 0; at < jobs_.size(); ++at) {
    job &j = jobs_[at];
    // A stop keeps the rest as they are, so that what was packed is still
    // there to be removed.
    if (signals_.requested()) {
      keep(j);
      continue;
    }
    if (j.folder && !j.ended && !opts_.tar) {
      add_folder_files(at, &expanded);
      continue;
    }
    if (j.folder && !j.ended && !pack(&j)) {
      if (!j.pack_dir.empty()) remove_tree(j.pack_dir);
      j.pack_dir.clear();
      j.ended = true;
    }
    std::string why;
    if (!j.ended && !j.folder && !j.text && !j.from_stdin) why = file_problem(j);
    if (!j.ended && why.empty()) why = session_name_problem(j.offered);
    if (!why.empty()) {
      j.ended = true;
      j.reason = why;
    }
    keep(j);
  }
  if (!in_place) jobs_ = std::move(expanded);
}

// The jobs still to send as parts of at most the library's bounds, one part
// for all but the largest batches. A part that is one folder's files alone
// is named by the folder.
void batch::plan_parts() {
  parts_.clear();
  std::size_t listing = 0;
  for (std::size_t i = 0; i < jobs_.size(); ++i) {
    if (jobs_[i].ended) continue;
    if (parts_.empty() || parts_.back().members.size() >= kMaxSessionFiles ||
        listing + listing_bytes(jobs_[i]) > kMaxSessionListing) {
      parts_.emplace_back();
      listing = 0;
    }
    listing += listing_bytes(jobs_[i]);
    parts_.back().members.push_back(i);
    jobs_[i].part = static_cast<int>(parts_.size() - 1);
  }
  // One file left alone (the others could not be prepared) goes as today's
  // offer of one file, as it would alone on the command line.
  if (parts_.size() == 1 && parts_[0].members.size() == 1) {
    job &only = jobs_[parts_[0].members[0]];
    if (!only.folder && !only.in_folder) {
      only.part = -1;
      parts_.clear();
      session_ = false;
      return;
    }
  }
  for (std::size_t p = 0; p < parts_.size(); ++p) {
    session_part &part = parts_[p];
    const job &first = jobs_[part.members.front()];
    const std::string folder = first.in_folder ? first.offered.substr(0, first.offered.find('/')) : "";
    bool one_folder = !folder.empty();
    for (std::size_t m : part.members) {
      const job &j = jobs_[m];
      if (!j.in_folder || j.offered.compare(0, folder.size() + 1, folder + "/") != 0) one_folder = false;
    }
    if (one_folder) part.name = folder;
    if (one_folder && parts_.size() > 1)
      part.name += " (" + std::to_string(p + 1) + " of " + std::to_string(parts_.size()) + ")";
  }
}

bool batch::session_busy() const {
  if (next_part_ > 0 && !parts_[next_part_ - 1].ended) return true;
  return !stop_launching_ && next_part_ < parts_.size();
}

// The next part, once the one before ended.
void batch::launch_part() {
  if (stop_launching_ || signals_.requested() || next_part_ >= parts_.size()) return;
  if (next_part_ > 0 && !parts_[next_part_ - 1].ended) return;
  session_part &p = parts_[next_part_++];
  std::vector<const char *> files, names;
  for (std::size_t m : p.members) {
    files.push_back(jobs_[m].path.c_str());
    names.push_back(jobs_[m].offered.c_str());
  }
  // Pinned to the key decided before the batch, never "" (any key) here.
  const int id = zarn_send_batch_start(target_.c_str(), pin_.c_str(), p.name.empty() ? nullptr : p.name.c_str(),
                                       files.data(), names.data(), static_cast<int>(files.size()));
  const auto now = clock_type::now();
  if (id <= 0) {
    const std::string why = zarn_last_error();
    for (std::size_t m : p.members) {
      jobs_[m].ended = true;
      jobs_[m].reason = why;
    }
    p.ended = true;
    p.refusal = why;
    return;
  }
  p.id = id;
  p.started = true;
  for (std::size_t k = 0; k < p.members.size(); ++k) {
    job &j = jobs_[p.members[k]];
    j.id = id + 1 + static_cast<int>(k);
    j.started = j.logged = j.phase_since = now;
  }
  read_session_records();
}

// The running part's records: the files in its window, at most every
// kEndWaitMs however often ends wake the batch.
void batch::read_session_records() {
  if (next_part_ == 0) return;
  const session_part &p = parts_[next_part_ - 1];
  if (p.ended || (p.cursor > 0 && seconds_since(session_read_) * 1000 < kEndWaitMs)) return;
  session_read_ = clock_type::now();
  for (std::size_t k = p.cursor; k < p.members.size() && k < p.cursor + kSessionWindow; ++k) {
    job &j = jobs_[p.members[k]];
    if (!j.ended) read_record(&j);
  }
}

// An id the library's wait gave: a file of the running part, or the part
// itself after its last file.
void batch::take_session_end(int id) {
  if (next_part_ == 0) return;
  session_part &p = parts_[next_part_ - 1];
  if (!p.started || p.ended) return;
  if (id == p.id) {
    end_part(&p);
    return;
  }
  if (id <= p.id || id > p.id + static_cast<int>(p.members.size())) return;
  job &j = jobs_[p.members[static_cast<std::size_t>(id - p.id - 1)]];
  if (!j.ended) end_send(&j);
  if (j.confirmed) p.any_confirmed = true;
  while (p.cursor < p.members.size() && jobs_[p.members[p.cursor]].ended) ++p.cursor;
  // The files of a session follow one another: the next one's time (and,
  // once the receiver took the batch, its rate) counts from this one's end,
  // not from the batch's start.
  if (p.cursor < p.members.size()) {
    job &next = jobs_[p.members[p.cursor]];
    next.started = next.logged = next.phase_since = clock_type::now();
    if ((j.accepted || j.confirmed) && !next.accepted) {
      next.accepted = true;
      next.accepted_at = next.started;
      next.sent_at_accept = 0;
    }
  }
}

void batch::end_part(session_part *p) {
  // Its files have all ended by now; any that has not is taken as it is.
  for (std::size_t m : p->members)
    if (!jobs_[m].ended) end_send(&jobs_[m]);
  p->cursor = p->members.size();
  p->ended = true;
  // A batch that every file failed for one reason (refused whole, the
  // receiver gone) is told in one line.
  std::string common;
  bool one_reason = p->members.size() > 1;
  for (std::size_t m : p->members) {
    const job &j = jobs_[m];
    if (j.confirmed || j.unreachable || (!common.empty() && j.reason != common)) one_reason = false;
    common = j.reason;
  }
  if (one_reason) p->refusal = common;
}

std::string part_label(const session_part &p) {
  const std::string files = std::to_string(p.members.size()) + (p.members.size() == 1 ? " file" : " files");
  return p.name.empty() ? files : quoted(p.name) + " (" + files + ")";
}

// A file that failed while nothing of its part was confirmed waits to be
// told until the part ends or a file of it is confirmed: when all of them
// fail for one reason, one line tells it.
bool batch::holds_back(const job &j) const {
  if (!session_ || j.printed || j.part < 0 || j.confirmed || j.unreachable) return false;
  const session_part &p = parts_[static_cast<std::size_t>(j.part)];
  return !p.ended && !p.any_confirmed;
}

// The one line for a part whose files all failed for one reason, printed at
// its first file; true for each of its files (printed with it).
bool batch::print_refused_part(const job &j) {
  if (j.part < 0) return false;
  session_part &p = parts_[static_cast<std::size_t>(j.part)];
  if (p.refusal.empty() || p.members.size() < 2) return false;
  if (!p.told) {
    p.told = true;
    err_line("error: " + part_label(p) + " not sent: " + visible_message(p.refusal));
  }
  json_failed(j);
  return true;
}

}  // namespace zarn_cli::sending
