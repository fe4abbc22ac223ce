#include "kov/nethost/nethost.hpp"

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "kov/base/chunk_arena.hpp"
#include "kov/base/diag.hpp"
#include "kov/base/lockmarks.hpp"
#include "kov/base/mutex.hpp"
#include "kov/base/text.hpp"
#include "kov/nethost/conn_table.hpp"
#include "kov/nethost/memberadmit.hpp"
#include "kov/nethost/nethost_tables.hpp"
#include "kov/nethost/presence_log.hpp"
#include "kov/nethost/registryhost.hpp"
#include "kov/nethost/stream_budget.hpp"
#include "kov/nethost/stream_buffer.hpp"
#include "kov/nethost/stream_table.hpp"
#include "kov/pairing/meet.hpp"
#include "kov/pairing/ntp.hpp"
#include "kov/pairing/pairhost.hpp"
#include "kov/pairing/ratelimit.hpp"
#include "kov/quic/quic.hpp"
#include "kov/runtime/bytestream.hpp"
#include "kov/runtime/pipe.hpp"
#include "kov/runtime/runtime.hpp"

namespace kov {

namespace nethost {

std::string bound_message(std::chrono::milliseconds bound) {
  return fmt::format("broker QUIC op exceeded the {} bound (peer unresponsive) — failing as an ordinary per-peer error",
                     text::bound_text(bound));
}

}  // namespace nethost

namespace {

// The most a received chunk holds: a stream is read 64 KiB at a time.
constexpr size_t kChunkLimit = 65536;

// A task that throws ends alone, with a line naming it (runtime::spawn_detached).
void spawn_on(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string_view what) {
  runtime::spawn_detached(ex, what, std::move(task));
}

// The application code, and the reason, with which a node closes a connection it gives up
// as idle (ConnTable). Its peer sees the connection end as any other ("disconnected").
constexpr uint64_t kIdleCode = 3;
constexpr std::string_view kIdleReason = "idle connection";
// How often the host looks for idle connections beyond the number it keeps of each peer.
constexpr std::chrono::milliseconds kIdleSweep{1000};

// The tables, shared by the host and every task on its runtime.
struct NetState {
  explicit NetState(asio::any_io_executor ex) : ex(std::move(ex)) {}

