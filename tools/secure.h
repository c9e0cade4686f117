// SPDX-License-Identifier: MIT
// The program's side of secure transfers, over the library: this machine's
// identity, and the key a send pins.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "console.h"

namespace zarn_cli {

// Opens this machine's identity (creating it on first use) in the folder
// that `option` (--identity DIR) or the defaults give, and returns the
// folder; prints the reason and returns "" when it cannot.
std::string open_identity(const std::string &option);

// The verification code of this machine's key and `fingerprint` ("" when
// either is missing).
std::string code_with(const std::string &fingerprint);

// This machine's device name, as discovery and its certificate carry it.
std::string device_name();

struct send_trust {
  bool plain = false;      // --plain: the plain protocol, no key
  bool trust_new = false;  // --trust-new: a key met for the first time is trusted
  std::string identity;    // --identity DIR
};

// The judgement of a key left to the batch's first handshake: given what the
// receiver presented ("" for none) and why its send failed, prints what a
// refusal says and returns the exit status; kExitOk when the failure says
// nothing of the receiver or its key (the batch goes on then).
using later_key_check = std::function<int(const std::string &fingerprint, const std::string &reason)>;

// How many files the batch would send, counted only when a refusal says how
// many were not (a folder's files are counted by walking it).
using file_count = std::function<std::size_t()>;

// Decides how a batch of `files` goes to `target` and returns kExitOk with
// `*pin` set (the key the receiver must present; *plain_send for the plain
// protocol), or the exit status after the refusal was printed. `peer_name`
// and `advertised` are what discovery heard for --peer; for an address
// target (`peer_name` ""), the target names the receiver (its host, with a
// port other than the default one). A receiver known by that name is pinned
// to its recorded key at once when `may_defer` (nothing is read or packed
// before the first send): the batch's own handshake checks it, and
// `*later` judges a send that fails there before anything went; otherwise
// the receiver's key is first asked for by a handshake that sends nothing.
int decide_send_key(const send_trust &how, const std::string &target, const std::string &peer_name,
                    const std::string &advertised, const file_count &files, bool may_defer, const stop_signals &signals,
                    std::string *pin, bool *plain_send, later_key_check *later);

}  // namespace zarn_cli
