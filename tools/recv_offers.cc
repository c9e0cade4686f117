// SPDX-License-Identifier: MIT
// zarn recv's offers: each taken once when it shows as pending, shown, and
// decided (by the limits, by --yes, by an earlier "a", or left to a
// question); and the offers the library refused before they could be taken.
#include <string>

#include "json.h"
#include "offers.h"
#include "recv_extra.h"
#include "recv_session.h"
#include "text.h"
#include "trust.h"
#include "zarn.h"

namespace zarn_cli::receiving {
namespace {

// "300 files, " before a batch's size; nothing for a file of its own.
std::string files_of(const offer &o) {
  if (!o.batch) return "";
  return std::to_string(o.files) + (o.files == 1 ? " file, " : " files, ");
}

}  // namespace

void receiver::take_new_offers() {
  for (const int id : pending_ids())
    if (offers_.find(id) == offers_.end()) take_offer(id);
}

void receiver::take_offer(int id) {
  tracked t;
  t.o = read_offer(id);
  if (t.o.id == 0) return;  // gone between the two calls; its record too
  t.arrived = clock_type::now();
  if (t.o.batch) look_at_batch(t);
  refused_offers_.taken(id);
  last_offer_from_[t.o.ip] = t.arrived;
  offers_[id] = t;
  const offer_key_view key = key_view(t.o);
  if (stopping_) return refuse_late(offers_[id], key);
  show_offer(t, key);
  decide(t, key);
}

// A late offer: refused at once, in one line, as the library refuses one
// that finds the queue full.
void receiver::refuse_late(tracked &t, const offer_key_view &key) {
  const int id = t.o.id;
  t.decided = t.told = true;
  ++refused_;
  if (zarn_recv_reject_id(id) != 0) warn("error: cannot reject #" + std::to_string(id) + ": " + zarn_last_error());
  emit("refused #" + std::to_string(id) + ": " + quoted(t.o.name) + " " + files_of(t.o) + human_size(t.o.size) +
           " from " + who(t.o) + key.suffix + ": the receiver stopped",
       offer_event("refused", t.o).field("reason", "the receiver stopped"));
}

// "offer #N: ...", and for a key met for the first time, how to trust it.
void receiver::show_offer(const tracked &t, const offer_key_view &key) {
  emit("offer #" + std::to_string(t.o.id) + ": " + quoted(t.o.name) + " " + files_of(t.o) + human_size(t.o.size) +
           " (" + std::to_string(t.o.size) + " bytes) from " + who(t.o) + key.suffix,
       offer_event("offer", t.o));
  if (key.state == key_state::fresh && hinted_.insert(t.o.fingerprint).second) {
    const std::string name = t.o.device.empty() ? "NAME" : visible(t.o.device);
    warn("zarn: to know this key from now on: zarn trust " + name + " " + t.o.fingerprint);
  }
}

void receiver::decide(const tracked &t, const offer_key_view &key) {
  const int id = t.o.id;
  // A batch is judged as a whole: its total against the limits, and any of
  // its names hidden makes it hidden.
  const bool hidden = t.o.batch ? t.hidden > 0 : is_hidden(t.o.name);
  if (opts_.known_only && key.state != key_state::known) {
    reject(id, std::string(key.state == key_state::changed ? "changed key" : "not a known machine") +
                   " (--known-only)");
  } else if (const std::string why = opts_.space.refusal(opts_.dir, t.o.size, outstanding());
             !why.empty() && fits_free_space(opts_.dir, t.o.size)) {
    // An offer larger than all that is free is left to the library, which
    // refuses it with "not enough space: ..." and tells the sender so; a
    // rejection here would reach the sender as "rejected" only.
    reject(id, why);
  } else if (!ask_) {
    if (hidden && !opts_.allow_hidden && t.o.batch)
      reject(id, "hidden name " + quoted(t.first_hidden) +
                     (t.hidden > 1 ? " and " + std::to_string(t.hidden - 1) + " more" : "") +
                     "; use --allow-hidden to accept");
    else if (hidden && !opts_.allow_hidden)
      reject(id, "hidden name; use --allow-hidden to accept");
    else
      accept(id);
  } else if (input_closed_) {
    reject(id, "");
  } else if (!hidden && auto_accepts(sender_key(t.o))) {
    accept(id);
  } else {
    waiting_.push_back(id);
  }
}

bool receiver::auto_accepts(const std::string &sender) {
  const auto it = all_from_.find(sender);
  if (it == all_from_.end()) return false;
  if (ms_since(it->second) >= kAllQuietMs) {
    all_from_.erase(it);
    return false;
  }
  it->second = clock_type::now();
  return true;
}

void receiver::accept(int id) {
  tracked &t = offers_[id];
  t.decided = true;
  if (zarn_recv_accept_id(id) == 0) {
    t.accepted = true;
    emit("accepted #" + std::to_string(id), json_event("accepted").field("id", id));
    return;
  }
  const std::string why = zarn_last_error();
  warn("error: cannot accept #" + std::to_string(id) + ": " + visible(why));
  // Still pending (no thread for it): refuse it, so that it ends. Otherwise
  // the library refused it already, and its record tells why.
  if (transfer_state(id) == "pending") reject(id, "cannot accept it: " + visible(why));
}

void receiver::reject(int id, const std::string &why) {
  tracked &t = offers_[id];
  t.decided = true;
  if (zarn_recv_reject_id(id) == 0)
    emit("rejected #" + std::to_string(id) + (why.empty() ? "" : ": " + why),
         json_event("rejected").field("id", id).field("reason", why.empty() ? "rejected" : why));
  else
    warn("error: cannot reject #" + std::to_string(id) + ": " + zarn_last_error());
}

// An offer refused with the queue full (or refused at a stop before we took
// it) never shows as pending, but it has an id and a record, between and after
// the ids that do. Called right after take_new_offers(), so every id pending
// so far has been taken and is passed over; the rest are looked at once each.
void receiver::take_refused() {
  for (const int id : refused_offers_.since_last()) {
    const offer o = read_offer(id);
    const std::string reason = zarn_recv_transfer_field(id, "reason");
    ++refused_;
    emit("refused #" + std::to_string(id) + ": " + quoted(o.name) + " " + files_of(o) + human_size(o.size) +
             " from " + who(o) + ": " + visible(reason),
         offer_event("refused", o).field("reason", reason));
  }
}

}  // namespace zarn_cli::receiving
