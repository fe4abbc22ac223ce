// The engine: sockets, flushing and pacing (what arrives is handed to its connections, what
// they have to send is written into segmented sends, and their timers are kept armed), and a
// connection's life in it: made for a dial or an incoming Initial, closed by either side or
// by a time-out, drained, and freed.
#include "kov/quic/endpoint_core.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "kov/base/crypto.hpp"
#include "kov/base/text.hpp"
#include "kov/quic/callbacks.hpp"
#include "kov/quic/connection_core.hpp"

namespace kov::quic {
namespace {

// Receive batches taken per readiness of a socket before other handlers get the lock.
constexpr int kReadRounds = 16;
// Batches one connection may send per flush before others get their turn.
constexpr int kFlushRounds = 16;
// Stream data vectors one packet is offered.
constexpr size_t kPacketVecs = 16;

using Clock = std::chrono::steady_clock;

Clock::time_point to_time(uint64_t ns) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
}


// Whether the stream's sending side has been shut (by a write of the end, a reset, or the
// peer's STOP_SENDING). ngtcp2 shuts it for the peer's STOP_SENDING without a callback and
// tells only a write: ngtcp2_conn_writev_stream refuses a stream shut for sending before it
// looks at the data, and refuses data longer than a stream can carry before it writes
// anything, so a write of such a length asks without writing.
bool send_side_shut(ngtcp2_conn* conn, int64_t sid) {
  const ngtcp2_vec too_long{nullptr, static_cast<size_t>(NGTCP2_MAX_VARINT) + 1};
  ngtcp2_ssize ndatalen = -1;
  uint8_t none[1];
  return ngtcp2_conn_writev_stream(conn, nullptr, nullptr, none, 0, &ndatalen, 0, sid, &too_long, 1, now_ns()) ==
         NGTCP2_ERR_STREAM_SHUT_WR;
}

constexpr size_t kMaxPendingIncoming = 64;
// How long a close waits, at most, for the peer to acknowledge what the connection's
// streams hold (bytes and ends written before it): many round trips and loss recoveries
// on any path this runs on, yet short enough that a close of a peer that went away does
// not linger. A stream not delivered by then is reset ahead of the close.
constexpr uint64_t kCloseDeliveryBoundNs = 2'000'000'000;
// Packets written, at most, to let the resets of undelivered streams out ahead of a close
// that cannot wait for anything any more.
constexpr int kLastResetPackets = 4;

// When the connection may next write what pacing holds back: ngtcp2's next deadline.
uint64_t next_send_time(ConnCore& c) KOV_REQUIRES(c.ep->mu) {
  const uint64_t due = ngtcp2_conn_get_expiry(c.conn);
  if (c.paced_until_for_testing && now_ns() < c.paced_until_for_testing) {
    return std::min(due, c.paced_until_for_testing);
  }
  return due;
}

std::string transport_text(uint64_t code, std::string_view reason) {
  std::string t;
  if (code >= 0x100 && code < 0x200) {
    t = "the cryptographic handshake failed: " + alert_name(static_cast<uint8_t>(code - 0x100));
  } else if (code == 0) {
    t = "closed without error";
  } else {
    t = fmt::format("transport error 0x{:x}", code);
  }
  if (!reason.empty()) t += fmt::format(" ({})", reason);
  return t;
}

}  // namespace

void EndpointCore::start_read(UdpSocket* s) {
  s->descriptor().async_wait(
      asio::posix::descriptor_base::wait_read,
      [self = shared_from_this(), s](std::error_code ec) {
        if (ec) return;
        MutexLock lk(self->mu);
        // A closed endpoint still takes the acknowledgements its Ending connections wait for.
        if (self->closed && !self->any_ending()) return;
        self->on_readable(s);
        self->start_read(s);
      });
}

void EndpointCore::on_readable(UdpSocket* s) {
  std::vector<std::shared_ptr<ConnCore>> dirty;
  for (int round = 0; round < kReadRounds; ++round) {
    bool full = false;
    auto& batch = s->receive_batch(&full);
    if (batch.empty()) break;
    for (auto& d : batch) {
      ngtcp2_version_cid vc;
      if (ngtcp2_pkt_decode_version_cid(&vc, d.data.data(), d.data.size(), kCidLen) != 0) continue;
      std::shared_ptr<ConnCore> c;
      auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen));
      if (it != by_cid.end()) {
        c = it->second;
      } else if (d.data[0] & 0x80) {
        c = accept_initial(s, d.from, d.data);
      }
      if (!c) continue;
      read_packet(c, s, d.from, d.data);
      if (std::find(dirty.begin(), dirty.end(), c) == dirty.end()) dirty.push_back(c);
    }
    if (!full) break;
  }
  // One flush per busy connection per batch: acknowledgements and newly allowed data
  // (connection-level credit has no callback) go out together.
  // An Ending connection whose streams the peer has now acknowledged sends its close.
  for (auto& c : dirty) {
    find_stopped_streams(*c);
    flush(c);
    end_when_sent(c);
  }
}

