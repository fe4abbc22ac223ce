// A connection's own state change when it closes: every stream and waiter learns why.
#include "kov/quic/connection_core.hpp"

namespace kov::quic {

void ConnCore::set_closed(CloseInfo info, bool keep_sending) {
  if (!close) close = std::move(info);
  const std::string& why = close->text;
  for (auto& [id, s] : streams) {
    if (!s->fin_received && !s->recv_error) s->recv_error = why;
    if (!s->tx.send_error && !keep_sending) s->tx.send_error = why;
    s->tx.refuse_writes();
    s->readers.notify_all();
    s->writers.notify_all();
  }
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

}  // namespace kov::quic
