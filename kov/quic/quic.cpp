// The QUIC engine: one mutex per endpoint guards its sockets, its connection-id map and
// every ngtcp2 connection. Socket readiness and connection timers are asio handlers that
// take the mutex; user operations take it and wait on WaitQueues (which release it).
// ngtcp2 callbacks run inside ngtcp2 calls, so always with the mutex held; they only
// change state and wake waiters (wakings are posted, never run inline).
#include "kov/quic/quic.hpp"

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "kov/base/crypto.hpp"
#include "kov/base/lockmarks.hpp"
#include "kov/base/result.hpp"
#include "kov/quic/block_pool.hpp"
#include "kov/quic/stream_core.hpp"
#include "kov/quic/tls.hpp"
#include "kov/quic/udp.hpp"
#include "kov/runtime/runtime.hpp"

namespace kov::quic {

// The length of the connection ids this endpoint issues.
inline constexpr size_t kCidLen = 18;

// ngtcp2's timestamps: nanoseconds of the steady clock.
inline uint64_t now_ns() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}
inline uint64_t ns_of(std::chrono::milliseconds ms) { return static_cast<uint64_t>(ms.count()) * 1000000ull; }

// A connection id as a key of the endpoint's map.
inline std::string cid_key(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }
inline std::string cid_key(const ngtcp2_cid& c) { return cid_key(c.data, c.datalen); }

struct ConnCore;
struct StreamCore;

struct EndpointCore : std::enable_shared_from_this<EndpointCore> {
  // Taken by every operation on the endpoint, its connections and streams (see above).
  std::mutex mu;

  // Set before the endpoint is shared, then only read.
  asio::any_io_executor ex;
  EndpointConfig cfg;
  KeyBytes id{};
  std::shared_ptr<TlsCredentials> cred;
  std::array<uint8_t, 32> reset_secret{};
  // Fixed once bound; each socket is used only with `mu` held.
  std::vector<std::unique_ptr<UdpSocket>> socks;

  struct Pending {
    std::vector<uint8_t> data;
    SockAddr to;
    size_t segment = 0;
  };
  std::map<UdpSocket*, Pending> blocked KOV_GUARDED_BY(mu);  // sockets waiting for room to send
  std::unordered_map<std::string, std::shared_ptr<ConnCore>> by_cid KOV_GUARDED_BY(mu);
  std::set<std::shared_ptr<ConnCore>> conns KOV_GUARDED_BY(mu);
  std::deque<std::shared_ptr<ConnCore>> incoming KOV_GUARDED_BY(mu);  // handshakes not yet accepted
  WaitQueue accept_waiters KOV_GUARDED_BY(mu);
  bool closed KOV_GUARDED_BY(mu) = false;
  std::vector<uint8_t> sendbuf KOV_GUARDED_BY(mu) = std::vector<uint8_t>(kSegmentedSendMax + kMaxDatagram);
  BlockPool blocks;  // for every stream of the endpoint; locks itself

  // --- Sockets, flushing and pacing (endpoint_core.cpp)

  void start_read(UdpSocket* s) KOV_REQUIRES(mu);
  void on_readable(UdpSocket* s) KOV_REQUIRES(mu);
  void start_write_wait(UdpSocket* s) KOV_REQUIRES(mu);
  void read_packet(const std::shared_ptr<ConnCore>& c, UdpSocket* s, const SockAddr& from,
                   std::span<const uint8_t> pkt) KOV_REQUIRES(mu);
  // Writes and sends what the connection has to send, in segmented sends, up to
  // kFlushRounds of them before others get their turn (then it asks for another flush),
  // and arms its timer.
  void flush(const std::shared_ptr<ConnCore>& c) KOV_REQUIRES(mu);
  // Runs flush(c) soon, once however often it is asked for before then. `defer`: on one
  // of the runtime's threads, on the calling thread once its task yields.
  void schedule_flush(const std::shared_ptr<ConnCore>& c, bool defer = false) KOV_REQUIRES(mu);
  // One packet of the connection, filled from the streams in its line to send, in turn.
  ngtcp2_ssize write_packet(ConnCore& c, ngtcp2_path* path, uint8_t* buf, size_t len, uint64_t ts)
      KOV_REQUIRES(mu);
  // Streams whose sending side the peer has stopped (STOP_SENDING) take no more writes.
  void find_stopped_streams(ConnCore& c) KOV_REQUIRES(mu);
  void stopped_by_peer(StreamCore& s) KOV_REQUIRES(mu);
  // Arms the connection's timer for `expiry`, or for ngtcp2's expiry when 0.
  void arm_timer(const std::shared_ptr<ConnCore>& c, uint64_t expiry = 0) KOV_REQUIRES(mu);
  // When an established connection times out for having received nothing.
  uint64_t idle_deadline(ConnCore& c) const KOV_REQUIRES(mu);
  void on_timer(const std::shared_ptr<ConnCore>& c) KOV_REQUIRES(mu);

  // --- A connection's life: made, closed, freed (connection_core.cpp)