// A stream the peer stopped may have nothing to send (all written was sent, or the peer's
// flow control holds the rest back, or nothing was written yet), so no write would find
// out: every stream that has been written to or accepted and is still sending is asked
// once per batch of received packets, which is when STOP_SENDING arrives. A stream this
// side opened and never wrote to is not asked (its first bytes find out when they go out);
// those whose sending has ended leave the list as they are met.
void EndpointCore::find_stopped_streams(ConnCore& c) {
  c.endpoint_held(*this);
  if (!c.alive()) return;
  std::erase_if(c.watched, [&](const std::shared_ptr<StreamCore>& s) KOV_REQUIRES(mu, c.ep->mu) {
    if (!s->tx.send_error && !s->tx.fin_sent && !s->closed && send_side_shut(c.conn, s->id)) {
      stopped_by_peer(c, *s);
    }
    const bool done = s->tx.send_error || s->tx.fin_sent || s->closed;
    if (done) s->tx.watched = false;
    return done;
  });
}

// ngtcp2 has answered with RESET_STREAM and sends none of the stream's bytes any more:
// their room in the budget is the other streams' now.
void EndpointCore::stopped_by_peer(ConnCore& c, StreamCore& s) {
  c.endpoint_held(*this);
  s.tx.send_error = IoError{IoKind::Closed, "stopped by peer"};
  s.tx.refuse_writes();
  s.tx.forfeit();
  c.room_freed();
  s.writers.notify_all();
}

void EndpointCore::read_packet(const std::shared_ptr<ConnCore>& c, UdpSocket* s,
                               const SockAddr& from, std::span<const uint8_t> pkt) {
  c->endpoint_held(*this);
  if (c->state == ConnState::Closing) {
    // Answer a peer that keeps sending with our close, less often as it goes on.
    ++c->close_resends;
    if ((c->close_resends & (c->close_resends - 1)) == 0 && !c->close_pkt.empty()) {
      c->sock->send(c->remote, c->close_pkt, c->close_pkt.size());
    }
    return;
  }
  if (!c->live()) return;
  ngtcp2_path path{{const_cast<sockaddr*>(s->local_addr().get()), s->local_addr().len},
                   {const_cast<sockaddr*>(from.get()), from.len},
                   nullptr};
  ngtcp2_pkt_info pi{};
  const uint64_t ts = now_ns();
  int rv = ngtcp2_conn_read_pkt(c->conn, &path, &pi, pkt.data(), pkt.size(), ts);
  if (rv == 0) {
    c->last_rx = ts;
    if (c->refusal) {
      const Refusal r = std::move(*c->refusal);
      c->refusal.reset();
      send_app_close(c, r.code, r.reason);
    }
    return;
  }
  if (rv == NGTCP2_ERR_DRAINING) {
    enter_draining(c);
  } else if (rv == NGTCP2_ERR_DROP_CONN) {
    free_conn(c, CloseInfo{CloseInfo::Kind::TransportError, 0, "", "connection dropped"});
  } else {
    fail(c, rv);
  }
}

