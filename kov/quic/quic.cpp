// The QUIC engine: one mutex per endpoint guards its sockets, its connection-id map and
// every ngtcp2 connection. Socket readiness and connection timers are asio handlers that
// take the mutex; user operations take it and wait on WaitQueues (which release it).
// ngtcp2 callbacks run inside ngtcp2 calls, so always with the mutex held; they only
// change state and wake waiters (wakings are posted, never run inline).
#include "kov/quic/quic.hpp"

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "kov/base/crypto.hpp"
#include "kov/quic/tls.hpp"
#include "kov/quic/udp.hpp"
#include "kov/runtime/runtime.hpp"

namespace kov::quic {
namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kCidLen = 18;
constexpr size_t kMaxPendingIncoming = 64;
constexpr size_t kChunk = 64 * 1024;
// Bytes a write copies into send blocks per release of the endpoint's lock.
constexpr size_t kCopyBurst = 16 * kChunk;
// Batches one connection may send per flush before others get their turn.
constexpr int kFlushRounds = 16;
// How long a close waits, at most, for pacing to let out bytes written before it.
constexpr uint64_t kClosePacingWaitNs = 5'000'000;

uint64_t now_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}
Clock::time_point to_time(uint64_t ns) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
}
uint64_t ns_of(std::chrono::milliseconds ms) {
  return static_cast<uint64_t>(ms.count()) * 1000000ull;
}
std::string cid_key(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }
std::string cid_key(const ngtcp2_cid& c) { return cid_key(c.data, c.datalen); }