  std::shared_ptr<ConnCore> find_conn(ConnCore* c) KOV_REQUIRES(mu);
  void map_cid(const std::string& k, const std::shared_ptr<ConnCore>& c) KOV_REQUIRES(mu);
  // A server connection for an Initial packet of an unknown id; nothing when it is refused.
  std::shared_ptr<ConnCore> accept_initial(UdpSocket* s, const SockAddr& from,
                                           std::span<const uint8_t> pkt) KOV_REQUIRES(mu);
  Result<std::shared_ptr<ConnCore>> start_client(const Addr& to, const KeyBytes& peer,
                                                 const std::string& alpn) KOV_REQUIRES(mu);
  Status init_conn(ConnCore& c, const ngtcp2_cid& dcid, const ngtcp2_cid& scid,
                   const ngtcp2_path& path, uint32_t version, const ngtcp2_cid* odcid)
      KOV_REQUIRES(mu);
  void fail(const std::shared_ptr<ConnCore>& c, int liberr) KOV_REQUIRES(mu);
  void close_conn(const std::shared_ptr<ConnCore>& c, uint64_t code, std::string_view reason)
      KOV_REQUIRES(mu);
  void send_close(const std::shared_ptr<ConnCore>& c, const ngtcp2_ccerr& ccerr, CloseInfo info)
      KOV_REQUIRES(mu);
  void enter_draining(const std::shared_ptr<ConnCore>& c) KOV_REQUIRES(mu);
  void free_conn(const std::shared_ptr<ConnCore>& c, std::optional<CloseInfo> info) KOV_REQUIRES(mu);
  void close_all(uint64_t code, std::string_view reason) KOV_REQUIRES(mu);
};

enum class ConnState { Handshaking, Established, Closing, Draining, Gone };

struct ConnCore {
  ConnCore(EndpointCore* e, asio::any_io_executor ex) : ep(e), timer(ex) {}
  EndpointCore* const ep;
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
  std::optional<CloseInfo> close KOV_GUARDED_BY(ep->mu);
  std::map<int64_t, std::shared_ptr<StreamCore>> streams KOV_GUARDED_BY(ep->mu);
  std::deque<std::shared_ptr<StreamCore>> incoming_streams KOV_GUARDED_BY(ep->mu);
  // Streams with bytes or an end to send, each at most once (SendQueue::in_sendq), in turn.
  std::deque<std::shared_ptr<StreamCore>> sendq KOV_GUARDED_BY(ep->mu);
  WaitQueue ready_waiters KOV_GUARDED_BY(ep->mu), close_waiters KOV_GUARDED_BY(ep->mu),
      accept_waiters KOV_GUARDED_BY(ep->mu), open_waiters KOV_GUARDED_BY(ep->mu);
  asio::steady_timer timer KOV_GUARDED_BY(ep->mu);
  uint64_t armed KOV_GUARDED_BY(ep->mu) = UINT64_MAX;  // the deadline the timer waits for
  uint64_t close_deadline KOV_GUARDED_BY(ep->mu) = 0;
  std::vector<uint8_t> close_pkt KOV_GUARDED_BY(ep->mu);
  unsigned close_resends KOV_GUARDED_BY(ep->mu) = 0;
  bool flush_posted KOV_GUARDED_BY(ep->mu) = false, flush_deferred KOV_GUARDED_BY(ep->mu) = false;
  uint64_t last_rx KOV_GUARDED_BY(ep->mu) = 0;  // when ngtcp2 last took a packet of this connection

  bool alive() const KOV_REQUIRES(ep->mu) {
    return state == ConnState::Handshaking || state == ConnState::Established;
  }

  // Puts `s` at the end of the line to send, unless it is in line already, the peer's flow
  // control holds it back (it is put in line when the credit comes), or it has nothing to
  // send.
  void line_up(const std::shared_ptr<StreamCore>& s) KOV_REQUIRES(ep->mu) {
    if (s->tx.in_sendq || s->tx.flow_blocked || !s->tx.has_unsent()) return;
    s->tx.in_sendq = true;
    sendq.push_back(s);
  }

  // Queues what writers staged on `s` behind its other bytes and puts it in line to send
  // them. True when there was something to queue.
  bool take_up(const std::shared_ptr<StreamCore>& s) KOV_REQUIRES(ep->mu) {
    if (!s->tx.take_staged(ep->blocks, alive() && !s->closed)) return false;
    line_up(s);
    return true;
  }

  // Whether any stream of the connection holds bytes (or an end) it could send now.
  bool has_sendable_bytes() const KOV_REQUIRES(ep->mu) {
    for (const auto& [id, s] : streams)
      if (s->sendable()) return true;
    return false;
  }

  // Records why the connection ended (the first reason stays), fails every stream with it
  // and wakes every waiter.
  void set_closed(CloseInfo info) KOV_REQUIRES(ep->mu);
};

// ------------------------------------------------------------------ ngtcp2 callbacks

namespace {

ConnCore& cc(void* user_data) { return *static_cast<ConnCore*>(user_data); }

void rand_cb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
  crypto::random_bytes(std::span(dest, len));
}

int get_new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
  ConnCore& c = cc(ud);
  crypto::random_bytes(std::span(cid->data, cidlen));
  cid->datalen = cidlen;
  if (ngtcp2_crypto_generate_stateless_reset_token(token, c.ep->reset_secret.data(),
                                                   c.ep->reset_secret.size(), cid) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  auto self = c.ep->find_conn(&c);
  if (self) c.ep->map_cid(cid_key(*cid), self);
  return 0;
}