ngtcp2_ssize EndpointCore::write_packet(ConnCore& c, ngtcp2_path* path, uint8_t* buf, size_t len,
                                        uint64_t ts) {
  c.endpoint_held(*this);
  for (;;) {
    std::shared_ptr<StreamCore> s;
    while (!c.sendq.empty()) {
      auto& f = c.sendq.front();
      if (f->sendable()) {
        s = f;
        break;
      }
      f->tx.in_sendq = false;
      c.sendq.pop_front();
    }
    ngtcp2_vec vec[kPacketVecs];
    SendQueue::Unsent u;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    int64_t sid = -1;
    if (s) {
      sid = s->id;
      u = s->tx.unsent(vec);
      if (u.fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize w = ngtcp2_conn_writev_stream(c.conn, path, &pi, buf, len, &ndatalen, flags, sid,
                                               vec, u.nvec, ts);
    if (s && ndatalen >= 0) {
      s->tx.mark_sent(static_cast<uint64_t>(ndatalen), u.fin);
      if (c.turn_of != s.get()) {
        c.turn_of = s.get();
        c.turn_bytes = 0;
      }
      c.turn_bytes += static_cast<uint64_t>(ndatalen);
    }
    if (w == NGTCP2_ERR_WRITE_MORE) {
      if (s && !s->tx.has_unsent()) {
        s->tx.in_sendq = false;
        c.sendq.pop_front();
      }
      continue;
    }
    if (w == NGTCP2_ERR_STREAM_DATA_BLOCKED || w == NGTCP2_ERR_STREAM_SHUT_WR ||
        w == NGTCP2_ERR_STREAM_NOT_FOUND) {
      if (s) {
        if (w == NGTCP2_ERR_STREAM_DATA_BLOCKED) s->tx.flow_blocked = true;
        // Neither ended nor reset here (such a stream is not offered): the peer stopped it.
        if (w == NGTCP2_ERR_STREAM_SHUT_WR && !s->tx.fin_sent) stopped_by_peer(c, *s);
        s->tx.in_sendq = false;
        c.sendq.pop_front();
      }
      continue;
    }
    if (w > 0 && s) {
      // Rotate so that streams share the connection, a block's worth of bytes per turn:
      // their readers then take whole blocks at a wake-up rather than a packet's worth.
      if (!s->tx.has_unsent()) {
        c.sendq.pop_front();
        s->tx.in_sendq = false;
      } else if (c.turn_bytes >= kChunk) {
        c.sendq.pop_front();
        c.sendq.push_back(s);
        c.turn_of = nullptr;
      }
    }
    return w;
  }
}

void EndpointCore::flush(const std::shared_ptr<ConnCore>& c) {
  c->endpoint_held(*this);
  if (!c->live() || blocked.count(c->sock) ||
      (c->paced_until_for_testing && now_ns() < c->paced_until_for_testing)) {
    arm_timer(c);
    return;
  }
  uint64_t ts = now_ns();
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  bool more = false;
  bool drained = false;  // ngtcp2 ran out of packets to write after writing some
  size_t written = 0;
  for (int round = 0; round < kFlushRounds; ++round) {
    // The size ngtcp2 fills packets to on this path; a longer packet is a probe of the
    // path's MTU, which goes out alone (a segmented send of a size the link cannot carry
    // is refused whole, and the probe must be able to fail by itself).
    const size_t full = ngtcp2_conn_get_path_max_tx_udp_payload_size(c->conn);
    size_t off = 0, seg = 0, n = 0;
    size_t larger = 0;  // a packet to send alone (longer than those before it), at sendbuf + off
    bool done = false;
    while (n < kMaxSegments && off + full <= kSegmentedSendMax) {
      ngtcp2_ssize w = write_packet(*c, &ps.path, sendbuf.data() + off, kMaxDatagram, ts);
      if (w < 0) {
        fail(c, static_cast<int>(w));
        return;
      }
      if (w == 0) {
        done = true;
        drained = written > 0;
        break;
      }
      ++written;
      if (static_cast<size_t>(w) > full || (n > 0 && static_cast<size_t>(w) > seg)) {
        // The kernel cuts a segmented send at every multiple of the segment size: a longer
        // packet (the path's MTU grew, or a probe of it) goes out in a send of its own.
        larger = static_cast<size_t>(w);
        break;
      }
      if (n == 0) seg = static_cast<size_t>(w);
      off += static_cast<size_t>(w);
      ++n;
      if (static_cast<size_t>(w) < seg) break;  // a short packet ends a segmented send
    }
    SockAddr to;
    std::memcpy(&to.storage, ps.path.remote.addr, ps.path.remote.addrlen);
    to.len = ps.path.remote.addrlen;
    auto send = [&](std::span<const uint8_t> data, size_t segment) KOV_REQUIRES(mu, c->ep->mu) {
      if (c->sock->send(to, data, segment) != UdpSocket::SendResult::Blocked) return true;
      blocked[c->sock] = Pending{std::vector<uint8_t>(data.begin(), data.end()), to, segment};
      start_write_wait(c->sock);
      return false;
    };
    if (n > 0 && !send(std::span(sendbuf.data(), off), seg)) {
      done = true;  // a longer packet written after these is lost; QUIC resends it
    } else if (larger > 0 && !send(std::span(sendbuf.data() + off, larger), larger)) {
      done = true;
    }
    if (done) break;
    if (round == kFlushRounds - 1) more = true;
  }
  // ngtcp2's expiry includes the pacing deadline even when nothing waits to be sent; a
  // connection that wrote everything it had would wake for nothing (after every ACK a
  // receiver sends). Writes after the first are never held back by pacing within one
  // flush, so when ngtcp2 ran dry the expiry read before the deadline is set is the
  // one that matters; any later flush that finds itself paced arms the full expiry.
  uint64_t quiet = drained ? ngtcp2_conn_get_expiry(c->conn) : 0;
  ngtcp2_conn_update_pkt_tx_time(c->conn, ts);
  if (more) schedule_flush(c, true);
  arm_timer(c, quiet);
}

// A deferred flush wakes no other thread (which would only queue on the lock its caller
// holds); reads handing back credit and writes of data defer theirs. A pending post serves
// both kinds; a pending deferred flush does not serve a post, as it waits for the caller's
// task to yield.
void EndpointCore::schedule_flush(const std::shared_ptr<ConnCore>& c, bool defer) {
  c->endpoint_held(*this);
  if (c->flush_posted || (defer && c->flush_deferred)) return;
  (defer ? c->flush_deferred : c->flush_posted) = true;
  auto run = [self = shared_from_this(), c, defer] {
    MutexLock lk(self->mu);
    c->endpoint_held(*self);
    (defer ? c->flush_deferred : c->flush_posted) = false;
    self->flush(c);
  };
  if (defer) {
    asio::defer(ex, std::move(run));
  } else {
    asio::post(ex, std::move(run));
  }
}

void EndpointCore::start_write_wait(UdpSocket* s) {
  s->descriptor().async_wait(
      asio::posix::descriptor_base::wait_write, [self = shared_from_this(), s](std::error_code ec) {
        if (ec) return;
        MutexLock lk(self->mu);
        auto it = self->blocked.find(s);
        if (it == self->blocked.end() || (self->closed && !self->any_ending())) return;
        auto r = s->send(it->second.to, it->second.data, it->second.segment);
        if (r == UdpSocket::SendResult::Blocked) {
          self->start_write_wait(s);
          return;
        }
        self->blocked.erase(it);
        std::vector<std::shared_ptr<ConnCore>> on_sock;
        for (auto& c : self->conns) {
          c->endpoint_held(*self);
          if (c->sock == s) on_sock.push_back(c);
        }
        for (auto& c : on_sock) self->flush(c);
      });
}

void EndpointCore::arm_timer(const std::shared_ptr<ConnCore>& c, uint64_t expiry) {
  c->endpoint_held(*this);
  uint64_t exp;
  if (c->state == ConnState::Closing || c->state == ConnState::Draining) {
    exp = c->close_deadline;
  } else if (c->live()) {
    exp = std::min(expiry ? expiry : ngtcp2_conn_get_expiry(c->conn), idle_deadline(*c));
    if (c->state == ConnState::Ending) exp = std::min(exp, c->end_by);
  } else {
    return;
  }
  if (exp == UINT64_MAX) return;
  // Lazy re-arm: a later deadline leaves the earlier wake-up in place (it re-checks
  // and re-arms); each re-arm costs a system call.
  if (c->armed != UINT64_MAX && c->armed <= exp) return;
  c->armed = exp;
  c->timer.expires_at(to_time(exp));
  c->timer.async_wait([self = shared_from_this(), c, exp](std::error_code ec) {
    if (ec) return;
    MutexLock lk(self->mu);
    c->endpoint_held(*self);
    if (c->armed != exp) return;
    c->armed = UINT64_MAX;
    self->on_timer(c);
  });
}

// ngtcp2 restarts its idle timer at the first ack-eliciting packet sent after a receipt, as
// RFC 9000 allows, and a keep-alive is one: a peer that vanished would be noticed a
// keep-alive period late. The rule kept here is the plain one, the idle time-out (the
// smaller of the two ends' values, and at least three PTOs) after the last packet received.
uint64_t EndpointCore::idle_deadline(ConnCore& c) const {
  c.endpoint_held(*this);
  if (!c.ready) return UINT64_MAX;  // a handshake has its own time-out
  uint64_t period = ns_of(cfg.transport.idle_timeout);
  const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(c.conn);
  if (remote && remote->max_idle_timeout && (period == 0 || remote->max_idle_timeout < period)) {
    period = remote->max_idle_timeout;
  }
  if (period == 0) return UINT64_MAX;
  return c.last_rx + std::max(period, 3 * ngtcp2_conn_get_pto(c.conn));
}

void EndpointCore::on_timer(const std::shared_ptr<ConnCore>& c) {
  c->endpoint_held(*this);
  uint64_t now = now_ns();
  if (c->state == ConnState::Closing || c->state == ConnState::Draining) {
    if (now >= c->close_deadline) {
      free_conn(c, std::nullopt);
    } else {
      arm_timer(c);
    }
    return;
  }
  if (!c->live()) return;
  if (now >= idle_deadline(*c)) {
    free_conn(c, CloseInfo{CloseInfo::Kind::TimedOut, 0, "", "timed out"});
    return;
  }
  if (now >= ngtcp2_conn_get_expiry(c->conn)) {
    int rv = ngtcp2_conn_handle_expiry(c->conn, now);
    if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      free_conn(c, CloseInfo{CloseInfo::Kind::TimedOut, 0, "", "timed out"});
      return;
    }
    if (rv != 0) {
      fail(c, rv);
      return;
    }
  }
  flush(c);
  end_when_sent(c);
}

std::shared_ptr<ConnCore> EndpointCore::find_conn(ConnCore* c) {
  c->endpoint_held(*this);
  for (auto& k : c->cids) {
    auto it = by_cid.find(k);
    if (it != by_cid.end() && it->second.get() == c) return it->second;
  }
  for (auto& p : conns) {
    if (p.get() == c) return p;
  }
  return nullptr;
}

void EndpointCore::map_cid(const std::string& k, const std::shared_ptr<ConnCore>& c) {
  c->endpoint_held(*this);
  by_cid[k] = c;
  c->cids.push_back(k);
}

Status EndpointCore::init_conn(ConnCore& c, const ngtcp2_cid& dcid, const ngtcp2_cid& scid,
                               const ngtcp2_path& path, uint32_t version,
                               const ngtcp2_cid* odcid) {
  c.endpoint_held(*this);
  const auto& t = cfg.transport;
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ns();
  c.last_rx = settings.initial_ts;
  // CUBIC, not BBR: under this library version's BBR a connection on a starved machine can
  // stop sending stream data for good (cwnd and flow control open, nothing in flight, every
  // write refused), and BBR's gain on loopback bulk was within noise.
  settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  settings.max_tx_udp_payload_size = kMaxDatagram;
  settings.pmtud_probes = kProbeSizes;
  settings.pmtud_probeslen = std::size(kProbeSizes);
  settings.handshake_timeout = ns_of(t.handshake_timeout);
  settings.max_stream_window = std::max<uint64_t>(t.stream_window, 16u << 20);
  // No window tuning of the library's own at the connection's level: it would hand out
  // credit beyond the endpoint's pool (RecvCredit grows the windows instead).
  settings.max_window = 0;
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = t.stream_window;
  params.initial_max_stream_data_bidi_remote = t.stream_window;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = t.connection_window;
  params.initial_max_streams_bidi = t.max_streams_bidi;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = ns_of(t.idle_timeout);
  params.max_udp_payload_size = kRecvBuffer;
  params.active_connection_id_limit = 4;
  auto cb = make_callbacks(c.server);
  int rv;
  if (c.server) {
    params.original_dcid = *odcid;
    params.original_dcid_present = 1;
    params.stateless_reset_token_present = 1;
    ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token,
                                                 reset_secret.data(), reset_secret.size(), &scid);
    rv = ngtcp2_conn_server_new(&c.conn, &dcid, &scid, &path, version, &cb, &settings, &params,
                                nullptr, &c);
  } else {
    rv = ngtcp2_conn_client_new(&c.conn, &dcid, &scid, &path, version, &cb, &settings, &params,
                                nullptr, &c);
  }
  if (rv != 0) return io_error(IoKind::Other, fmt::format("quic: {}", ngtcp2_strerror(rv)));
  c.ref.ref.get_conn = get_conn;
  c.ref.ref.user_data = &c;
  c.ref.peer = &c.peer;
  auto s = make_session(c.server, *cred, c.server ? cfg.alpns : std::vector<std::string>{c.alpn},
                        &c.ref);
  if (!s) {
    ngtcp2_conn_del(c.conn);
    c.conn = nullptr;
    return std::unexpected(s.error());
  }
  c.tls = *s;
  ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
  ngtcp2_conn_set_keep_alive_timeout(c.conn, ns_of(t.keep_alive));
  return {};
}

