// One bidirectional stream as the engine keeps it: its send queue, its receive buffer and
// what has happened to each side. Shared by the connection (while ngtcp2 knows the stream)
// and by the stream's SendStream and RecvStream halves, which may outlive both.
//
// Lock rule: every member except those SendQueue lets writers stage through is read and
// written with the endpoint's mutex held; `readers` and `writers` are waited on with it.
// ngtcp2 points at the core by its stream user data while the connection holds it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kov/base/result.hpp"
#include "kov/quic/recv_buffer.hpp"
#include "kov/quic/send_queue.hpp"
#include "kov/runtime/runtime.hpp"

namespace kov::quic {

struct StreamCore {
  int64_t id = -1;
  SendQueue tx;
  RecvBuffer rx;
  bool fin_received = false;
  std::optional<IoError> recv_error;  // why reads fail once the held bytes are read
  bool recv_abandoned = false;  // the reader was dropped
  bool reading = false;         // a read is copying held bytes without the lock
  bool closed = false;          // ngtcp2 is done with the stream
  WaitQueue readers;            // woken when bytes, the end or an error arrive
  WaitQueue writers;            // woken when bytes are acknowledged or sending ends

  // Whether the stream holds bytes (or its end) that it could send now.
  bool sendable() const { return !tx.send_error && !closed && !tx.flow_blocked && tx.has_unsent(); }
};

}  // namespace kov::quic
