// A connection's life in the engine: made for a dial or an incoming Initial, closed by
// either side or by a time-out, drained, and freed.
#include "kov/quic/connection_core.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "kov/base/crypto.hpp"
#include "kov/base/text.hpp"
#include "kov/quic/callbacks.hpp"

namespace kov::quic {
namespace {

constexpr size_t kMaxPendingIncoming = 64;
// How long a close waits, at most, for pacing to let out bytes written before it.
constexpr uint64_t kClosePacingWaitNs = 5'000'000;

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

std::shared_ptr<ConnCore> EndpointCore::find_conn(ConnCore* c) {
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
  by_cid[k] = c;
  c->cids.push_back(k);
}

Status EndpointCore::init_conn(ConnCore& c, const ngtcp2_cid& dcid, const ngtcp2_cid& scid,
                               const ngtcp2_path& path, uint32_t version,
                               const ngtcp2_cid* odcid) {
  const auto& t = cfg.transport;
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ns();
  c.last_rx = settings.initial_ts;
  settings.cc_algo = NGTCP2_CC_ALGO_BBR;
  settings.max_tx_udp_payload_size = kMaxDatagram;
  settings.pmtud_probes = kProbeSizes;
  settings.pmtud_probeslen = std::size(kProbeSizes);
  settings.handshake_timeout = ns_of(t.handshake_timeout);
  settings.max_stream_window = std::max<uint64_t>(t.stream_window, 16u << 20);
  settings.max_window = std::max<uint64_t>(t.connection_window, 32u << 20);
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
  std::erase_if(incoming, [](auto& c) { return !c->ready && !c->alive(); });
  if (incoming.size() >= kMaxPendingIncoming) return nullptr;
  auto c = std::make_shared<ConnCore>(this, ex);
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
  if (!c || !c->alive()) return;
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
  // Pacing may hold the last bytes back for a moment, and a flush then writes nothing: the
  // close would overtake them. That moment is waited out on the connection's timer, within
  // a bound, while the connection counts as closed for its user; bytes that flow control
  // or congestion hold back longer are lost with the close, as on any close.
  if (c->ready && c->has_sendable_bytes()) {
    const uint64_t give_up = now_ns() + kClosePacingWaitNs;
    const uint64_t due = next_send_time(*c);
    if (due <= give_up) {
      c->state = ConnState::Ending;
      c->end_code = code;
      c->end_reason = std::string(reason);
      c->end_by = give_up;
      c->set_closed(CloseInfo{CloseInfo::Kind::LocallyClosed, code, std::string(reason), "closed"}, true);
      arm_timer(c, due);
      return;
    }
  }
  send_app_close(c, code, reason);
}

void EndpointCore::send_app_close(const std::shared_ptr<ConnCore>& c, uint64_t code, std::string_view reason) {
  ngtcp2_ccerr ccerr;
  ngtcp2_ccerr_default(&ccerr);
  ngtcp2_ccerr_set_application_error(&ccerr, code, reinterpret_cast<const uint8_t*>(reason.data()),
                                     reason.size());
  send_close(c, ccerr, CloseInfo{CloseInfo::Kind::LocallyClosed, code, std::string(reason), "closed"});
}

void EndpointCore::end_when_sent(const std::shared_ptr<ConnCore>& c) {
  if (c->state != ConnState::Ending) return;
  if (now_ns() < c->end_by && c->has_sendable_bytes()) {
    const uint64_t due = next_send_time(*c);
    if (due <= c->end_by) {
      arm_timer(c, due);
      return;
    }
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
  if (c->state == ConnState::Gone) return;
  const bool was_ending = c->state == ConnState::Ending;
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
  if (c->tls) gnutls_deinit(c->tls);
  c->tls = nullptr;
  conns.erase(c);
  if (was_ending && closed) close_sockets_when_done();
}

void EndpointCore::close_all(uint64_t code, std::string_view reason) {
  if (closed) return;
  closed = true;
  auto all = conns;
  for (auto& c : all) {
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
    if (c->state == ConnState::Ending) return;
  }
  for (auto& s : socks) {
    std::error_code ec;
    s->descriptor().close(ec);
  }
}

EndpointCore::~EndpointCore() {
  std::lock_guard lk(mu);
  for (auto& c : conns) {
    if (c->state == ConnState::Ending) {
      // Its timer will never run: the peer still learns of the close now, not at its
      // idle time-out.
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