Result<std::shared_ptr<ConnCore>> EndpointCore::start_client(const Addr& to, const KeyBytes& peer,
                                                             const std::string& alpn) {
  if (closed) return io_error(IoKind::Other, "endpoint closed");
  UdpSocket* sock = nullptr;
  for (auto& s : socks) {
    if (s->is_v6() != to.address().is_v6()) continue;
    // A socket bound to loopback reaches only loopback.
    if (s->local().address().is_loopback() && !to.address().is_loopback()) continue;
    sock = s.get();
    break;
  }
  if (!sock) return io_error(IoKind::Other, "no local socket can reach " + to.address().to_string());
  auto c = std::make_shared<ConnCore>(this, ex);
  c->endpoint_held(*this);
  c->server = false;
  c->sock = sock;
  c->remote = SockAddr::from(to);
  c->alpn = alpn;
  c->peer.check = [peer](const KeyBytes& k) -> std::string {
    return crypto::ct_equal(k, peer) ? "" : "peer key does not match the dialed id";
  };
  ngtcp2_cid dcid, scid;
  dcid.datalen = scid.datalen = kCidLen;
  crypto::random_bytes(std::span(dcid.data, kCidLen));
  crypto::random_bytes(std::span(scid.data, kCidLen));
  ngtcp2_path path{{const_cast<sockaddr*>(sock->local_addr().get()), sock->local_addr().len},
                   {c->remote.get(), c->remote.len},
                   nullptr};
  if (auto st = init_conn(*c, dcid, scid, path, NGTCP2_PROTO_VER_V1, nullptr); !st) {
    return std::unexpected(st.error());
  }
  conns.insert(c);
  map_cid(cid_key(scid), c);
  flush(c);
  return c;
}

