// A connection's own state change when it closes: every stream and waiter learns why.
#include "kov/quic/connection_core.hpp"

namespace kov::quic {

// Can run twice for one connection: a close with undelivered bytes passes keep_sending, and the
// final close calls again without it, filling in the send errors the first call left unset.
void ConnCore::set_closed(CloseInfo info, bool keep_sending) {
  if (!close) close = std::move(info);
  const IoError why = end_error();
  for (auto& [id, s] : streams) {
    if (!s->fin_received && !s->recv_error) s->recv_error = why;
    if (!s->tx.send_error && !keep_sending) s->tx.send_error = why;
    s->tx.refuse_writes();
    s->readers.notify_all();
    s->writers.notify_all();
  }
  // A stream that closed before it was accepted has left `streams` but still waits here; one in
  // both keeps the errors set above.
  for (auto& s : incoming_streams) {
    if (!s->fin_received && !s->recv_error) s->recv_error = why;
    if (!s->tx.send_error && !keep_sending) s->tx.send_error = why;
    s->tx.refuse_writes();
  }
  ready_waiters.notify_all();
  close_waiters.notify_all();
  accept_waiters.notify_all();
  open_waiters.notify_all();
}

IoError ConnCore::end_error() const {
  if (!close) return IoError{IoKind::Closed, "closed"};
  return IoError{close->kind == CloseInfo::Kind::TimedOut ? IoKind::TimedOut : IoKind::Closed, close->text};
}

IoError ConnCore::handshake_error() const {
  if (!close) return IoError{IoKind::Other, "handshake failed"};
  switch (close->kind) {
    case CloseInfo::Kind::TimedOut: return IoError{IoKind::TimedOut, close->text};
    case CloseInfo::Kind::PeerClosed: return IoError{IoKind::Closed, close->text};
    // TransportError, LocallyClosed and EndpointClosed land here, so the same close that end_error
    // reports as Closed is Other for a handshake.
    default: return IoError{IoKind::Other, close->text};
  }
}

}  // namespace kov::quic