  const asio::any_io_executor ex;
  PresenceLog presence{kNetTableCapacity};
  std::atomic<uint64_t> next_conn_id{1};
  ConnTable conns{{QuicNetHost::kConnsPerPeer, QuicNetHost::kConnsPerHost, QuicNetHost::kIdleConnsPerPeer,
                   QuicNetHost::kOpBound}};
  std::atomic<uint64_t> next_stream_id{1};
  StreamTable streams{conns, {QuicNetHost::kFinishedRowsPerConn, QuicNetHost::kFinishedRowsPerHost,
                              QuicNetHost::kOpenRowsPerPeer, QuicNetHost::kOpenRowsPerHost}};
  const size_t stream_capacity = kNetTableCapacity;
  // What every stream buffer holds for replay counts against it; rows stay when it releases.
  const std::shared_ptr<StreamBudget> stream_budget = std::make_shared<StreamBudget>();
  // The memory of released arena blocks, shared by every stream's pump: a few blocks
  // (kPoolBlocks) for the whole host, not a few per stream.
  static constexpr size_t kPoolBlocks = 4;
  const std::shared_ptr<ChunkArena::Pool> block_pool = std::make_shared<ChunkArena::Pool>(kPoolBlocks);
  // Set before the accept loop starts; cleared when the host is dropped, since it holds
  // a handle of the endpoint.
  std::atomic<std::shared_ptr<const MemberAdmission>> admission;
  std::atomic<bool> accepts_held{false};  // tests only (hold_accepts_for_testing)
  // Set when the host is dropped, before its tables are emptied: a connection or stream
  // that a task would register afterwards enters no table and goes with that task.
  std::atomic<bool> dropped{false};
};

// Closes, on the runtime, the connections the connection table gave up as idle: the caller
// may hold the QUIC engine's lock (the admission hook), which closing takes.
void close_idle(NetState& st, ConnTable::Closing idle) {
  if (idle.empty()) return;
  asio::post(st.ex, [idle = std::move(idle)]() mutable {
    for (auto& c : idle) c.close(kIdleCode, kIdleReason);
    idle.clear();
  });
}

// The receive pool holds a connection's window back (quic::CreditShortHook): the idle
// connections that hold credit of it, of the peer whose share is spent or of any peer, go
// until what they held covers the shortfall, those this node dialed first (ConnTable's
// reclaim order). Runs on the runtime, with no lock held.
void reclaim_credit(NetState& st, const std::optional<std::string>& peer, uint64_t short_by) {
  const auto now = ConnTable::Clock::now();
  ConnTable::Closing closing;
  uint64_t freed = 0;
  for (auto& c : st.conns.reclaim_candidates(peer ? &*peer : nullptr, now)) {
    if (freed >= short_by) break;
    const uint64_t held = c.connection.pool_share();
    if (held == 0) continue;
    if (st.conns.give_up_if_idle(c.id, now, closing)) freed += held;
  }
  for (auto& c : closing) c.close(kIdleCode, kIdleReason);
}

quic::CreditShortHook credit_short_hook(std::weak_ptr<NetState> weak) {
  return [weak = std::move(weak)](const quic::KeyBytes& peer, bool peer_share, uint64_t short_by) {
    auto st = weak.lock();
    if (!st || st->dropped.load()) return;
    std::optional<std::string> hex;
    if (peer_share) {
      auto key = PublicKey::from_bytes(peer);
      if (!key) return;
      hex = key->to_hex();
    }
    // Closing takes the QUIC engine's lock, which is held here.
    asio::post(st->ex, [weak, hex = std::move(hex), short_by] {
      if (auto st = weak.lock(); st && !st->dropped.load()) reclaim_credit(*st, hex, short_by);
    });
  };
}

// The sweep of idle connections, every kIdleSweep for as long as the host lives.
asio::awaitable<void> sweep_idle(std::weak_ptr<NetState> weak) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (;;) {
    t.expires_after(kIdleSweep);
    std::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    auto st = weak.lock();
    if (!st || st->dropped.load()) co_return;
    close_idle(*st, st->conns.sweep(ConnTable::Clock::now()));
  }
}

// Reads the stream in chunks of at most kChunkLimit bytes into its buffer; its end, or any
// read error, finishes the buffer.
asio::awaitable<void> pump_stream(std::shared_ptr<NetState> st, uint64_t id, std::shared_ptr<StreamBuffer> buffer,
                                  std::unique_ptr<ByteReader> recv, std::shared_ptr<ChunkArena::Pool> pool) {
  // The pump waits for data holding no read buffer: it waits until a read would not wait
  // (ByteReader::readable) and only then takes a read buffer, which it gives up again
  // before the next wait, so that a QUIC stream that stays open and quiet pins nothing but
  // its row, however many a peer holds open (a read buffer each would be kChunkLimit a row,
  // beyond what the stream budget counts). The reader of a loopback stream cannot say when
  // a read would not wait (it is readable at once): its pump waits in its read buffer, as
  // the node's own clients open few such streams. The first chunks of a stream keep memory
  // of their own (a full read keeps its read buffer, a short one is copied out at its
  // size); once the stream has shown itself a bulk one, each chunk is copied into huge-page
  // blocks from the host's pool, which are far cheaper to fault in than page after page,
  // and which only the held chunks keep.
  constexpr uint64_t kBulkAfter = ChunkArena::kBlockSize;
  ChunkArena arena(std::move(pool));
  uint64_t received = 0;
  std::shared_ptr<uint8_t[]> own;
  for (;;) {
    own = nullptr;
    if (!co_await recv->readable()) break;
    if (!own) own = std::make_shared_for_overwrite<uint8_t[]>(kChunkLimit);
    const std::span<uint8_t> read_into(own.get(), kChunkLimit);
    auto n = co_await recv->read_some(read_into);
    if (!n || *n == 0) break;
    if (received >= kBulkAfter) {
      const std::span<uint8_t> carve = arena.reserve(*n);
      std::memcpy(carve.data(), own.get(), *n);
      buffer->push(arena.commit(*n), *n, StreamBuffer::ChunkMemory{0, arena.block()});
    } else if (*n >= kChunkLimit / 2) {
      buffer->push(std::move(own), *n, StreamBuffer::ChunkMemory{kChunkLimit, nullptr});
      own = nullptr;
    } else {
      buffer->push(std::span<const uint8_t>(own.get(), *n));
    }
    received += *n;
    if (!buffer->has_room()) co_await buffer->wait_for_room();
  }
  own = nullptr;
  arena.trim();
  buffer->finish();
  st->streams.row_changed(id);
}

// Enters a stream in the table and starts its pump. A stream the peer of a QUIC connection
// opened brings the ticket of its admission (StreamTable::admit_peer_stream).
uint64_t register_stream(const std::shared_ptr<NetState>& st, uint64_t conn_id, const std::string& remote_hex,
                         std::unique_ptr<ByteWriter> send, std::unique_ptr<ByteReader> recv, bool initiated_locally,
                         StreamTable::Ticket admitted = {}) {
  const uint64_t id = st->next_stream_id.fetch_add(1);
  auto entry = std::make_shared<StreamEntry>();
  entry->remote_id_hex = remote_hex;
  entry->buffer = std::make_shared<StreamBuffer>(id, conn_id, st->stream_budget, st->stream_capacity);
  entry->conn_id = conn_id;
  entry->send = std::make_shared<StreamSend>(std::move(send), st->ex);
  entry->initiated_locally = initiated_locally;
  auto buffer = entry->buffer;
  if (st->dropped ||
      !st->streams.add(id, std::move(entry), initiated_locally ? SendSide::Open : SendSide::Unused, std::move(admitted))) {
    return id;
  }
  spawn_on(st->ex, pump_stream(st, id, std::move(buffer), std::move(recv), st->block_pool), "stream pump");
  return id;
}


// A failure of the layers below (connect, bind, stream open, write, finish) as the host
// gives it: of kind Other with their text. The ids it does not know are NotFound
// (no_such_*).
std::unexpected<IoError> as_host_error(IoError e) {
  e.kind = IoKind::Other;
  return std::unexpected(std::move(e));
}

std::unexpected<IoError> no_such_stream(uint64_t id) {
  return io_error(IoKind::NotFound, fmt::format("no such stream {}", id));
}
std::unexpected<IoError> no_such_conn(uint64_t id) {
  return io_error(IoKind::NotFound, fmt::format("no such conn {}", id));
}

// The in-memory stream pair of the loopback connection: the end that stands for the
// peer is registered first, so it always has the lower id.
uint64_t open_loopback_stream(const std::shared_ptr<NetState>& st, uint64_t conn_id, const std::string& own_hex) {
  auto [local, peer] = pipe::duplex(kPipeCapacity);
  register_stream(st, conn_id, own_hex, std::move(peer.writer), std::move(peer.reader), false);
  return register_stream(st, conn_id, own_hex, std::move(local.writer), std::move(local.reader), true);
}

// ------------------------------------------------------------------ connections

constexpr std::string_view kPairProtocol = "kov-core/pair/0";

// An address this host decoded from its JSON form.
struct EndpointNetAddr final : NetAddr {
  explicit EndpointNetAddr(EndpointAddr a) : addr(std::move(a)) {}
  EndpointAddr addr;
};

// What the accept loop hands every pairing connection: the node's key and its ceremony
// lock (the rate limiter behind its asynchronous mutex), shared by all of them.
struct PairingResponder {
  PublicKey own;
  std::shared_ptr<CeremonyLock> ceremony;
};

std::string peer_hex(const quic::Connection& conn) {
  auto key = PublicKey::from_bytes(conn.peer_id());
  if (!key) {
    // The QUIC layer only hands over ids the peer proved as Ed25519 keys.
    diag::line("fatal: a QUIC peer id is not an ed25519 public key");
    std::abort();
  }
  return key->to_hex();
}

asio::awaitable<void> watch_close(std::shared_ptr<NetState> st, uint64_t conn_id, std::string remote_hex,
                                  quic::Connection conn) {
  const quic::CloseInfo why = co_await conn.closed();
  std::optional<ConnRow> gone = st->conns.remove(conn_id);  // dropped after the table's lock
  gone.reset();
  // The rows stay, for their data and end; their send halves go, since nothing can be sent
  // on them any more, and each holds the closed connection's whole state (its QUIC and TLS
  // state among it) for as long as the row lives. A send under way keeps its half until it
  // fails, as it will.
  for (auto& e : st->streams.conn_closed(conn_id)) e->send->connection_closed(why.text);
  st->presence.push("disconnected", conn_id, remote_hex);
}

asio::awaitable<void> accept_streams(std::shared_ptr<NetState> st, uint64_t conn_id, std::string remote_hex,
                                     quic::Connection conn) {
  for (;;) {
    auto bi = co_await conn.accept_bi();
    if (!bi) co_return;
    StreamTable::Ticket admitted = st->streams.admit_peer_stream(remote_hex);
    if (!admitted) {
      // Refused before it enters the table: our side is reset and, as the receive half goes,
      // the peer is asked to stop sending.
      bi->send->reset(QuicNetHost::kRefusedCode);
      continue;
    }
    register_stream(st, conn_id, remote_hex, std::move(bi->send), std::move(bi->recv), false, std::move(admitted));
  }
}

// The endpoint's admission of incoming connections, at the end of their handshake and
// before the dialer is told it is done: a member connection past the bounds on connections
// (after the idle ones the table gives up in its place) is refused with kRefusedCode, so
// that the dial fails with it instead of succeeding on a connection about to close. An
// admitted one carries its count (a ConnTable::Ticket, kept with the connection) until its
// row enters the table, and gives it back wherever it goes instead.
// Runs under the QUIC engine's lock.
quic::AdmitHook admit_hook(std::weak_ptr<NetState> weak) {
  return [weak = std::move(weak)](const quic::KeyBytes& peer, std::string_view alpn) -> quic::AdmitVerdict {
    quic::AdmitVerdict v;
    if (alpn != endpoint::kNetProtocol) return v;
    auto st = weak.lock();
    if (!st || st->dropped.load()) return v;  // the host is going: nothing is registered
    auto key = PublicKey::from_bytes(peer);
    if (!key) {
      v.refusal = quic::Refusal{QuicNetHost::kRefusedCode, "too many connections"};
      return v;
    }
    ConnTable::Admission a = st->conns.admit_incoming(key->to_hex(), ConnTable::Clock::now());
    close_idle(*st, std::move(a.idle));
    // Written on the runtime: a write to standard error may wait, and the engine's lock is
    // held here.
    if (!a.line.empty()) asio::post(st->ex, [line = std::move(a.line)] { diag::line(line); });
    if (a.refused()) {
      v.refusal = quic::Refusal{QuicNetHost::kRefusedCode, "too many connections"};
      return v;
    }
    v.kept = std::make_unique<quic::KeptValue<ConnTable::Ticket>>(std::move(a.ticket));
    return v;
  };
}

// Enters an admitted connection in the table, announces it and starts its watch and stream
// accept. An incoming one brings the ticket that counted it against the bounds on
// connections when its handshake completed (admit_hook); one this node dialed, none.
// Nothing when the host is being dropped: the connection then goes with its caller, and
// the ticket gives its count back.
std::optional<NetConn> register_conn(const std::shared_ptr<NetState>& st, quic::Connection conn,
                                     std::set<std::string> proven, ConnTable::Ticket counted = {}) {
  std::string hex = peer_hex(conn);
  const uint64_t id = st->next_conn_id.fetch_add(1);
  ConnTable::Closing idle;
  if (st->dropped ||
      !st->conns.add(id, ConnRow{hex, conn, std::move(proven)}, std::move(counted), ConnTable::Clock::now(), idle)) {
    return std::nullopt;
  }
  close_idle(*st, std::move(idle));
  st->presence.push("connected", id, hex);
  spawn_on(st->ex, watch_close(st, id, hex, conn), "connection watch");
  spawn_on(st->ex, accept_streams(st, id, hex, std::move(conn)), "stream accept");
  return NetConn{id, std::move(hex)};
}

// Admission of a member connection, on either side: the subnets the peer proved, or
// nothing when it is to be dropped.
asio::awaitable<std::optional<std::set<std::string>>> admit_member(const NetState& st, quic::Connection& conn,
                                                                   bool as_dialer) {
  const SeedProofRole role = as_dialer ? SeedProofRole::Dialer : SeedProofRole::Acceptor;
  // Gone only while the host is being dropped: nothing is admitted then.
  std::shared_ptr<const MemberAdmission> admission = st.admission.load();
  if (!admission) co_return std::nullopt;
  auto proven = co_await memberadmit::admit(*admission, conn, role);
  co_return proven;
}

// A "kov-core/pair/0" connection: the pairing responder. It never enters the tables.
asio::awaitable<void> respond_pairing(quic::Connection conn, std::shared_ptr<const PairingResponder> pairing) {
  // The task and its arguments are named first: g++ 12 may destroy temporaries of a
  // co_await expression twice.
  pairhost::Settings node_settings;
  node_settings.record_join = [](RosterStore& roster, std::string_view subnet, std::string_view joiner_hex,
                                 const JoinerIntro& intro, const std::filesystem::path& registry_dir) {
    (void)registryhost::record_join(roster, subnet, joiner_hex, intro, registry_dir);
  };
  auto task = pairhost::respond(std::move(conn), pairing->own, pairing->ceremony, std::move(node_settings));
  co_await std::move(task);
}

// The rendezvous service started at binding: meet endpoints for the held subnets, handing
// out the main endpoint's address, for as long as the runtime runs.
void start_meet_server(const asio::any_io_executor& ex, const Endpoint& ep, const RelaySetting& relay,
                       bool skip_address_publish, const BindMode& mode) {
  meet::ServerSettings settings{endpoint::clone_handle(ep), relay, skip_address_publish, mode, pairhost::ceremony_now,
                                {}, {}};
  spawn_on(ex, meet::server_loop(std::move(settings)), "rendezvous service");
}

asio::awaitable<void> handle_incoming(quic::Incoming incoming, std::shared_ptr<NetState> st,
                                      std::shared_ptr<const PairingResponder> pairing) {
  auto conn = co_await incoming.accept();
  if (!conn) co_return;
  if (conn->alpn() == kPairProtocol) {
    auto task = respond_pairing(std::move(*conn), std::move(pairing));
    co_await std::move(task);
    co_return;
  }
  // Only the member protocol becomes a member connection; the handshake refuses names
  // the endpoint does not offer, and this also refuses a peer that offered none.
  if (conn->alpn() != endpoint::kNetProtocol) {
    conn->close(0, "");
    co_return;
  }
  // Counted against the bounds on connections when its handshake completed (admit_hook):
  // the ticket gives the count back unless the row enters the table. None only when the
  // host was already going.
  std::optional<ConnTable::Ticket> counted = conn->take_kept<ConnTable::Ticket>();
  if (!counted) {
    conn->close(0, "");
    co_return;
  }
  auto proven = co_await admit_member(*st, *conn, false);
  if (!proven) {
    conn->close(0, "");
    co_return;
  }
  (void)register_conn(st, std::move(*conn), std::move(*proven), std::move(*counted));
}

asio::awaitable<void> accept_loop(Endpoint ep, std::shared_ptr<NetState> st,
                                  std::shared_ptr<const PairingResponder> pairing) {
  for (;;) {
    auto incoming = co_await endpoint::accept(ep);
    if (!incoming) co_return;
    if (st->accepts_held.load()) {
      asio::steady_timer t(st->ex);
      while (st->accepts_held.load()) {
        t.expires_after(std::chrono::milliseconds(5));
        std::error_code ec;
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
      }
    }
    spawn_on(st->ex, handle_incoming(std::move(*incoming), st, pairing), "incoming connection");
  }
}

// The dial's asynchronous body: connect, admit as the dialer, register unless the
// caller has given up. A connection that is not registered is closed.
asio::awaitable<Result<NetConn>> dial_peer(Endpoint ep, std::shared_ptr<NetState> st, EndpointAddr addr,
                                           std::shared_ptr<runtime::BoundClaim<NetConn>> claim) {
  auto conn = co_await endpoint::dial_net(ep, addr);
  if (!conn) co_return as_host_error(conn.error().io_error());
  auto proven = co_await admit_member(*st, *conn, true);
  if (!proven) {
    conn->close(0, "");
    co_return io_error(IoKind::Other, "seed-proof failed: peer is not a subnet member");
  }
  if (!claim->enter()) {
    conn->close(0, "");
    co_return io_error(IoKind::Other, "dial abandoned");
  }
  auto registered = register_conn(st, std::move(*conn), std::move(*proven));
  Result<NetConn> r = registered ? Result<NetConn>(std::move(*registered))
                                 : io_error(IoKind::Closed, "dial abandoned: the network host is closing");
  claim->hand_over(r);
  co_return r;
}

asio::awaitable<Result<uint64_t>> open_bi_stream(std::shared_ptr<NetState> st, quic::Connection conn,
                                                 uint64_t conn_id, std::string remote_hex,
                                                 std::shared_ptr<runtime::BoundClaim<uint64_t>> claim) {
  auto bi = co_await conn.open_bi();
  if (!bi) co_return as_host_error(std::move(bi.error()));
  if (!claim->enter()) co_return io_error(IoKind::Other, "stream open abandoned");
  Result<uint64_t> r = register_stream(st, conn_id, remote_hex, std::move(bi->send), std::move(bi->recv), true);
  claim->hand_over(r);
  co_return r;
}

}  // namespace