std::shared_ptr<ConnCore> EndpointCore::accept_initial(UdpSocket* s, const SockAddr& from,
                                                       std::span<const uint8_t> pkt) {
  if (closed || !cfg.accept_incoming || cfg.alpns.empty()) return nullptr;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, pkt.data(), pkt.size()) != 0) return nullptr;
  // An attempt that died before its handshake completed leaves the queue; one whose
  // handshake completed waits for the accept loop even once it has closed, as what its
  // peer sent before closing must not depend on how soon this side accepts.
  std::erase_if(incoming, [this](auto& c) KOV_REQUIRES(mu) {
    c->endpoint_held(*this);
    return !c->ready && !c->alive();
  });
  if (incoming.size() >= kMaxPendingIncoming) return nullptr;
  auto c = std::make_shared<ConnCore>(this, ex);
  c->endpoint_held(*this);
  c->server = true;
  c->sock = s;
  c->remote = from;
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  crypto::random_bytes(std::span(scid.data, kCidLen));
  ngtcp2_path path{{const_cast<sockaddr*>(s->local_addr().get()), s->local_addr().len},
                   {c->remote.get(), c->remote.len},
                   nullptr};
  if (!init_conn(*c, hd.scid, scid, path, hd.version, &hd.dcid)) return nullptr;
  conns.insert(c);
  map_cid(cid_key(scid), c);
  map_cid(cid_key(hd.dcid), c);
  incoming.push_back(c);
  accept_waiters.notify_one();
  return c;
}