int remove_cid_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  ConnCore& c = cc(ud);
  auto k = cid_key(*cid);
  auto it = c.ep->by_cid.find(k);
  if (it != c.ep->by_cid.end() && it->second.get() == &c) c.ep->by_cid.erase(it);
  std::erase(c.cids, k);
  return 0;
}

int handshake_completed_cb(ngtcp2_conn*, void* ud) {
  ConnCore& c = cc(ud);
  c.alpn = selected_alpn(c.tls);
  if (c.server) {
    if (!c.peer.key) return NGTCP2_ERR_CALLBACK_FAILURE;  // a key is required
    c.ready = true;
    c.state = ConnState::Established;
    c.ready_waiters.notify_all();
  }
  return 0;
}

int handshake_confirmed_cb(ngtcp2_conn*, void* ud) {
  ConnCore& c = cc(ud);
  if (!c.server) {
    if (!c.peer.key) return NGTCP2_ERR_CALLBACK_FAILURE;
    c.ready = true;
    c.state = ConnState::Established;
    c.ready_waiters.notify_all();
  }
  return 0;
}

bool remote_initiated(const ConnCore& c, int64_t sid) {
  bool client_initiated = (sid & 1) == 0;
  return c.server == client_initiated;
}

int stream_open_cb(ngtcp2_conn* conn, int64_t sid, void* ud) {
  ConnCore& c = cc(ud);
  if (!remote_initiated(c, sid) || (sid & 2) != 0) return 0;  // bidirectional only
  auto s = std::make_shared<StreamCore>();
  s->id = sid;
  c.streams[sid] = s;
  ngtcp2_conn_set_stream_user_data(conn, sid, s.get());
  c.incoming_streams.push_back(s);
  c.accept_waiters.notify_all();
  return 0;
}

int recv_stream_data_cb(ngtcp2_conn* conn, uint32_t flags, int64_t sid, uint64_t,
                        const uint8_t* data, size_t len, void* ud, void* sud) {
  auto* s = static_cast<StreamCore*>(sud);
  if (!s || s->recv_abandoned) {
    // Nobody reads this stream: hand the credit straight back.
    ngtcp2_conn_extend_max_stream_offset(conn, sid, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
  }
  if (len) s->rx.append(cc(ud).ep->blocks, data, len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
  s->readers.notify_all();
  return 0;
}

int acked_cb(ngtcp2_conn*, int64_t, uint64_t offset, uint64_t len, void* ud, void* sud) {
  auto* s = static_cast<StreamCore*>(sud);
  if (!s) return 0;
  s->tx.ack(cc(ud).ep->blocks, offset + len);
  s->writers.notify_all();
  return 0;
}

int stream_close_cb(ngtcp2_conn* conn, uint32_t, int64_t sid, uint64_t, void* ud, void* sud) {
  ConnCore& c = cc(ud);
  if (remote_initiated(c, sid) && (sid & 2) == 0) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  if (auto* s = static_cast<StreamCore*>(sud)) {
    s->closed = true;
    if (!s->fin_received && !s->recv_error) s->recv_error = "stream closed";
    if (s->tx.has_unsent() && !s->tx.send_error) {
      s->tx.send_error = "stream closed";
      s->tx.refuse_writes();
    }
    s->tx.drop_queued(c.ep->blocks);
    s->readers.notify_all();
    s->writers.notify_all();
  }
  c.streams.erase(sid);
  return 0;
}

int stream_reset_cb(ngtcp2_conn*, int64_t, uint64_t, uint64_t code, void*, void* sud) {
  if (auto* s = static_cast<StreamCore*>(sud)) {
    if (!s->fin_received) s->recv_error = fmt::format("stream reset by peer: error {}", code);
    s->readers.notify_all();
  }
  return 0;
}

int extend_max_local_bidi_cb(ngtcp2_conn*, uint64_t, void* ud) {
  cc(ud).open_waiters.notify_all();
  return 0;
}

int extend_max_stream_data_cb(ngtcp2_conn*, int64_t, uint64_t, void* ud, void* sud) {
  auto* s = static_cast<StreamCore*>(sud);
  if (!s || !s->tx.flow_blocked) return 0;
  s->tx.flow_blocked = false;
  ConnCore& c = cc(ud);
  auto it = c.streams.find(s->id);
  if (it != c.streams.end()) c.line_up(it->second);
  return 0;
}

}  // namespace

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnCore*>(ref->user_data)->conn;
}

ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = get_new_cid_cb;
  cb.remove_connection_id = remove_cid_cb;
  cb.handshake_completed = handshake_completed_cb;
  cb.handshake_confirmed = handshake_confirmed_cb;
  cb.stream_open = stream_open_cb;
  cb.recv_stream_data = recv_stream_data_cb;
  cb.acked_stream_data_offset = acked_cb;
  cb.stream_close = stream_close_cb;
  cb.stream_reset = stream_reset_cb;
  // No stream_stop_sending: ngtcp2 calls it when this side stops reading a stream, which
  // leaves the sending side as it is (what was written, and the end, still go out).
  cb.extend_max_local_streams_bidi = extend_max_local_bidi_cb;
  cb.extend_max_stream_data = extend_max_stream_data_cb;
  return cb;
}

// ------------------------------------------------------------------ the engine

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

}  // namespace

