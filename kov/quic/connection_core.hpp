// One QUIC connection as the engine keeps it: its ngtcp2 connection and TLS session, its
// streams, the line of streams with bytes to send, its timer and how it ended.
//
// Lock rule: every member below is read and written with the endpoint's mutex (ep->mu)
// held; the WaitQueues are waited on with it. The EndpointCore owns the connection while it
// lives (until free_conn), handles and handlers share it by shared_ptr; ngtcp2's user data
// points at it.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kov/base/lockmarks.hpp"
#include "kov/quic/endpoint_core.hpp"
#include "kov/quic/recv_credit.hpp"
#include "kov/quic/stream_core.hpp"

namespace kov::quic {

// Ending: closed by this side while its streams still held bytes (or an end) written before
// the close that the peer had not acknowledged; the engine goes on sending them and taking
// the peer's acknowledgements, within a bound, and then sends the close.
enum class ConnState { Handshaking, Established, Ending, Closing, Draining, Gone };

struct ConnCore {
  ConnCore(EndpointCore* e, asio::any_io_executor ex)
      : ep(e),
        budget(std::make_shared<SendBudget>(e->cfg.transport.connection_send_buffer)),
        rx_credit(e->cfg.transport.connection_window, e->cfg.transport.connection_window_max),
        timer(ex) {}
  EndpointCore* const ep;
  // What the connection's streams hold for sending, together (every stream's queue
  // belongs to it). Locks itself.
  const std::shared_ptr<SendBudget> budget;
  // What the peer may send that the application has not consumed (see RecvCredit).
  RecvCredit rx_credit KOV_GUARDED_BY(ep->mu);
  bool server KOV_GUARDED_BY(ep->mu) = false;
  ngtcp2_conn* conn KOV_GUARDED_BY(ep->mu) = nullptr;
  gnutls_session_t tls KOV_GUARDED_BY(ep->mu) = nullptr;
  TlsConnRef ref KOV_GUARDED_BY(ep->mu){};
  TlsPeer peer KOV_GUARDED_BY(ep->mu);
  UdpSocket* sock KOV_GUARDED_BY(ep->mu) = nullptr;
  SockAddr remote KOV_GUARDED_BY(ep->mu);
  std::vector<std::string> cids KOV_GUARDED_BY(ep->mu);  // every id mapped to this connection
  ConnState state KOV_GUARDED_BY(ep->mu) = ConnState::Handshaking;
  bool ready KOV_GUARDED_BY(ep->mu) = false;  // server: handshake completed; client: confirmed
  std::string alpn KOV_GUARDED_BY(ep->mu);
  // Set when the endpoint's admission refused the completed handshake: the engine closes
  // the connection with it as soon as the packet that completed it has been read.
  std::optional<Refusal> refusal KOV_GUARDED_BY(ep->mu);
  // What the admission kept with the connection, until the application takes it.
  std::unique_ptr<Kept> kept KOV_GUARDED_BY(ep->mu);
  std::optional<CloseInfo> close KOV_GUARDED_BY(ep->mu);
  std::map<int64_t, std::shared_ptr<StreamCore>> streams KOV_GUARDED_BY(ep->mu);
  std::deque<std::shared_ptr<StreamCore>> incoming_streams KOV_GUARDED_BY(ep->mu);
  // Streams with bytes or an end to send, each at most once (SendQueue::in_sendq), in turn.
  std::deque<std::shared_ptr<StreamCore>> sendq KOV_GUARDED_BY(ep->mu);
  // The stream whose turn it is in that line (identity only), and the bytes it has sent
  // in this turn.
  const StreamCore* turn_of KOV_GUARDED_BY(ep->mu) = nullptr;
  uint64_t turn_bytes KOV_GUARDED_BY(ep->mu) = 0;
  // Streams whose writers wait for room in the budget, each at most once
  // (SendQueue::room_waiting), longest waiting first.
  std::deque<std::shared_ptr<StreamCore>> room_wait KOV_GUARDED_BY(ep->mu);
  // Streams that have had bytes or an end to send, or that the application accepted, and
  // whose sending side is still open, each at most once (SendQueue::watched): the only
  // ones the peer's STOP_SENDING can concern a writer of. Streams this side opened and
  // never wrote to are not in it.
  std::vector<std::shared_ptr<StreamCore>> watched KOV_GUARDED_BY(ep->mu);
  WaitQueue ready_waiters KOV_GUARDED_BY(ep->mu), close_waiters KOV_GUARDED_BY(ep->mu),
      accept_waiters KOV_GUARDED_BY(ep->mu), open_waiters KOV_GUARDED_BY(ep->mu);
  asio::steady_timer timer KOV_GUARDED_BY(ep->mu);
  uint64_t armed KOV_GUARDED_BY(ep->mu) = UINT64_MAX;  // the deadline the timer waits for
  uint64_t close_deadline KOV_GUARDED_BY(ep->mu) = 0;
  // Ending: the close to send, and when it goes at the latest.
  uint64_t end_code KOV_GUARDED_BY(ep->mu) = 0;
  std::string end_reason KOV_GUARDED_BY(ep->mu);
  uint64_t end_by KOV_GUARDED_BY(ep->mu) = 0;
  std::vector<uint8_t> close_pkt KOV_GUARDED_BY(ep->mu);
  unsigned close_resends KOV_GUARDED_BY(ep->mu) = 0;
  bool flush_posted KOV_GUARDED_BY(ep->mu) = false, flush_deferred KOV_GUARDED_BY(ep->mu) = false;
  uint64_t last_rx KOV_GUARDED_BY(ep->mu) = 0;
  // when ngtcp2 last took a packet of this connection
  uint64_t paced_until_for_testing KOV_GUARDED_BY(ep->mu) = 0;  // see close_pacing_for_testing