void EndpointCore::fail(const std::shared_ptr<ConnCore>& c, int liberr) {
  c->endpoint_held(*this);
  if (!c->live()) return;
  ngtcp2_ccerr ccerr;
  ngtcp2_ccerr_default(&ccerr);
  std::string text;
  if (liberr == NGTCP2_ERR_CRYPTO) {
    uint8_t alert = ngtcp2_conn_get_tls_alert(c->conn);
    ngtcp2_ccerr_set_tls_alert(&ccerr, alert, nullptr, 0);
    text = !c->peer.failure.empty() ? c->peer.failure
                                    : "the cryptographic handshake failed: " + alert_name(alert);
  } else {
    ngtcp2_ccerr_set_liberr(&ccerr, liberr, nullptr, 0);
    text = !c->peer.failure.empty() ? c->peer.failure : std::string(ngtcp2_strerror(liberr));
  }
  send_close(c, ccerr, CloseInfo{CloseInfo::Kind::TransportError, 0, "", text});
}

void EndpointCore::close_conn(const std::shared_ptr<ConnCore>& c, uint64_t code,
                              std::string_view reason) {
  if (!c) return;
  c->endpoint_held(*this);
  if (!c->alive()) return;
  // What was written before the close goes out ahead of it, even when the flush the
  // write asked for has not run yet (it waits for the writer's task to yield), or the
  // bytes are still staged.
  bool staged = false;
  for (auto& [id, s] : c->streams) staged = c->take_up(s) || staged;
  if (const uint64_t hold = close_pacing_for_testing.load(std::memory_order_relaxed)) {
    c->paced_until_for_testing = now_ns() + hold;
  }
  if ((c->flush_deferred || c->flush_posted || staged) && c->ready) {
    flush(c);
    if (!c->alive()) return;
  }
  // A CONNECTION_CLOSE ends the peer's receiving at once, whatever is still on its way: bytes
  // that pacing, the congestion window or the peer's flow control hold back, or that were
  // lost and must be sent again, would be cut off. So while the streams hold bytes (or ends)
  // the peer has not acknowledged, the connection goes on sending and taking the peer's
  // acknowledgements, on its own timer and packets, for kCloseDeliveryBoundNs at most,
  // while it counts as closed for its user; then the close goes.
  if (c->ready && c->has_undelivered()) {
    c->state = ConnState::Ending;
    c->end_code = code;
    c->end_reason = std::string(reason);
    c->end_by = now_ns() + kCloseDeliveryBoundNs;
    c->set_closed(CloseInfo{CloseInfo::Kind::LocallyClosed, code, std::string(reason), "closed"}, true);
    arm_timer(c, next_send_time(*c));
    return;
  }
  send_app_close(c, code, reason);
}

void EndpointCore::reset_undelivered(ConnCore& c) {
  c.endpoint_held(*this);
  for (auto& [id, s] : c.streams) {
    if (!ConnCore::undelivered(*s)) continue;
    ngtcp2_conn_shutdown_stream_write(c.conn, 0, s->id, c.end_code);
    s->tx.send_error = IoError{IoKind::Closed, "stream reset"};
    s->tx.fin_requested = true;
    s->tx.refuse_writes();
    s->tx.forfeit();
    s->writers.notify_all();
  }
}