void EndpointCore::start_read(UdpSocket* s) {
  s->descriptor().async_wait(
      asio::posix::descriptor_base::wait_read,
      [self = shared_from_this(), s](std::error_code ec) {
        if (ec) return;
        std::lock_guard lk(self->mu);
        if (self->closed) return;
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
  for (auto& c : dirty) {
    find_stopped_streams(*c);
    flush(c);
  }
}

// A stream the peer stopped may have nothing to send (all written was sent, or the peer's
// flow control holds the rest back), so no write would find out: every stream still
// sending is asked once per batch of received packets, which is when STOP_SENDING arrives.
void EndpointCore::find_stopped_streams(ConnCore& c) {
  if (!c.alive()) return;
  for (auto& [sid, s] : c.streams) {
    if (s->tx.send_error || s->tx.fin_sent || s->closed) continue;
    if (send_side_shut(c.conn, sid)) stopped_by_peer(*s);
  }
}

// ngtcp2 has answered with RESET_STREAM and sends none of the stream's bytes any more.
void EndpointCore::stopped_by_peer(StreamCore& s) {
  s.tx.send_error = "stopped by peer";
  s.tx.refuse_writes();
  s.writers.notify_all();
}

void EndpointCore::read_packet(const std::shared_ptr<ConnCore>& c, UdpSocket* s,
                               const SockAddr& from, std::span<const uint8_t> pkt) {
  if (c->state == ConnState::Closing) {
    // Answer a peer that keeps sending with our close, less often as it goes on.
    ++c->close_resends;
    if ((c->close_resends & (c->close_resends - 1)) == 0 && !c->close_pkt.empty()) {
      c->sock->send(c->remote, c->close_pkt, c->close_pkt.size());
    }
    return;
  }
  if (!c->alive()) return;
  ngtcp2_path path{{const_cast<sockaddr*>(s->local_addr().get()), s->local_addr().len},
                   {const_cast<sockaddr*>(from.get()), from.len},
                   nullptr};
  ngtcp2_pkt_info pi{};
  const uint64_t ts = now_ns();
  int rv = ngtcp2_conn_read_pkt(c->conn, &path, &pi, pkt.data(), pkt.size(), ts);
  if (rv == 0) {
    c->last_rx = ts;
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
    if (s && ndatalen >= 0) s->tx.mark_sent(static_cast<uint64_t>(ndatalen), u.fin);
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
        if (w == NGTCP2_ERR_STREAM_SHUT_WR && !s->tx.fin_sent) stopped_by_peer(*s);
        s->tx.in_sendq = false;
        c.sendq.pop_front();
      }
      continue;
    }
    if (w > 0 && s) {
      // Rotate so that streams share the connection.
      c.sendq.pop_front();
      if (s->tx.has_unsent()) {
        c.sendq.push_back(s);
      } else {
        s->tx.in_sendq = false;
      }
    }
    return w;
  }
}