// ------------------------------------------------------------------ the host

namespace {

// Operation ids of one command and what each produced; the last record of an id wins.
class OpIds {
 public:
  void record(uint64_t op_id, uint64_t value) {
    MutexLock lk(mu_);
    map_[op_id] = value;
  }
  std::optional<uint64_t> find(uint64_t op_id) const {
    MutexLock lk(mu_);
    auto it = map_.find(op_id);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable Mutex mu_;
  std::unordered_map<uint64_t, uint64_t> map_ KOV_GUARDED_BY(mu_);
};

}  // namespace

struct QuicNetHost::Inner {
  std::unique_ptr<Runtime> runtime;
  Endpoint endpoint;
  std::shared_ptr<NetState> state;
  std::optional<PublicKey> node_key;  // the host keeps no secret key
  std::string node_hex;

  OpIds dial_ops;    // "net-dial" op id -> connection id
  OpIds stream_ops;  // "net-stream-open" op id -> stream id

  std::atomic<uint64_t> op_bound_ms{static_cast<uint64_t>(kOpBound.count())};

  std::chrono::milliseconds bound() const {
    return std::chrono::milliseconds(op_bound_ms.load(std::memory_order_relaxed));
  }

  // Runs `work` on the runtime under the bound; when it elapses the work is cancelled
  // and the bound message returned, unless it has already registered what it made
  // (claim->enter()): its result is then waited for.
  template <class T>
  Result<T> run_bounded_claimed(const std::shared_ptr<runtime::BoundClaim<T>>& claim,
                                asio::awaitable<Result<T>> work) {
    const auto b = bound();
    auto r = runtime->block_on_claimed(claim, std::move(work), b);
    if (r) return std::move(*r);
    return std::unexpected(IoError{IoKind::Other, nethost::bound_message(b)});
  }
};

QuicNetHost::QuicNetHost(std::unique_ptr<Inner> in) : in_(std::move(in)) {}

QuicNetHost::~QuicNetHost() {
  // Finish every stream's sending side on the runtime first, so that no task is left
  // waiting on a pipe that nothing will ever wake once the runtime has gone.
  if (in_ && in_->runtime && !in_->runtime->on_worker_thread()) {
    std::vector<std::shared_ptr<StreamEntry>> entries = in_->state->streams.entries();
    in_->runtime->block_on_void(
        [](std::vector<std::shared_ptr<StreamEntry>> es) -> asio::awaitable<void> {
          for (auto& e : es) e->send->drop();
          co_return;
        }(std::move(entries)),
        std::chrono::milliseconds(1000));
  }
  // Peers see the connections end now rather than at their idle time-out.
  if (in_ && in_->endpoint) endpoint::close(in_->endpoint, 0, "");
  // Every handle of the endpoint, its connections and their streams must be gone before
  // the runtime's context is: they hold its strand, whose lock lives in the context. The
  // tables let go of theirs here, whatever the finishing above got to (it may have run out
  // of time on a busy machine, or found a send under way), and take no new rows; those
  // still held by tasks go as the context destroys the tasks, which it does before its
  // services.
  if (in_) {
    in_->state->dropped.store(true);
    std::map<uint64_t, ConnRow> conns = in_->state->conns.close_all();
    std::unordered_map<uint64_t, std::shared_ptr<StreamEntry>> streams = in_->state->streams.close_all();
    conns.clear();
    streams.clear();
    in_->state->admission.store(nullptr);
    in_->endpoint = Endpoint();
    in_->runtime.reset();
  }
}

std::chrono::milliseconds QuicNetHost::op_bound() const { return in_->bound(); }
void QuicNetHost::set_op_bound_for_testing(std::chrono::milliseconds bound) {
  in_->op_bound_ms.store(static_cast<uint64_t>(bound.count()), std::memory_order_relaxed);
}

void QuicNetHost::hold_accepts_for_testing(bool held) { in_->state->accepts_held.store(held); }

void QuicNetHost::set_finished_rows_bounds_for_testing(size_t per_conn, size_t per_host) {
  in_->state->streams.set_finished_bounds(per_conn, per_host);
}

void QuicNetHost::set_open_rows_bounds_for_testing(size_t per_peer, size_t per_host) {
  in_->state->streams.set_open_bounds(per_peer, per_host);
}

void QuicNetHost::set_conns_bounds_for_testing(size_t per_peer, size_t per_host) {
  in_->state->conns.set_bounds(per_peer, per_host);
}

void QuicNetHost::set_idle_for_testing(size_t idle_per_peer, std::chrono::milliseconds quiet) {
  in_->state->conns.set_idle(idle_per_peer, quiet);
}

void QuicNetHost::set_receive_pool_for_testing(uint64_t limit, uint64_t per_peer) {
  in_->endpoint.quic().set_receive_pool_for_testing(limit, per_peer);
}

void QuicNetHost::set_subscribe_hook_for_testing(std::function<void()> hook) {
  in_->state->streams.set_subscribe_hook(std::move(hook));
}

Result<std::shared_ptr<QuicNetHost>> QuicNetHost::bind(NetHostConfig config) {
  // The pairing clock check is off exactly for loopback nodes, whatever happens next.
  ntp::set_enabled(config.bind_mode.kind != BindMode::Kind::Loopback);

  auto runtime = Runtime::start(2, "kov-broker-net");
  if (!runtime) return std::unexpected(std::move(runtime.error()));

  auto state = std::make_shared<NetState>((*runtime)->executor());
  BindSettings settings{config.identity,
                        config.relay,
                        config.skip_address_publish,
                        {std::string(endpoint::kNetProtocol), std::string(kPairProtocol)},
                        config.bind_mode,
                        nullptr,
                        admit_hook(state),
                        credit_short_hook(state)};
  auto bound = (*runtime)->block_on(endpoint::bind(std::move(settings)));
  if (!bound) return io_error(IoKind::Other, "endpoint bind failed: bind did not complete");
  if (!*bound) return as_host_error(bound->error().io_error());

  auto in = std::make_unique<Inner>();
  in->state = std::move(state);
  in->node_key = config.identity.public_key();
  in->node_hex = in->node_key->to_hex();
  in->endpoint = std::move(**bound);
  auto pairing = std::make_shared<const PairingResponder>(*in->node_key, std::make_shared<CeremonyLock>());
  auto admission = std::make_shared<const MemberAdmission>(MemberAdmission{
      std::move(config.seed_source), std::make_shared<MeshHooksSlot>(), *in->node_key,
      [ep = endpoint::clone_handle(in->endpoint)] { return EndpointAddr::json_encode(endpoint::local_addr(ep)); }});
  admission->hooks->set(std::move(config.mesh_hooks));
  in->state->admission.store(std::move(admission));

  spawn_on(in->state->ex, accept_loop(endpoint::clone_handle(in->endpoint), in->state, std::move(pairing)),
           "accept loop");
  start_meet_server(in->state->ex, in->endpoint, config.relay, config.skip_address_publish, config.bind_mode);
  spawn_on(in->state->ex, sweep_idle(in->state), "idle connection sweep");

  in->runtime = std::move(*runtime);
  return std::shared_ptr<QuicNetHost>(new QuicNetHost(std::move(in)));
}

json::Value QuicNetHost::local_addr() const { return EndpointAddr::json_encode(endpoint::local_addr(in_->endpoint)); }

std::expected<std::unique_ptr<NetAddr>, std::string> QuicNetHost::decode_addr(const json::Value& v) const {
  auto a = EndpointAddr::json_decode(v);
  if (!a) return std::unexpected(std::move(a.error()));
  return std::make_unique<EndpointNetAddr>(std::move(*a));
}

Result<NetConn> QuicNetHost::dial(const NetAddr& addr) {
  const auto* ours = dynamic_cast<const EndpointNetAddr*>(&addr);
  if (!ours) return io_error(IoKind::Other, "connect failed: not an endpoint address");
  auto claim = std::make_shared<runtime::BoundClaim<NetConn>>();
  return in_->run_bounded_claimed<NetConn>(
      claim, dial_peer(endpoint::clone_handle(in_->endpoint), in_->state, ours->addr, claim));
}

json::Value QuicNetHost::conn_remote_addr(uint64_t conn_id) const {
  auto row = in_->state->conns.find(conn_id);
  if (!row || !row->connection) return nullptr;
  EndpointAddr remote = endpoint::remote_addr(*row->connection);
  if (!remote.has_transport()) return nullptr;
  return EndpointAddr::json_encode(remote);
}

// Without the operation bound: the join has its own time limits.
std::expected<std::string, PairJoinError> QuicNetHost::pair_join(std::string_view subnet, std::string_view code,
                                                                 const NetAddr* responder) {
  std::optional<EndpointAddr> to;
  if (responder) {
    const auto* ours = dynamic_cast<const EndpointNetAddr*>(responder);
    if (!ours) return std::unexpected(PairJoinError::no_seed_holder("connect failed: not an endpoint address"));
    to = ours->addr;
  }
  auto joined = in_->runtime->block_on(
      pairhost::join(endpoint::clone_handle(in_->endpoint), std::string(subnet), std::string(code), std::move(to)));
  if (!joined) return std::unexpected(PairJoinError::other("pairing join did not complete"));
  return std::move(*joined);
}

std::string QuicNetHost::node_id_hex() const { return in_->node_hex; }

uint64_t QuicNetHost::conn_count() const { return in_->state->conns.size(); }

NetConn QuicNetHost::dial_loopback() {
  return {in_->state->conns.loopback(in_->node_hex, in_->state->next_conn_id), in_->node_hex};
}

std::optional<std::string> QuicNetHost::conn_remote_id(uint64_t conn_id) const {
  return in_->state->conns.remote_id(conn_id);
}

void QuicNetHost::record_dial_op(uint64_t op_id, uint64_t conn_id) { in_->dial_ops.record(op_id, conn_id); }
std::optional<uint64_t> QuicNetHost::dial_op_conn(uint64_t op_id) const { return in_->dial_ops.find(op_id); }
void QuicNetHost::record_stream_op(uint64_t op_id, uint64_t stream_id) { in_->stream_ops.record(op_id, stream_id); }
std::optional<uint64_t> QuicNetHost::stream_op_stream(uint64_t op_id) const { return in_->stream_ops.find(op_id); }

Result<uint64_t> QuicNetHost::open_stream(uint64_t conn_id) {
  NetState& st = *in_->state;
  // The open is an operation on the connection: it is not idle meanwhile.
  auto row = st.conns.begin_use(conn_id, ConnTable::Clock::now());
  if (!row) return no_such_conn(conn_id);
  Result<uint64_t> r;
  if (!row->connection) {
    r = open_loopback_stream(in_->state, conn_id, row->remote_id_hex);
  } else {
    auto claim = std::make_shared<runtime::BoundClaim<uint64_t>>();
    r = in_->run_bounded_claimed<uint64_t>(
        claim, open_bi_stream(in_->state, std::move(*row->connection), conn_id, std::move(row->remote_id_hex), claim));
  }
  st.conns.end_use(conn_id, ConnTable::Clock::now());
  return r;
}

Status QuicNetHost::send(uint64_t stream_id, std::span<const uint8_t> bytes, bool finish) {
  auto entry = in_->state->streams.find(stream_id);
  if (!entry) return no_such_stream(stream_id);
  if (bytes.empty() && !finish) return {};
  in_->runtime->refuse_worker_caller();
  const auto b = in_->bound();
  // On the sending thread: a send's work rarely waits (only for room in the stream's send
  // buffer or for its send lock), so the caller copies its bytes into the stream itself
  // rather than waking a runtime thread and sleeping until it is done, and never queues
  // behind the packets the runtime is busy with. Both of those waits end when cancelled,
  // so at the bound the call ends at once, and only then gives `bytes` back.
  NetState& st = *in_->state;
  StreamEntry& e = *entry;
  st.streams.mark_send(stream_id, e, SendSide::Open);
  StreamSend::Report report;
  // At the bound the call gives nothing back; the task, driven to its end, has said how it
  // ended (cut off, or done just before the cancellation reached it).
  (void)runtime::call_on_caller(e.send->send(bytes, finish, nethost::bound_message(b), report), b);
  if (report.ended) st.streams.mark_send(stream_id, e, SendSide::Ended);
  if (!report.status) return io_error(IoKind::Other, nethost::bound_message(b));
  return std::move(*report.status);
}

std::vector<NetStreamInfo> QuicNetHost::list_streams() const { return in_->state->streams.list(); }

Status QuicNetHost::subscribe_stream(uint64_t stream_id, ConnWriterPtr writer, uint64_t from_seq) {
  return in_->state->streams.subscribe(stream_id, std::move(writer), from_seq);
}

void QuicNetHost::unsubscribe_streams(uint64_t stream_id, const ConnWriterPtr& writer) {
  auto entry = in_->state->streams.find(stream_id);
  if (!entry) return;
  entry->buffer->unsubscribe(writer);
  in_->state->streams.row_changed(stream_id);
}

Status QuicNetHost::subscribe_presence(ConnWriterPtr writer, uint64_t from_seq) {
  return in_->state->presence.subscribe(std::move(writer), from_seq);
}

void QuicNetHost::unsubscribe_presence(const ConnWriterPtr& writer) { in_->state->presence.unsubscribe(writer); }

}  // namespace kov