bool EndpointCore::any_ending() const {
  for (auto& c : conns) {
    c->endpoint_held(*this);
    if (c->state == ConnState::Ending) return true;
  }
  return false;
}

void EndpointCore::send_app_close(const std::shared_ptr<ConnCore>& c, uint64_t code, std::string_view reason) {
  ngtcp2_ccerr ccerr;
  ngtcp2_ccerr_default(&ccerr);
  ngtcp2_ccerr_set_application_error(&ccerr, code, reinterpret_cast<const uint8_t*>(reason.data()),
                                     reason.size());
  send_close(c, ccerr, CloseInfo{CloseInfo::Kind::LocallyClosed, code, std::string(reason), "closed"});
}

void EndpointCore::end_when_sent(const std::shared_ptr<ConnCore>& c) {
  c->endpoint_held(*this);
  if (c->state != ConnState::Ending) return;
  if (now_ns() < c->end_by && c->has_undelivered()) {
    arm_timer(c, next_send_time(*c));
    return;
  }
  if (c->has_undelivered()) {
    // Bound passed: what a stream could not deliver whole is reset, so that its peer never
    // takes a cut stream for one that ended (the reset goes out ahead of the close when the
    // congestion window lets it; without it the close still ends the stream in error there,
    // as its end never arrived).
    reset_undelivered(*c);
    flush(c);
    if (c->state != ConnState::Ending) return;
  }
  const std::string reason = std::move(c->end_reason);
  send_app_close(c, c->end_code, reason);
  if (closed) {
    // The endpoint closed meanwhile: no closing period, as for its other connections.
    free_conn(c, std::nullopt);
    close_sockets_when_done();
  }
}

// Records why the connection ended, sends its CONNECTION_CLOSE and keeps the packet to
// answer the peer during the closing period (three PTOs); a close that ngtcp2 writes as
// nothing (idle close, a dropped handshake) frees the connection at once.
void EndpointCore::send_close(const std::shared_ptr<ConnCore>& c, const ngtcp2_ccerr& ccerr, CloseInfo info) {
  c->endpoint_held(*this);
  std::vector<uint8_t> pkt(kMaxDatagram);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(c->conn, &ps.path, &pi, pkt.data(), pkt.size(),
                                              &ccerr, now_ns());
  c->set_closed(std::move(info));
  if (n > 0) {
    pkt.resize(static_cast<size_t>(n));
    c->sock->send(c->remote, pkt, pkt.size());
    c->close_pkt = std::move(pkt);
    c->state = ConnState::Closing;
    c->close_deadline = now_ns() + 3 * ngtcp2_conn_get_pto(c->conn);
    arm_timer(c);
  } else {
    free_conn(c, std::nullopt);
  }
}

void EndpointCore::enter_draining(const std::shared_ptr<ConnCore>& c) {
  c->endpoint_held(*this);
  const ngtcp2_ccerr* e = ngtcp2_conn_get_ccerr(c->conn);
  // The reason points into the connection: copy it before anything frees that. The text
  // goes into replies and diagnostics, so the peer's bytes in it are made UTF-8.
  std::string reason(reinterpret_cast<const char*>(e->reason), e->reasonlen);
  const std::string said = text::valid_utf8(reason);
  CloseInfo info;
  info.code = e->error_code;
  info.reason = reason;
  switch (e->type) {
    case NGTCP2_CCERR_TYPE_APPLICATION:
      info.kind = CloseInfo::Kind::PeerClosed;
      info.text = reason.empty() ? fmt::format("closed by peer: code {}", e->error_code)
                                 : fmt::format("closed by peer: {} (code {})", said, e->error_code);
      break;
    case NGTCP2_CCERR_TYPE_IDLE_CLOSE:
      info.kind = CloseInfo::Kind::TimedOut;
      info.text = "timed out";
      break;
    default:
      info.kind = CloseInfo::Kind::TransportError;
      info.text = "aborted by peer: " + transport_text(e->error_code, said);
      break;
  }
  c->set_closed(std::move(info));
  c->state = ConnState::Draining;
  c->close_deadline = now_ns() + 3 * ngtcp2_conn_get_pto(c->conn);
  arm_timer(c);
}