void EndpointCore::flush(const std::shared_ptr<ConnCore>& c) {
  if (!c->alive() || blocked.count(c->sock)) {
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
    auto send = [&](std::span<const uint8_t> data, size_t segment) {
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
  if (c->flush_posted || (defer && c->flush_deferred)) return;
  (defer ? c->flush_deferred : c->flush_posted) = true;
  auto run = [self = shared_from_this(), c, defer] {
    std::lock_guard lk(self->mu);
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
        std::lock_guard lk(self->mu);
        auto it = self->blocked.find(s);
        if (it == self->blocked.end() || self->closed) return;
        auto r = s->send(it->second.to, it->second.data, it->second.segment);
        if (r == UdpSocket::SendResult::Blocked) {
          self->start_write_wait(s);
          return;
        }
        self->blocked.erase(it);
        std::vector<std::shared_ptr<ConnCore>> on_sock;
        for (auto& c : self->conns) {
          if (c->sock == s) on_sock.push_back(c);
        }
        for (auto& c : on_sock) self->flush(c);
      });
}

void EndpointCore::arm_timer(const std::shared_ptr<ConnCore>& c, uint64_t expiry) {
  uint64_t exp;
  if (c->state == ConnState::Closing || c->state == ConnState::Draining) {
    exp = c->close_deadline;
  } else if (c->alive()) {
    exp = std::min(expiry ? expiry : ngtcp2_conn_get_expiry(c->conn), idle_deadline(*c));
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
    std::lock_guard lk(self->mu);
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
  uint64_t now = now_ns();
  if (c->state == ConnState::Closing || c->state == ConnState::Draining) {
    if (now >= c->close_deadline) {
      free_conn(c, std::nullopt);
    } else {
      arm_timer(c);
    }
    return;
  }
  if (!c->alive()) return;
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
}

namespace {

constexpr size_t kMaxPendingIncoming = 64;
// How long a close waits, at most, for pacing to let out bytes written before it.
constexpr uint64_t kClosePacingWaitNs = 5'000'000;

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
  std::erase_if(incoming, [](auto& c) { return !c->alive(); });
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
  if (!c->alive()) return;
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
  if ((c->flush_deferred || staged) && c->ready) {
    flush(c);
    if (!c->alive()) return;
  }
  // Pacing may hold the last bytes back for a moment, and a flush then writes nothing: the
  // close would overtake them. That moment is waited out here, within a bound; bytes that
  // flow control or congestion hold back longer are lost with the close, as on any close.
  const uint64_t give_up = now_ns() + kClosePacingWaitNs;
  while (c->ready && c->has_sendable_bytes()) {
    const uint64_t now = now_ns();
    const uint64_t due = ngtcp2_conn_get_expiry(c->conn);
    if (now >= give_up || due > give_up) break;
    if (due > now) std::this_thread::sleep_for(std::chrono::nanoseconds(due - now));
    flush(c);
    if (!c->alive()) return;
  }
  ngtcp2_ccerr ccerr;
  ngtcp2_ccerr_default(&ccerr);
  ngtcp2_ccerr_set_application_error(&ccerr, code, reinterpret_cast<const uint8_t*>(reason.data()),
                                     reason.size());
  send_close(c, ccerr, CloseInfo{CloseInfo::Kind::LocallyClosed, code, std::string(reason), "closed"});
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
  // The reason points into the connection: copy it before anything frees that.
  std::string reason(reinterpret_cast<const char*>(e->reason), e->reasonlen);
  CloseInfo info;
  info.code = e->error_code;
  info.reason = reason;
  switch (e->type) {
    case NGTCP2_CCERR_TYPE_APPLICATION:
      info.kind = CloseInfo::Kind::PeerClosed;
      info.text = reason.empty() ? fmt::format("closed by peer: code {}", e->error_code)
                                 : fmt::format("closed by peer: {} (code {})", reason, e->error_code);
      break;
    case NGTCP2_CCERR_TYPE_IDLE_CLOSE:
      info.kind = CloseInfo::Kind::TimedOut;
      info.text = "timed out";
      break;
    default:
      info.kind = CloseInfo::Kind::TransportError;
      info.text = "aborted by peer: " + transport_text(e->error_code, reason);
      break;
  }
  c->set_closed(std::move(info));
  c->state = ConnState::Draining;
  c->close_deadline = now_ns() + 3 * ngtcp2_conn_get_pto(c->conn);
  arm_timer(c);
}

void EndpointCore::free_conn(const std::shared_ptr<ConnCore>& c, std::optional<CloseInfo> info) {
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
  if (c->conn) ngtcp2_conn_del(c->conn);
  c->conn = nullptr;
  if (c->tls) gnutls_deinit(c->tls);
  c->tls = nullptr;
  conns.erase(c);
}

void EndpointCore::close_all(uint64_t code, std::string_view reason) {
  if (closed) return;
  closed = true;
  auto all = conns;
  for (auto& c : all) {
    close_conn(c, code, reason);
    free_conn(c, std::nullopt);
  }
  incoming.clear();
  accept_waiters.notify_all();
  blocked.clear();
  for (auto& s : socks) {
    std::error_code ec;
    s->descriptor().close(ec);
  }
}

void ConnCore::set_closed(CloseInfo info) {
  if (!close) close = std::move(info);
  const std::string& why = close->text;
  for (auto& [id, s] : streams) {
    if (!s->fin_received && !s->recv_error) s->recv_error = why;
    if (!s->tx.send_error) s->tx.send_error = why;
    s->tx.refuse_writes();
    s->readers.notify_all();
    s->writers.notify_all();
  }
  for (auto& s : incoming_streams) {
    if (!s->fin_received && !s->recv_error) s->recv_error = why;
    if (!s->tx.send_error) s->tx.send_error = why;
    s->tx.refuse_writes();
  }
  ready_waiters.notify_all();
  close_waiters.notify_all();
  accept_waiters.notify_all();
  open_waiters.notify_all();
}

namespace {

// Bytes a write copies into send blocks per release of the endpoint's lock.
constexpr size_t kCopyBurst = 16 * kChunk;

Addr addr_of(const ngtcp2_addr& a) {
  SockAddr s;
  std::memcpy(&s.storage, a.addr, a.addrlen);
  s.len = a.addrlen;
  return s.to_endpoint();
}

}  // namespace

// The user's references. Dropping the last Endpoint handle (connections hold one too)
// closes the endpoint; dropping the last handle of a connection closes it.
struct Endpoint::Handle {
  std::shared_ptr<EndpointCore> core;
  ~Handle() {
    std::lock_guard lk(core->mu);
    core->close_all(0, "");
  }
};

struct ConnHandle {
  std::shared_ptr<Endpoint::Handle> ep;
  std::shared_ptr<ConnCore> c;
  EndpointCore& core() const { return *ep->core; }
  ~ConnHandle() {
    std::lock_guard lk(ep->core->mu);
    ep->core->close_conn(c, 0, "");
  }
};

// ------------------------------------------------------------------ streams

SendStream::SendStream(std::shared_ptr<ConnHandle> conn, std::shared_ptr<StreamCore> s)
    : conn_(std::move(conn)), s_(std::move(s)) {}

SendStream::~SendStream() {
  auto& core = conn_->core();
  std::lock_guard lk(core.mu);
  conn_->c->take_up(s_);  // what was written goes out ahead of the end
  if (!s_->tx.fin_requested && !s_->tx.send_error && conn_->c->alive() && !s_->closed) {
    s_->tx.fin_requested = true;
    s_->tx.refuse_writes();
    conn_->c->line_up(s_);
    core.schedule_flush(conn_->c);
  }
}

int64_t SendStream::id() const { return s_->id; }

size_t SendStream::held_bytes() const {
  std::lock_guard lk(conn_->core().mu);
  return s_->tx.queued_bytes() + s_->tx.staged_bytes();
}

asio::awaitable<Status> SendStream::write_all(std::span<const uint8_t> data) {
  auto conn = conn_;
  auto s = s_;
  auto& core = conn->core();
  auto& c = conn->c;
  const size_t limit = core.cfg.transport.stream_send_buffer;
  // The next bytes to copy into blocks: as many as the buffer has room for, a burst at most.
  auto burst = [&](uint64_t held) {
    return data.first(std::min<size_t>({data.size(), limit - static_cast<size_t>(held), kCopyBurst}));
  };
  // While the stream takes writes and its buffer has room, the bytes are copied into
  // blocks and staged without the endpoint's lock; one task on the runtime takes what
  // has been staged into the queue and sends it. The room is judged by an acknowledged
  // offset that may lag, so the buffer never holds more than the limit.
  while (!data.empty() && !s->tx.writes_refused()) {
    const uint64_t held = s->tx.held_seen();
    if (held >= limit) break;
    const auto part = burst(held);
    const bool post = s->tx.stage(SendQueue::copy_into_blocks(core.blocks, part));
    data = data.subspan(part.size());
    // Deferred: a writer on one of the runtime's threads wakes no other thread for it.
    if (post) {
      asio::defer(core.ex, [self = core.shared_from_this(), c, s] {
        std::lock_guard lk(self->mu);
        if (c->take_up(s)) self->flush(c);
      });
    }
  }
  if (data.empty()) co_return Status{};

  // Refused, or no room: under the lock, with what was staged queued first.
  std::unique_lock lk(core.mu);
  if (c->take_up(s)) core.schedule_flush(c, true);
  while (!data.empty()) {
    if (s->tx.send_error) co_return io_error(IoKind::Closed, *s->tx.send_error);
    if (s->tx.fin_requested) co_return io_error(IoKind::Other, "write after finish");
    if (!c->alive()) co_return io_error(IoKind::Closed, c->close ? c->close->text : "closed");
    const uint64_t held = s->tx.held();
    if (held >= limit) {
      if (co_await s->writers.wait(lk)) co_return io_error(IoKind::Other, "write cancelled");
      lk.lock();
      if (c->take_up(s)) core.schedule_flush(c, true);
      continue;
    }
    // Copy without the lock, so that the engine can send and take acknowledgements
    // meanwhile; a burst of blocks at a time keeps the lock round trips few.
    const auto part = burst(held);
    lk.unlock();
    auto fresh = SendQueue::copy_into_blocks(core.blocks, part);
    lk.lock();
    if (s->tx.send_error || s->tx.fin_requested || !c->alive()) {
      for (auto& b : fresh) core.blocks.give(std::move(b));
      continue;  // the checks above say why
    }
    s->tx.queue(std::move(fresh));
    data = data.subspan(part.size());
    c->line_up(s);
    core.schedule_flush(c, true);
  }
  co_return Status{};
}

asio::awaitable<Status> SendStream::finish() {
  auto& core = conn_->core();
  std::lock_guard lk(core.mu);
  if (s_->tx.send_error) co_return io_error(IoKind::Closed, *s_->tx.send_error);
  if (s_->tx.fin_requested) co_return Status{};
  if (!conn_->c->alive()) co_return io_error(IoKind::Closed, conn_->c->close->text);
  conn_->c->take_up(s_);  // the end goes after every byte written
  s_->tx.fin_requested = true;
  s_->tx.refuse_writes();
  conn_->c->line_up(s_);
  core.schedule_flush(conn_->c);
  co_return Status{};
}

asio::awaitable<Status> SendStream::acked() {
  auto conn = conn_;
  auto s = s_;
  auto& core = conn->core();
  auto& c = conn->c;
  std::unique_lock lk(core.mu);
  if (c->take_up(s)) core.schedule_flush(c, true);
  for (;;) {
    // Acknowledged ranges arrive in order without gaps, so one offset says it all.
    if (s->tx.acked >= s->tx.queued_end) co_return Status{};
    if (s->tx.send_error) co_return io_error(IoKind::Closed, *s->tx.send_error);
    if (!c->alive()) co_return io_error(IoKind::Closed, c->close ? c->close->text : "closed");
    if (s->closed) co_return io_error(IoKind::Closed, "stream closed");
    if (co_await s->writers.wait(lk)) co_return io_error(IoKind::Other, "wait cancelled");
    lk.lock();
  }
}

void SendStream::reset(uint64_t code) {
  auto& core = conn_->core();
  std::lock_guard lk(core.mu);
  if (!conn_->c->alive() || s_->closed) return;
  ngtcp2_conn_shutdown_stream_write(conn_->c->conn, 0, s_->id, code);
  s_->tx.send_error = "stream reset";
  s_->tx.fin_requested = true;
  s_->tx.refuse_writes();
  core.schedule_flush(conn_->c);
}

RecvStream::RecvStream(std::shared_ptr<ConnHandle> conn, std::shared_ptr<StreamCore> s)
    : conn_(std::move(conn)), s_(std::move(s)) {}

RecvStream::~RecvStream() {
  auto& core = conn_->core();
  std::lock_guard lk(core.mu);
  s_->recv_abandoned = true;
  size_t unread = s_->rx.unread();
  // The core outlives this half: its blocks go back, unless a read still copies out of
  // them, which then hands them back itself.
  if (!s_->reading) s_->rx.drop(core.blocks);
  if (conn_->c->alive() && !s_->closed) {
    if (!s_->fin_received) ngtcp2_conn_shutdown_stream_read(conn_->c->conn, 0, s_->id, 0);
    ngtcp2_conn_extend_max_offset(conn_->c->conn, unread);
    core.schedule_flush(conn_->c);
  }
}

int64_t RecvStream::id() const { return s_->id; }

asio::awaitable<Result<size_t>> RecvStream::read_some(std::span<uint8_t> buf) {
  auto conn = conn_;
  auto s = s_;
  auto& core = conn->core();
  auto& c = conn->c;
  std::unique_lock lk(core.mu);
  for (;;) {
    if (s->rx.unread() > 0 && !buf.empty()) {
      // The bytes are copied without the endpoint's lock, so that packets keep being read
      // and decrypted meanwhile (and the reader's memory may fault in its pages without
      // holding up the engine). This half is the stream's only reader: nothing else takes
      // or drops what it has peeked until it consumes it.
      std::array<std::span<const uint8_t>, 4> spans;
      size_t count = 0;
      const size_t got = s->rx.peek(std::min(buf.size(), s->rx.unread()), spans, count);
      s->reading = true;
      lk.unlock();
      size_t at = 0;
      for (size_t i = 0; i < count; ++i) {
        std::memcpy(buf.data() + at, spans[i].data(), spans[i].size());
        at += spans[i].size();
      }
      lk.lock();
      s->reading = false;
      if (s->recv_abandoned) {
        // The half went away meanwhile and has given the credit for what it held.
        s->rx.drop(core.blocks);
        co_return got;
      }
      s->rx.consume(core.blocks, got);
      // Credit goes back only as the application consumes.
      if (c->alive() && !s->closed) {
        ngtcp2_conn_extend_max_stream_offset(c->conn, s->id, got);
        ngtcp2_conn_extend_max_offset(c->conn, got);
        core.schedule_flush(c, true);
      } else if (c->alive()) {
        ngtcp2_conn_extend_max_offset(c->conn, got);
        core.schedule_flush(c, true);
      }
      co_return got;
    }
    if (s->fin_received || buf.empty()) co_return size_t{0};
    if (s->recv_error) co_return io_error(IoKind::Closed, *s->recv_error);
    if (!c->alive()) co_return io_error(IoKind::Closed, c->close ? c->close->text : "closed");
    if (co_await s->readers.wait(lk)) co_return io_error(IoKind::Other, "read cancelled");
    lk.lock();
  }
}

// ------------------------------------------------------------------ connections

KeyBytes Connection::peer_id() const {
  std::lock_guard lk(h_->core().mu);
  return h_->c->peer.key.value_or(KeyBytes{});
}

std::string Connection::alpn() const {
  std::lock_guard lk(h_->core().mu);
  return h_->c->alpn;
}

std::vector<Path> Connection::paths() const {
  std::lock_guard lk(h_->core().mu);
  if (!h_->c->alive()) return {};
  const ngtcp2_path* p = ngtcp2_conn_get_path(h_->c->conn);
  return {Path{addr_of(p->local), addr_of(p->remote)}};
}

ConnStats Connection::stats() const {
  std::lock_guard lk(h_->core().mu);
  ConnStats st;
  if (!h_->c->conn) return st;
  ngtcp2_conn_info ci;
  ngtcp2_conn_get_conn_info(h_->c->conn, &ci);
  st.srtt = std::chrono::nanoseconds(ci.smoothed_rtt);
  st.min_rtt = std::chrono::nanoseconds(ci.min_rtt);
  st.latest_rtt = std::chrono::nanoseconds(ci.latest_rtt);
  st.cwnd = ci.cwnd;
  st.bytes_in_flight = ci.bytes_in_flight;
  return st;
}

asio::awaitable<Result<BiStream>> Connection::open_bi() {
  auto h = h_;
  auto& core = h->core();
  auto& c = h->c;
  std::unique_lock lk(core.mu);
  for (;;) {
    if (!c->alive() || !c->ready) {
      co_return io_error(IoKind::Closed, c->close ? c->close->text : "connection not established");
    }
    auto s = std::make_shared<StreamCore>();
    int64_t sid;
    int rv = ngtcp2_conn_open_bidi_stream(c->conn, &sid, s.get());
    if (rv == 0) {
      s->id = sid;
      c->streams[sid] = s;
      lk.unlock();
      co_return BiStream{std::make_unique<SendStream>(h, s), std::make_unique<RecvStream>(h, s)};
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
      co_return io_error(IoKind::Other, fmt::format("open stream: {}", ngtcp2_strerror(rv)));
    }
    if (co_await c->open_waiters.wait(lk)) co_return io_error(IoKind::Other, "open cancelled");
    lk.lock();
  }
}

asio::awaitable<Result<BiStream>> Connection::accept_bi() {
  auto h = h_;
  auto& core = h->core();
  auto& c = h->c;
  std::unique_lock lk(core.mu);
  for (;;) {
    if (!c->incoming_streams.empty()) {
      auto s = c->incoming_streams.front();
      c->incoming_streams.pop_front();
      lk.unlock();
      co_return BiStream{std::make_unique<SendStream>(h, s), std::make_unique<RecvStream>(h, s)};
    }
    if (!c->alive()) co_return io_error(IoKind::Closed, c->close ? c->close->text : "closed");
    if (co_await c->accept_waiters.wait(lk)) co_return io_error(IoKind::Other, "accept cancelled");
    lk.lock();
  }
}

asio::awaitable<CloseInfo> Connection::closed() {
  auto h = h_;
  auto& core = h->core();
  std::unique_lock lk(core.mu);
  while (!h->c->close) {
    if (co_await h->c->close_waiters.wait(lk)) {
      co_return CloseInfo{CloseInfo::Kind::LocallyClosed, 0, "", "wait cancelled"};
    }
    lk.lock();
  }
  co_return *h->c->close;
}

std::optional<CloseInfo> Connection::close_info() const {
  std::lock_guard lk(h_->core().mu);
  return h_->c->close;
}

void Connection::close(uint64_t code, std::string_view reason) {
  std::lock_guard lk(h_->core().mu);
  h_->core().close_conn(h_->c, code, reason);
}

namespace {

// Waits until the handshake of `h` is done or has failed.
asio::awaitable<Result<Connection>> await_ready(std::shared_ptr<ConnHandle> h) {
  auto& core = h->core();
  auto& c = h->c;
  {
    std::unique_lock lk(core.mu);
    while (!c->ready && c->alive()) {
      if (co_await c->ready_waiters.wait(lk)) {
        co_return io_error(IoKind::Other, "handshake cancelled");
      }
      lk.lock();
    }
    if (!c->ready || !c->alive()) {
      co_return io_error(IoKind::Other, c->close ? c->close->text : "handshake failed");
    }
  }
  co_return Connection(std::move(h));
}

}  // namespace

Addr Incoming::remote() const {
  std::lock_guard lk(h_->core().mu);
  return h_->c->remote.to_endpoint();
}

asio::awaitable<Result<Connection>> Incoming::accept() { return await_ready(h_); }

void Incoming::refuse(uint64_t code, std::string_view reason) {
  std::lock_guard lk(h_->core().mu);
  h_->core().close_conn(h_->c, code, reason);
}

// ------------------------------------------------------------------ endpoints

Result<Endpoint> Endpoint::bind(asio::any_io_executor ex, EndpointConfig config) {
  auto core = std::make_shared<EndpointCore>();
  core->ex = ex;
  core->id = crypto::ed25519_public_from_secret(config.secret);
  auto cred = TlsCredentials::from_secret(config.secret);
  crypto::wipe(config.secret);
  if (!cred) return std::unexpected(cred.error());
  core->cred = *cred;
  crypto::random_bytes(core->reset_secret);
  for (auto& a : config.bind) {
    auto s = UdpSocket::bind(ex, a);
    if (!s) return std::unexpected(s.error());
    core->socks.push_back(std::move(*s));
  }
  core->cfg = std::move(config);
  {
    std::lock_guard lk(core->mu);
    for (auto& s : core->socks) core->start_read(s.get());
  }
  auto h = std::make_shared<Handle>();
  h->core = core;
  return Endpoint(std::move(h));
}

KeyBytes Endpoint::id() const { return h_->core->id; }

std::vector<Addr> Endpoint::local_addrs() const {
  std::lock_guard lk(h_->core->mu);
  std::vector<Addr> out;
  if (h_->core->closed) return out;
  for (auto& s : h_->core->socks) out.push_back(s->local());
  return out;
}

bool Endpoint::is_closed() const {
  std::lock_guard lk(h_->core->mu);
  return h_->core->closed;
}

void Endpoint::close(uint64_t code, std::string_view reason) {
  std::lock_guard lk(h_->core->mu);
  h_->core->close_all(code, reason);
}

asio::awaitable<Result<Connection>> Endpoint::connect(KeyBytes peer, std::vector<Addr> addrs,
                                                      std::string alpn) {
  auto ep = h_;
  std::string last = "no address to dial";
  for (auto& a : addrs) {
    std::shared_ptr<ConnHandle> h;
    {
      std::lock_guard lk(ep->core->mu);
      auto c = ep->core->start_client(a, peer, alpn);
      if (!c) {
        last = c.error().text;
        continue;
      }
      h = std::make_shared<ConnHandle>();
      h->ep = ep;
      h->c = *c;
    }
    auto r = co_await await_ready(std::move(h));
    if (r) co_return r;
    last = r.error().text;
  }
  co_return io_error(IoKind::Other, last);
}

asio::awaitable<std::optional<Incoming>> Endpoint::accept() {
  auto ep = h_;
  auto& core = *ep->core;
  std::shared_ptr<ConnCore> c;
  {
    std::unique_lock lk(core.mu);
    while (core.incoming.empty()) {
      if (core.closed) co_return std::nullopt;
      if (co_await core.accept_waiters.wait(lk)) co_return std::nullopt;
      lk.lock();
    }
    c = core.incoming.front();
    core.incoming.pop_front();
  }
  auto h = std::make_shared<ConnHandle>();
  h->ep = ep;
  h->c = std::move(c);
  co_return Incoming(std::move(h));
}

}  // namespace kov::quic