  // Tells the analysis that `e`'s mutex, held by the caller, is the one the marks here
  // name `ep->mu`: every connection is made by its endpoint with `ep` pointing at it, and
  // the endpoint's own code and its handles name that mutex through the endpoint. Checks
  // nothing at run time.
  void endpoint_held([[maybe_unused]] const EndpointCore& e) const KOV_REQUIRES(e.mu)
      KOV_ASSERT_CAPABILITY(ep->mu) {}

  // Bytes of the connection's streams delivered in order into a reader's buffer, consumed
  // from it (read, or dropped unread), or dropped at once for want of a reader: the peer
  // gets back the credit RecvCredit gives for them. Only while ngtcp2 has the connection.
  enum class Rx { Delivered, Consumed, Discarded };
  void account(Rx what, uint64_t n) KOV_REQUIRES(ep->mu) {
    if (!conn || n == 0) return;
    if (!rx_credit.share() && peer.key) ep->attach_share(*this);
    ngtcp2_conn_info ci;
    ngtcp2_conn_get_conn_info(conn, &ci);
    const uint64_t now = now_ns();
    const uint64_t give = what == Rx::Delivered ? rx_credit.delivered(n, now, ci.smoothed_rtt, ep->rx_pool)
                          : what == Rx::Consumed ? rx_credit.consumed(n, now, ci.smoothed_rtt, ep->rx_pool)
                                                 : rx_credit.discarded(n, now, ci.smoothed_rtt, ep->rx_pool);
    if (give) ngtcp2_conn_extend_max_offset(conn, give);
    if (const PeerShare* share = rx_credit.share()) ep->rx_peer_peak = std::max(ep->rx_peer_peak, share->used);
    if (rx_credit.short_by() != 0) ep->credit_short(*this);
  }

  bool alive() const KOV_REQUIRES(ep->mu) {
    return state == ConnState::Handshaking || state == ConnState::Established;
  }
  // Whether ngtcp2 still reads and writes packets for it: alive, or Ending.
  bool live() const KOV_REQUIRES(ep->mu) { return alive() || state == ConnState::Ending; }

