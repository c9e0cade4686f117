// SPDX-License-Identifier: MIT
// Where the accept thread's work goes (serve_intake, recv_intake.h): each
// complete offer with its connection, back in blocking mode; from then on
// the connection is the receiver's (filed in a slot or refused).
#pragma once

#include "secure/conn.h"

struct recv_offer;

class offer_sink {
 public:
  virtual void file(stream_conn conn, const char *ip, const recv_offer &offer) = 0;

 protected:
  ~offer_sink() = default;
};
