// SPDX-License-Identifier: MIT
// zarn recv's senders: how an offer's sender is named (its key's name, its
// device name, or its address) and the offer as a JSON event.
#include <string>

#include "json.h"
#include "peers.h"
#include "recv_session.h"
#include "secure.h"
#include "spool.h"
#include "text.h"
#include "trust.h"
#include "zarn.h"

namespace zarn_cli::receiving {

// The device name of the offer's sender: as its record gives it (the name
// discovery heard from that address), or from the peer table where the
// library does not tell.
std::string receiver::sender_name(const offer &o) {
  const std::string named = zarn_recv_transfer_field(o.id, "device_name");
  if (!named.empty()) return named;
  const std::string &ip = o.ip;
  // A sender not known yet may have just made itself known: its first
  // offer comes right after its first probe.
  const std::string known = name_of(peers_, ip);
  if (ms_since(peers_read_) >= kPeersRefreshMs || (known.empty() && ms_since(peers_read_) >= kPeersMissMs)) {
    peers_ = read_peers();
    peers_read_ = clock_type::now();
    return name_of(peers_, ip);
  }
  return known;
}

std::string receiver::sender_of(const offer &o) {
  const std::string name = sender_name(o);
  return name.empty() ? o.ip : visible(name) + " (" + o.ip + ")";
}

offer_key_view receiver::key_view(const offer &o) {
  const known_peers &list = known_->current();
  for (const std::string &p : known_->take_problems()) warn("zarn: warning: " + visible_message(p));
  return view_offer_key(list, o.secure, o.device, o.fingerprint, o.secure ? code_with(o.fingerprint) : "");
}

// The sender as its key names it (the name it is known by, or the one its
// certificate gives), or as discovery does for a plain offer.
std::string receiver::who(const offer &o) {
  const offer_key_view v = key_view(o);
  if (v.name.empty()) return sender_of(o);
  return visible(v.name) + " (" + o.ip + ")";
}

// who() with a word on the key: "laptop (192.0.2.31, known key)", "new
// key", "CHANGED KEY" or "UNENCRYPTED" (the offer's line tells the rest).
std::string receiver::who_with_key(const offer &o) {
  const offer_key_view v = key_view(o);
  const char *word = !o.secure || o.fingerprint.empty() ? "UNENCRYPTED"
                     : v.state == key_state::known    ? "known key"
                     : v.state == key_state::changed  ? "CHANGED KEY"
                                                      : "new key";
  std::string from = who(o);
  if (!from.empty() && from.back() == ')') return from.insert(from.size() - 1, std::string(", ") + word);
  return from + " (" + word + ")";
}

json_event receiver::offer_event(const char *event, const offer &o) {
  json_event e(event);
  const offer_key_view key = key_view(o);
  e.field("id", o.id).field("name", o.name).field("size", o.size).field("address", o.ip);
  e.field("sender", key.name.empty() ? sender_name(o) : key.name);
  e.field("secure", o.secure).field("fingerprint", o.fingerprint);
  if (o.batch) e.field("files", o.files);
  if (!text_offer_base(o.name, o.size).empty()) e.field("text", true);
  return e;
}

}  // namespace zarn_cli::receiving