  // Puts `s` at the end of the line to send, unless it is in line already, the peer's flow
  // control holds it back (it is put in line when the credit comes), or it has nothing to
  // send.
  void line_up(const std::shared_ptr<StreamCore>& s) KOV_REQUIRES(ep->mu) {
    if (s->tx.has_unsent()) watch(s);
    if (s->tx.in_sendq || s->tx.flow_blocked || !s->tx.has_unsent()) return;
    s->tx.in_sendq = true;
    sendq.push_back(s);
  }

  // Adds `s` to the streams whose sending side is checked for the peer's stop.
  void watch(const std::shared_ptr<StreamCore>& s) KOV_REQUIRES(ep->mu) {
    if (std::exchange(s->tx.watched, true)) return;
    watched.push_back(s);
  }

  // Puts `s` in line for room in the budget, unless it is in line already (it keeps its
  // place); its writers are woken when room comes.
  void wait_for_room(const std::shared_ptr<StreamCore>& s) KOV_REQUIRES(ep->mu) {
    if (std::exchange(s->tx.room_waiting, true)) return;
    room_wait.push_back(s);
  }

  // Takes `s` out of the line, when it is in it: its writer got room, or stops waiting
  // (its write ended, failed or was cancelled). Room still free goes to the next in line.
  void leave_room_line(StreamCore& s) KOV_REQUIRES(ep->mu) {
    if (!std::exchange(s.tx.room_waiting, false)) return;
    std::erase_if(room_wait, [&](const std::shared_ptr<StreamCore>& w) { return w.get() == &s; });
    room_freed();
  }

  // Whenever room is free in the budget: wakes the writers of the streams longest in line,
  // one stream per burst of room (a writer takes at most a burst at a time). They stay in
  // line, in their places, until they have room (or stop waiting), so a writer that wakes
  // to find the room taken waits on at the front.
  void room_freed() KOV_REQUIRES(ep->mu) {
    if (room_wait.empty()) return;
    const uint64_t held = budget->held(), limit = budget->limit();
    if (held >= limit) return;
    uint64_t room = limit - held;
    for (auto& s : room_wait) {
      s->writers.notify_all();
      if (room <= SendQueue::kCopyBurst) break;
      room -= SendQueue::kCopyBurst;
    }
  }


  // Queues what writers staged on `s` behind its other bytes and puts it in line to send
  // them. True when there was something to queue.
  bool take_up(const std::shared_ptr<StreamCore>& s) KOV_REQUIRES(ep->mu) {
    if (!s->tx.take_staged(ep->blocks, alive() && !s->closed)) return false;
    line_up(s);
    return true;
  }

  // Whether `s` still holds bytes, or an end, written that the peer has not acknowledged
  // and that the stream could still deliver.
  static bool undelivered(const StreamCore& s) {
    if (s.tx.send_error || s.closed) return false;
    return s.tx.acked < s.tx.queued_end || (s.tx.fin_requested && !s.tx.fin_sent);
  }
  // Whether any stream of the connection does.
  bool has_undelivered() const KOV_REQUIRES(ep->mu) {
    for (const auto& [id, s] : streams)
      if (undelivered(*s)) return true;
    return false;
  }

  // Records why the connection ended (the first reason stays), fails every stream with it
  // and wakes every waiter. `keep_sending`: streams take no more writes, but what they
  // hold stays to be sent (the connection is Ending).
  void set_closed(CloseInfo info, bool keep_sending = false) KOV_REQUIRES(ep->mu);

  // The error of an operation that fails because the connection has ended: the close's
  // text, of kind TimedOut when an idle or handshake time-out ended it and Closed for any
  // other end ("closed", Closed, before an end is recorded).
  IoError end_error() const KOV_REQUIRES(ep->mu);
  // The error of a handshake that did not complete, or of a dial whose connection ended
  // before it was handed over: the close's text, of kind TimedOut after a time-out,
  // Closed when the peer's application closed it, else Other (the handshake was refused
  // or failed, or this side or its endpoint closed it); "handshake failed", Other, before
  // an end is recorded.
  IoError handshake_error() const KOV_REQUIRES(ep->mu);
};

}  // namespace kov::quic