void EndpointCore::free_conn(const std::shared_ptr<ConnCore>& c, std::optional<CloseInfo> info) {
  c->endpoint_held(*this);
  if (c->state == ConnState::Gone) return;
  c->set_closed(info ? std::move(*info)
                     : CloseInfo{CloseInfo::Kind::EndpointClosed, 0, "", "endpoint closed"});
  for (auto& k : c->cids) {
    auto it = by_cid.find(k);
    if (it != by_cid.end() && it->second == c) by_cid.erase(it);
  }
  c->cids.clear();
  c->state = ConnState::Gone;
  c->armed = UINT64_MAX;
  c->timer.cancel();
  for (auto& [id, s] : c->streams) {
    s->closed = true;
    s->tx.drop_queued(blocks);
  }
  c->streams.clear();
  // Streams the peer opened that nobody has accepted yet stay acceptable: what they
  // received before the end is finite and whole, and a peer's last words (written right
  // before its close) must not depend on how soon this side got round to accepting them.
  // They go with the connection's last handle.
  c->sendq.clear();
  c->room_wait.clear();
  c->watched.clear();
  if (c->conn) ngtcp2_conn_del(c->conn);
  c->conn = nullptr;
  detach_share(*c);
  if (c->tls) gnutls_deinit(c->tls);
  c->tls = nullptr;
  conns.erase(c);
  // The last Ending connection of a closed endpoint may end here however it ended (its
  // close sent, the peer's close or a time-out).
  if (closed) close_sockets_when_done();
}

void EndpointCore::attach_share(ConnCore& c) {
  c.endpoint_held(*this);
  if (c.rx_credit.share() || !c.peer.key) return;
  PeerShare& share = rx_shares[*c.peer.key];
  ++share.conns;
  c.rx_credit.set_share(&share);
}

void EndpointCore::detach_share(ConnCore& c) {
  c.endpoint_held(*this);
  const bool attached = c.rx_credit.share() != nullptr;
  c.rx_credit.release(rx_pool);
  if (!attached || !c.peer.key) return;
  auto it = rx_shares.find(*c.peer.key);
  if (it != rx_shares.end() && --it->second.conns == 0) rx_shares.erase(it);
}

void EndpointCore::credit_short(ConnCore& c) {
  c.endpoint_held(*this);
  if (!cfg.credit_short || !c.peer.key) return;
  const uint64_t now = now_ns();
  if (credit_short_at != 0 && now - credit_short_at < ns_of(kCreditShortEvery)) return;
  credit_short_at = now;
  cfg.credit_short(*c.peer.key, rx_pool.peer_bound(c.rx_credit.share()), c.rx_credit.short_by());
}

void EndpointCore::close_all(uint64_t code, std::string_view reason) {
  if (closed) return;
  closed = true;
  auto all = conns;
  for (auto& c : all) {
    c->endpoint_held(*this);
    close_conn(c, code, reason);
    // One still letting out its last bytes is freed once it has sent its close; the
    // sockets stay open for it until then.
    if (c->state != ConnState::Ending) free_conn(c, std::nullopt);
  }
  incoming.clear();
  accept_waiters.notify_all();
  blocked.clear();
  close_sockets_when_done();
}

void EndpointCore::close_sockets_when_done() {
  if (!closed) return;
  for (auto& c : conns) {
    c->endpoint_held(*this);
    if (c->state == ConnState::Ending) return;
  }
  for (auto& s : socks) {
    std::error_code ec;
    s->descriptor().close(ec);
  }
}

EndpointCore::~EndpointCore() {
  MutexLock lk(mu);
  for (auto& c : conns) {
    c->endpoint_held(*this);
    if (c->state == ConnState::Ending) {
      // Its timer will never run, so nothing waits for the peer's acknowledgements any
      // more: the streams it could not deliver whole are reset, those resets written in a
      // few packets (as far as the congestion window lets them out), and then its close,
      // all sent now, so that the peer learns of the close now, not at its idle time-out,
      // and never takes a cut stream for one that ended.
      reset_undelivered(*c);
      std::vector<uint8_t> buf(kMaxDatagram);
      for (int i = 0; i < kLastResetPackets; ++i) {
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        const auto n = ngtcp2_conn_write_pkt(c->conn, &ps.path, &pi, buf.data(), buf.size(), now_ns());
        if (n <= 0) break;
        c->sock->send(c->remote, std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)),
                      static_cast<size_t>(n));
      }
      ngtcp2_ccerr ccerr;
      ngtcp2_ccerr_default(&ccerr);
      ngtcp2_ccerr_set_application_error(&ccerr, c->end_code,
                                         reinterpret_cast<const uint8_t*>(c->end_reason.data()),
                                         c->end_reason.size());
      std::vector<uint8_t> pkt(kMaxDatagram);
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_pkt_info pi{};
      auto n = ngtcp2_conn_write_connection_close(c->conn, &ps.path, &pi, pkt.data(), pkt.size(), &ccerr, now_ns());
      if (n > 0) {
        pkt.resize(static_cast<size_t>(n));
        c->sock->send(c->remote, pkt, pkt.size());
      }
    }
    if (c->conn) ngtcp2_conn_del(c->conn);
    c->conn = nullptr;
    if (c->tls) gnutls_deinit(c->tls);
    c->tls = nullptr;
  }
}

}  // namespace kov::quic