Addr addr_of(const ngtcp2_addr& a) {
  SockAddr s;
  std::memcpy(&s.storage, a.addr, a.addrlen);
  s.len = a.addrlen;
  return s.to_endpoint();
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

// Blocks of kChunk bytes kept for reuse by the send and receive queues of an endpoint:
// allocating and freeing 64 KiB blocks at line rate kept the allocator growing and
// trimming the heap, and every fresh block faulted its pages in again. Thread-safe with a
// lock of its own (taken under the endpoint's, never the other way round), since writers
// take blocks without the endpoint's lock.
struct BlockPool {
  std::vector<uint8_t> take() {
    std::vector<uint8_t> v;
    {
      std::lock_guard lk(mu);
      if (!spare.empty()) {
        v = std::move(spare.back());
        spare.pop_back();
      }
    }
    v.clear();
    v.reserve(kChunk);
    return v;
  }
  void give(std::vector<uint8_t>&& v) {
    if (v.capacity() < kChunk) return;
    std::lock_guard lk(mu);
    if (spare.size() < kMaxSpare) spare.push_back(std::move(v));
  }
  static constexpr size_t kMaxSpare = 256;

 private:
  std::mutex mu;
  std::vector<std::vector<uint8_t>> spare;  // guarded by mu
};

struct StreamCore {
  int64_t id = -1;
  // Send side: bytes stay queued until acknowledged, since ngtcp2 does not copy them.
  struct Chunk {
    uint64_t off;
    std::vector<uint8_t> data;
  };
  std::deque<Chunk> chunks;
  uint64_t queued_end = 0;  // stream offset after the last byte written
  uint64_t sent = 0;        // handed to ngtcp2
  uint64_t acked = 0;
  bool fin_requested = false;
  bool fin_sent = false;
  bool in_sendq = false;
  bool flow_blocked = false;
  std::optional<std::string> send_error;
  // Bytes a writer has handed over without the endpoint's lock, in order, until the
  // runtime (or the next holder of the lock on the writer's behalf) takes them into
  // `chunks` (take_staged). The engine holds the endpoint's lock while it encrypts and
  // sends, so a writer that queued its bytes under that lock waited out the sending of the
  // bytes before them, and a stream's writer and its sender took turns instead of working
  // side by side.
  std::mutex staged_mu;
  std::vector<std::vector<uint8_t>> staged;  // guarded by staged_mu
  bool takeup_posted = false;                // guarded by staged_mu: a take-up task is on its way
  // What a writer without the lock goes by: every byte written, staged or queued; a copy of
  // `acked`; and whether a write must be refused (send_error or fin_requested is set), in
  // which case the writer takes the lock and finds out why.
  std::atomic<uint64_t> handed{0};
  std::atomic<uint64_t> acked_seen{0};
  std::atomic<bool> writes_refused{false};
  void refuse_writes() { writes_refused.store(true, std::memory_order_release); }
  // Moves the staged bytes behind the queued ones; with the endpoint's lock held. Bytes
  // that nothing can send any more go back to the pool, still counted as written (so that
  // acked() reports them lost, as it does queued bytes). True when bytes were queued.
  bool take_staged(BlockPool& pool, bool sendable) {
    std::vector<std::vector<uint8_t>> got;
    {
      std::lock_guard lk(staged_mu);
      got.swap(staged);
      takeup_posted = false;
    }
    if (got.empty()) return false;
    const bool lost = !sendable || send_error || closed;
    if (lost || fin_requested) {
      for (auto& b : got) {
        if (lost) queued_end += b.size();
        pool.give(std::move(b));
      }
      return false;
    }
    for (auto& b : got) {
      const size_t len = b.size();
      chunks.push_back({queued_end, std::move(b)});
      queued_end += len;
    }
    return true;
  }
  // Receive side: data in order, as ngtcp2 delivers it, in blocks of kChunk bytes taken
  // from the endpoint's pool. One buffer grown and compacted in place moved every byte
  // once or twice more (reallocation, erase from the front) and faulted in fresh pages.
  std::deque<std::vector<uint8_t>> rblocks;
  size_t rhead = 0;    // bytes of rblocks.front() already read
  size_t runread = 0;  // bytes held, not yet read
  size_t unread() const { return runread; }
  void append(BlockPool& pool, const uint8_t* p, size_t n) {
    runread += n;
    while (n > 0) {
      if (rblocks.empty() || rblocks.back().size() == kChunk) rblocks.push_back(pool.take());
      auto& b = rblocks.back();
      size_t k = std::min(n, kChunk - b.size());
      b.insert(b.end(), p, p + k);
      p += k;
      n -= k;
    }
  }
  // Where the next `n` bytes to read lie (n <= unread()), as at most spans.size() spans
  // into the held blocks; returns the bytes they cover. The bytes stay put until consume():
  // appending only adds behind them (a block never grows past the capacity it was taken
  // with, so its memory never moves), so they may be read without the lock meanwhile.
  size_t peek(size_t n, std::span<std::span<const uint8_t>> spans, size_t& count) const {
    size_t got = 0, off = rhead;
    count = 0;
    for (size_t i = 0; i < rblocks.size() && got < n && count < spans.size(); ++i, off = 0) {
      const auto& b = rblocks[i];
      const size_t k = std::min(n - got, b.size() - off);
      spans[count++] = std::span<const uint8_t>(b.data() + off, k);
      got += k;
    }
    return got;
  }
  // Drops the first `n` bytes held (n <= unread()), handing emptied blocks back.
  void consume(BlockPool& pool, size_t n) {
    runread -= n;
    while (n > 0) {
      auto& b = rblocks.front();
      const size_t k = std::min(n, b.size() - rhead);
      rhead += k;
      n -= k;
      if (rhead == b.size()) {
        pool.give(std::move(b));
        rblocks.pop_front();
        rhead = 0;
      }
    }
  }
  void drop_received(BlockPool& pool) {
    for (auto& b : rblocks) pool.give(std::move(b));
    rblocks.clear();
    rhead = 0;
    runread = 0;
  }
  // Once ngtcp2 is done with the stream (or the connection is gone) nothing can send or
  // resend the queued bytes: they go back to the pool, since a send handle may be kept
  // long after its stream ended.
  void drop_queued(BlockPool& pool) {
    for (auto& ch : chunks) pool.give(std::move(ch.data));
    chunks.clear();
  }
  bool fin_received = false;
  std::optional<std::string> recv_error;
  bool recv_abandoned = false;  // the reader was dropped
  bool reading = false;         // a read is copying held bytes without the lock
  bool closed = false;          // ngtcp2 is done with the stream
  WaitQueue readers;
  WaitQueue writers;

  bool has_unsent() const { return sent < queued_end || (fin_requested && !fin_sent); }
};

enum class ConnState { Handshaking, Established, Closing, Draining, Gone };

struct ConnCore {
  ConnCore(EndpointCore* e, asio::any_io_executor ex) : ep(e), timer(ex) {}
  EndpointCore* ep;
  bool server = false;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  TlsConnRef ref{};
  TlsPeer peer;
  UdpSocket* sock = nullptr;
  SockAddr remote;
  std::vector<std::string> cids;  // every id mapped to this connection
  ConnState state = ConnState::Handshaking;
  bool ready = false;  // server: handshake completed; client: confirmed
  std::string alpn;
  std::optional<CloseInfo> close;
  std::map<int64_t, std::shared_ptr<StreamCore>> streams;
  std::deque<std::shared_ptr<StreamCore>> incoming_streams;
  std::deque<std::shared_ptr<StreamCore>> sendq;
  WaitQueue ready_waiters, close_waiters, accept_waiters, open_waiters;
  asio::steady_timer timer;
  uint64_t armed = UINT64_MAX;
  uint64_t close_deadline = 0;
  std::vector<uint8_t> close_pkt;
  unsigned close_resends = 0;
  bool flush_posted = false, flush_deferred = false;
  uint64_t last_rx = 0;  // when ngtcp2 last took a packet of this connection

  bool alive() const { return state == ConnState::Handshaking || state == ConnState::Established; }
};

struct EndpointCore : std::enable_shared_from_this<EndpointCore> {
  std::mutex mu;
  asio::any_io_executor ex;
  EndpointConfig cfg;
  KeyBytes id{};
  std::shared_ptr<TlsCredentials> cred;
  std::vector<std::unique_ptr<UdpSocket>> socks;
  struct Pending {
    std::vector<uint8_t> data;
    SockAddr to;
    size_t segment = 0;
  };
  std::map<UdpSocket*, Pending> blocked;  // sockets waiting for room to send
  std::unordered_map<std::string, std::shared_ptr<ConnCore>> by_cid;
  std::set<std::shared_ptr<ConnCore>> conns;
  std::deque<std::shared_ptr<ConnCore>> incoming;
  WaitQueue accept_waiters;
  bool closed = false;
  std::array<uint8_t, 32> reset_secret{};
  std::vector<uint8_t> sendbuf = std::vector<uint8_t>(kSegmentedSendMax + kMaxDatagram);
  BlockPool blocks;  // for every stream of the endpoint

  // --- all below: called with mu held ---
  void start_read(UdpSocket* s);
  void on_readable(UdpSocket* s);
  void start_write_wait(UdpSocket* s);
  std::shared_ptr<ConnCore> find_conn(ConnCore* c);
  std::shared_ptr<ConnCore> accept_initial(UdpSocket* s, const SockAddr& from,
                                           std::span<const uint8_t> pkt);
  Result<std::shared_ptr<ConnCore>> start_client(const Addr& to, const KeyBytes& peer,
                                                 const std::string& alpn);
  Status init_conn(ConnCore& c, const ngtcp2_cid& dcid, const ngtcp2_cid& scid,
                   const ngtcp2_path& path, uint32_t version, const ngtcp2_cid* odcid);
  void read_packet(const std::shared_ptr<ConnCore>& c, UdpSocket* s, const SockAddr& from,
                   std::span<const uint8_t> pkt);
  void flush(const std::shared_ptr<ConnCore>& c);
  // Streams whose sending side the peer has stopped (STOP_SENDING) take no more writes.
  void find_stopped_streams(ConnCore& c);
  void stopped_by_peer(StreamCore& s);
  // Runs flush(c) soon, once however often it is asked for before then. `defer`: on one
  // of the runtime's threads, on the calling thread once its task yields.
  void schedule_flush(const std::shared_ptr<ConnCore>& c, bool defer = false);
  ngtcp2_ssize write_packet(ConnCore& c, ngtcp2_path* path, uint8_t* buf, size_t len, uint64_t ts);
  // Arms the connection's timer for `expiry`, or for ngtcp2's expiry when 0.
  void arm_timer(const std::shared_ptr<ConnCore>& c, uint64_t expiry = 0);
  // When an established connection times out for having received nothing.
  uint64_t idle_deadline(ConnCore& c) const;
  void on_timer(const std::shared_ptr<ConnCore>& c);
  void fail(const std::shared_ptr<ConnCore>& c, int liberr);
  void close_conn(const std::shared_ptr<ConnCore>& c, uint64_t code, std::string_view reason);
  void send_close(const std::shared_ptr<ConnCore>& c, const ngtcp2_ccerr& ccerr, CloseInfo info);
  void enter_draining(const std::shared_ptr<ConnCore>& c);
  void set_closed(ConnCore& c, CloseInfo info);
  void free_conn(const std::shared_ptr<ConnCore>& c, std::optional<CloseInfo> info);
  void close_all(uint64_t code, std::string_view reason);
  void map_cid(const std::string& k, const std::shared_ptr<ConnCore>& c) {
    by_cid[k] = c;
    c->cids.push_back(k);
  }
};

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

// ------------------------------------------------------------------ ngtcp2 callbacks

namespace {

ConnCore& cc(void* user_data) { return *static_cast<ConnCore*>(user_data); }

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnCore*>(ref->user_data)->conn;
}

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
  if (len) s->append(cc(ud).ep->blocks, data, len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
  s->readers.notify_all();
  return 0;
}

int acked_cb(ngtcp2_conn*, int64_t, uint64_t offset, uint64_t len, void* ud, void* sud) {
  auto* s = static_cast<StreamCore*>(sud);
  if (!s) return 0;
  s->acked = std::max(s->acked, offset + len);
  s->acked_seen.store(s->acked, std::memory_order_release);
  while (!s->chunks.empty() &&
         s->chunks.front().off + s->chunks.front().data.size() <= s->acked) {
    cc(ud).ep->blocks.give(std::move(s->chunks.front().data));
    s->chunks.pop_front();
  }
  s->writers.notify_all();
  return 0;
}

int stream_close_cb(ngtcp2_conn* conn, uint32_t, int64_t sid, uint64_t, void* ud, void* sud) {
  ConnCore& c = cc(ud);
  if (remote_initiated(c, sid) && (sid & 2) == 0) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  if (auto* s = static_cast<StreamCore*>(sud)) {
    s->closed = true;
    if (!s->fin_received && !s->recv_error) s->recv_error = "stream closed";
    if (s->has_unsent() && !s->send_error) {
      s->send_error = "stream closed";
      s->refuse_writes();
    }
    s->drop_queued(c.ep->blocks);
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
  if (!s || !s->flow_blocked) return 0;
  s->flow_blocked = false;
  ConnCore& c = cc(ud);
  auto it = c.streams.find(s->id);
  if (it != c.streams.end() && !s->in_sendq && s->has_unsent()) {
    s->in_sendq = true;
    c.sendq.push_back(it->second);
  }
  return 0;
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

// Whether any stream of the connection holds bytes (or an end) it could still send.
bool has_sendable_bytes(const ConnCore& c) {
  for (const auto& [id, s] : c.streams)
    if (!s->send_error && !s->closed && !s->flow_blocked && s->has_unsent()) return true;
  return false;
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

}  // namespace

// ------------------------------------------------------------------ the engine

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
  for (int round = 0; round < 16; ++round) {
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
    if (s->send_error || s->fin_sent || s->closed) continue;
    if (send_side_shut(c.conn, sid)) stopped_by_peer(*s);
  }
}

// ngtcp2 has answered with RESET_STREAM and sends none of the stream's bytes any more.
void EndpointCore::stopped_by_peer(StreamCore& s) {
  s.send_error = "stopped by peer";
  s.refuse_writes();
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
      if (f->has_unsent() && !f->flow_blocked && !f->send_error && !f->closed) {
        s = f;
        break;
      }
      f->in_sendq = false;
      c.sendq.pop_front();
    }
    ngtcp2_vec vec[16];
    size_t nvec = 0;
    uint64_t vbytes = 0;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    int64_t sid = -1;
    if (s) {
      sid = s->id;
      uint64_t at = s->sent;
      for (auto& ch : s->chunks) {
        if (nvec == 16) break;
        uint64_t end = ch.off + ch.data.size();
        if (end <= at) continue;
        size_t skip = static_cast<size_t>(at - ch.off);
        vec[nvec].base = const_cast<uint8_t*>(ch.data.data()) + skip;
        vec[nvec].len = ch.data.size() - skip;
        vbytes += vec[nvec].len;
        at = end;
        ++nvec;
      }
      if (s->fin_requested && s->sent + vbytes == s->queued_end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize w = ngtcp2_conn_writev_stream(c.conn, path, &pi, buf, len, &ndatalen, flags, sid,
                                               vec, nvec, ts);
    if (s && ndatalen >= 0) {
      s->sent += static_cast<uint64_t>(ndatalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->queued_end) s->fin_sent = true;
    }
    if (w == NGTCP2_ERR_WRITE_MORE) {
      if (s && !s->has_unsent()) {
        s->in_sendq = false;
        c.sendq.pop_front();
      }
      continue;
    }
    if (w == NGTCP2_ERR_STREAM_DATA_BLOCKED || w == NGTCP2_ERR_STREAM_SHUT_WR ||
        w == NGTCP2_ERR_STREAM_NOT_FOUND) {
      if (s) {
        if (w == NGTCP2_ERR_STREAM_DATA_BLOCKED) s->flow_blocked = true;
        // Neither ended nor reset here (such a stream is not offered): the peer stopped it.
        if (w == NGTCP2_ERR_STREAM_SHUT_WR && !s->fin_sent) stopped_by_peer(*s);
        s->in_sendq = false;
        c.sendq.pop_front();
      }
      continue;
    }
    if (w > 0 && s) {
      // Rotate so that streams share the connection.
      c.sendq.pop_front();
      if (s->has_unsent()) {
        c.sendq.push_back(s);
      } else {
        s->in_sendq = false;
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
// holds); reads handing back credit and writes of data defer theirs, which took a fifth
// of the wake-ups out of a bulk transfer. A pending post serves both kinds; a pending
// deferred flush does not serve a post, as it waits for the caller's task to yield.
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

void EndpointCore::set_closed(ConnCore& c, CloseInfo info) {
  if (!c.close) c.close = std::move(info);
  const std::string& why = c.close->text;
  for (auto& [id, s] : c.streams) {
    if (!s->fin_received && !s->recv_error) s->recv_error = why;
    if (!s->send_error) s->send_error = why;
    s->refuse_writes();
    s->readers.notify_all();
    s->writers.notify_all();
  }
  for (auto& s : c.incoming_streams) {
    if (!s->fin_received && !s->recv_error) s->recv_error = why;
    if (!s->send_error) s->send_error = why;
    s->refuse_writes();
  }
  c.ready_waiters.notify_all();
  c.close_waiters.notify_all();
  c.accept_waiters.notify_all();
  c.open_waiters.notify_all();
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

namespace {

// With the endpoint's lock held: the stream's staged bytes are queued behind the others and
// the stream is put in line to send them. True when there was something to queue.
bool take_up(EndpointCore& core, const std::shared_ptr<ConnCore>& c, const std::shared_ptr<StreamCore>& s) {
  if (!s->take_staged(core.blocks, c->alive())) return false;
  if (!s->in_sendq && !s->flow_blocked) {
    s->in_sendq = true;
    c->sendq.push_back(s);
  }
  return true;
}

}  // namespace

void EndpointCore::close_conn(const std::shared_ptr<ConnCore>& c, uint64_t code,
                              std::string_view reason) {
  if (!c || !c->alive()) return;
  // What was written before the close goes out ahead of it, even when the flush the
  // write asked for has not run yet (it waits for the writer's task to yield), or the
  // bytes are still staged.
  bool staged = false;
  for (auto& [id, s] : c->streams) staged = take_up(*this, c, s) || staged;
  if ((c->flush_deferred || staged) && c->ready) {
    flush(c);
    if (!c->alive()) return;
  }
  // Pacing may hold the last bytes back for a moment (a fraction of a millisecond on a fast
  // path), and a flush then writes nothing: the close would overtake them. That moment is
  // waited out here, within a bound; bytes that flow control or congestion hold back
  // longer are lost with the close, as on any close.
  const uint64_t give_up = now_ns() + kClosePacingWaitNs;
  while (c->ready && has_sendable_bytes(*c)) {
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
  set_closed(*c, std::move(info));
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
  set_closed(*c, std::move(info));
  c->state = ConnState::Draining;
  c->close_deadline = now_ns() + 3 * ngtcp2_conn_get_pto(c->conn);
  arm_timer(c);
}

void EndpointCore::free_conn(const std::shared_ptr<ConnCore>& c, std::optional<CloseInfo> info) {
  if (c->state == ConnState::Gone) return;
  set_closed(*c, info ? std::move(*info)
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
    s->drop_queued(blocks);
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

// ------------------------------------------------------------------ streams

SendStream::SendStream(std::shared_ptr<ConnHandle> conn, std::shared_ptr<StreamCore> s)
    : conn_(std::move(conn)), s_(std::move(s)) {}

SendStream::~SendStream() {
  auto& core = conn_->core();
  std::lock_guard lk(core.mu);
  take_up(core, conn_->c, s_);  // what was written goes out ahead of the end
  if (!s_->fin_requested && !s_->send_error && conn_->c->alive() && !s_->closed) {
    s_->fin_requested = true;
    s_->refuse_writes();
    if (!s_->in_sendq) {
      s_->in_sendq = true;
      conn_->c->sendq.push_back(s_);
    }
    core.schedule_flush(conn_->c);
  }
}

int64_t SendStream::id() const { return s_->id; }

size_t SendStream::held_bytes() const {
  std::lock_guard lk(conn_->core().mu);
  size_t n = 0;
  for (const auto& ch : s_->chunks) n += ch.data.size();
  std::lock_guard staged(s_->staged_mu);
  for (const auto& b : s_->staged) n += b.size();
  return n;
}

asio::awaitable<Status> SendStream::write_all(std::span<const uint8_t> data) {
  auto conn = conn_;
  auto s = s_;
  auto& core = conn->core();
  auto& c = conn->c;
  size_t limit = core.cfg.transport.stream_send_buffer;
  // While the stream takes writes and its buffer has room, the bytes are copied into
  // blocks and staged without the endpoint's lock; one task on the runtime takes what
  // has been staged into the queue and sends it. The room is judged by an acknowledged
  // offset that may lag, so the buffer never holds more than the limit.
  while (!data.empty() && !s->writes_refused.load(std::memory_order_acquire)) {
    const uint64_t held = s->handed.load(std::memory_order_relaxed) - s->acked_seen.load(std::memory_order_acquire);
    if (held >= limit) break;
    const size_t n = std::min<size_t>({data.size(), limit - static_cast<size_t>(held), kCopyBurst});
    std::vector<std::vector<uint8_t>> fresh((n + kChunk - 1) / kChunk);
    for (size_t i = 0; i < fresh.size(); ++i) {
      fresh[i] = core.blocks.take();
      auto part = data.subspan(i * kChunk, std::min(kChunk, n - i * kChunk));
      fresh[i].assign(part.begin(), part.end());
    }
    s->handed.fetch_add(n, std::memory_order_relaxed);  // before the bytes can be acknowledged
    bool post = false;
    {
      std::lock_guard lk(s->staged_mu);
      for (auto& b : fresh) s->staged.push_back(std::move(b));
      post = !std::exchange(s->takeup_posted, true);
    }
    data = data.subspan(n);
    // Deferred: a writer on one of the runtime's threads wakes no other thread for it.
    if (post) {
      asio::defer(core.ex, [self = core.shared_from_this(), c, s] {
        std::lock_guard lk(self->mu);
        if (take_up(*self, c, s)) self->flush(c);
      });
    }
  }
  if (data.empty()) co_return Status{};

  // Refused, or no room: under the lock, with what was staged queued first.
  std::unique_lock lk(core.mu);
  if (take_up(core, c, s)) core.schedule_flush(c, true);
  while (!data.empty()) {
    if (s->send_error) co_return io_error(IoKind::Closed, *s->send_error);
    if (s->fin_requested) co_return io_error(IoKind::Other, "write after finish");
    if (!c->alive()) co_return io_error(IoKind::Closed, c->close ? c->close->text : "closed");
    uint64_t held = s->queued_end - s->acked;
    if (held >= limit) {
      if (co_await s->writers.wait(lk)) co_return io_error(IoKind::Other, "write cancelled");
      lk.lock();
      if (take_up(core, c, s)) core.schedule_flush(c, true);
      continue;
    }
    // Copy without the lock, so that the engine can send and take acknowledgements
    // meanwhile; a burst of blocks at a time keeps the lock round trips few.
    size_t n = std::min<size_t>({data.size(), limit - static_cast<size_t>(held), kCopyBurst});
    std::vector<std::vector<uint8_t>> fresh((n + kChunk - 1) / kChunk);
    for (auto& b : fresh) b = core.blocks.take();
    lk.unlock();
    for (size_t i = 0; i < fresh.size(); ++i) {
      auto part = data.subspan(i * kChunk, std::min(kChunk, n - i * kChunk));
      fresh[i].assign(part.begin(), part.end());
    }
    lk.lock();
    if (s->send_error || s->fin_requested || !c->alive()) {
      for (auto& b : fresh) core.blocks.give(std::move(b));
      continue;  // the checks above say why
    }
    s->handed.fetch_add(n, std::memory_order_relaxed);
    for (auto& b : fresh) {
      const size_t len = b.size();
      s->chunks.push_back({s->queued_end, std::move(b)});
      s->queued_end += len;
    }
    data = data.subspan(n);
    if (!s->in_sendq && !s->flow_blocked) {
      s->in_sendq = true;
      c->sendq.push_back(s);
    }
    core.schedule_flush(c, true);
  }
  co_return Status{};
}

asio::awaitable<Status> SendStream::finish() {
  auto& core = conn_->core();
  std::lock_guard lk(core.mu);
  if (s_->send_error) co_return io_error(IoKind::Closed, *s_->send_error);
  if (s_->fin_requested) co_return Status{};
  if (!conn_->c->alive()) co_return io_error(IoKind::Closed, conn_->c->close->text);
  take_up(core, conn_->c, s_);  // the end goes after every byte written
  s_->fin_requested = true;
  s_->refuse_writes();
  if (!s_->in_sendq) {
    s_->in_sendq = true;
    conn_->c->sendq.push_back(s_);
  }
  core.schedule_flush(conn_->c);
  co_return Status{};
}

asio::awaitable<Status> SendStream::acked() {
  auto conn = conn_;
  auto s = s_;
  auto& core = conn->core();
  auto& c = conn->c;
  std::unique_lock lk(core.mu);
  if (take_up(core, c, s)) core.schedule_flush(c, true);
  for (;;) {
    // Acknowledged ranges arrive in order without gaps, so one offset says it all.
    if (s->acked >= s->queued_end) co_return Status{};
    if (s->send_error) co_return io_error(IoKind::Closed, *s->send_error);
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
  s_->send_error = "stream reset";
  s_->fin_requested = true;
  s_->refuse_writes();
  core.schedule_flush(conn_->c);
}

RecvStream::RecvStream(std::shared_ptr<ConnHandle> conn, std::shared_ptr<StreamCore> s)
    : conn_(std::move(conn)), s_(std::move(s)) {}

RecvStream::~RecvStream() {
  auto& core = conn_->core();
  std::lock_guard lk(core.mu);
  s_->recv_abandoned = true;
  size_t unread = s_->unread();
  // The core outlives this half: its blocks go back, unless a read still copies out of
  // them, which then hands them back itself.
  if (!s_->reading) s_->drop_received(core.blocks);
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
    if (s->unread() > 0 && !buf.empty()) {
      // The bytes are copied without the endpoint's lock, so that packets keep being read
      // and decrypted meanwhile (and the reader's memory may fault in its pages without
      // holding up the engine). This half is the stream's only reader: nothing else takes
      // or drops what it has peeked until it consumes it.
      std::array<std::span<const uint8_t>, 4> spans;
      size_t count = 0;
      const size_t got = s->peek(std::min(buf.size(), s->unread()), spans, count);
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
        s->drop_received(core.blocks);
        co_return got;
      }
      s->consume(core.blocks, got);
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
