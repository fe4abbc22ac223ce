// The public calls: endpoints, connections and streams as the user holds them. Each takes
// the endpoint's mutex and works on the engine's state (EndpointCore, ConnCore,
// StreamCore); waits release it.
#include "kov/quic/quic.hpp"

#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "kov/base/crypto.hpp"
#include "kov/quic/connection_core.hpp"
#include "kov/quic/endpoint_core.hpp"
#include "kov/quic/tls.hpp"
#include "kov/quic/udp.hpp"
#include "kov/runtime/runtime.hpp"

namespace kov::quic {
namespace {

// Bytes a write copies into send blocks per release of the endpoint's lock.
constexpr size_t kCopyBurst = SendQueue::kCopyBurst;

Addr addr_of(const ngtcp2_addr& a) {
  SockAddr s;
  std::memcpy(&s.storage, a.addr, a.addrlen);
  s.len = a.addrlen;
  return s.to_endpoint();
}

// The endpoint's mutex as a lock that a task releases and takes again (a wait, a copy
// without it) while it works on the connection `c` of the endpoint `e`. The analysis knows
// that mutex by two names, `e.mu` and `c.ep->mu`, and follows both as this lock releases
// and takes it.
class KOV_SCOPED_CAPABILITY ConnLock : public UniqueLock {
 public:
  // The two names are one mutex, taken once: the analysis cannot see that they alias.
  ConnLock(EndpointCore& e, [[maybe_unused]] const ConnCore& c)
      KOV_ACQUIRE(e.mu, c.ep->mu) KOV_NO_LOCK_ANALYSIS : UniqueLock(e.mu) {}
  ~ConnLock() KOV_RELEASE() {}
};

}  // namespace

// The user's references. Dropping the last Endpoint handle (connections hold one too)
// closes the endpoint; dropping the last handle of a connection closes it.
struct Endpoint::Handle {
  std::shared_ptr<EndpointCore> core;
  ~Handle() {
    MutexLock lk(core->mu);
    core->close_all(0, "");
  }
};

struct ConnHandle {
  std::shared_ptr<Endpoint::Handle> ep;
  std::shared_ptr<ConnCore> c;
  EndpointCore& core() const { return *ep->core; }
  ~ConnHandle() {
    MutexLock lk(ep->core->mu);
    ep->core->close_conn(c, 0, "");
  }
};

// ------------------------------------------------------------------ streams

SendStream::SendStream(std::shared_ptr<ConnHandle> conn, std::shared_ptr<StreamCore> s)
    : conn_(std::move(conn)), s_(std::move(s)) {}

SendStream::~SendStream() {
  auto& core = conn_->core();
  MutexLock lk(core.mu);
  conn_->c->endpoint_held(core);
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
  MutexLock lk(conn_->core().mu);
  return s_->tx.queued_bytes() + s_->tx.staged_bytes();
}

asio::awaitable<Status> SendStream::write_all(std::span<const uint8_t> data) {
  auto conn = conn_;
  auto s = s_;
  auto& core = conn->core();
  auto& c = conn->c;
  const size_t limit = core.cfg.transport.stream_send_buffer;
  SendBudget& budget = *s->tx.budget;
  // How many of the next bytes to copy into blocks, a burst at most: as many as the
  // stream's buffer has room for and the connection's budget gives (that room is taken).
  // A stream holding less than its own room takes that much whatever the others hold.
  auto take_room = [&](uint64_t held) -> size_t {
    if (held >= limit) return 0;
    const uint64_t want = std::min<uint64_t>({data.size(), limit - held, kCopyBurst});
    return budget.take(want, held < SendQueue::kOwnRoom ? SendQueue::kOwnRoom - held : 0);
  };
  // While the stream takes writes and there is room, the bytes are copied into blocks
  // and staged without the endpoint's lock; one task on the runtime takes what has been
  // staged into the queue and sends it. The stream's room is judged by an acknowledged
  // offset that may lag, so the buffer never holds more than the limit.
  while (!data.empty() && !s->tx.writes_refused()) {
    const size_t n = take_room(s->tx.held_seen());
    if (n == 0) break;
    const auto part = data.first(n);
    const bool post = s->tx.stage(SendQueue::copy_into_blocks(core.blocks, part));
    data = data.subspan(part.size());
    // Deferred: a writer on one of the runtime's threads wakes no other thread for it.
    if (post) {
      asio::defer(core.ex, [self = core.shared_from_this(), c, s] {
        MutexLock lk(self->mu);
        c->endpoint_held(*self);
        if (c->take_up(s)) self->flush(c);
      });
    }
  }
  if (data.empty()) co_return Status{};

  // Refused, or no room: under the lock, with what was staged queued first.
  ConnLock lk(core, *c);
  if (c->take_up(s)) core.schedule_flush(c, true);
  // A write that stops waiting for room (it ends, fails or is cancelled) leaves the line
  // of streams waiting for room, and the room goes to the next in line.
  auto ended = [&](IoError e) KOV_REQUIRES(c->ep->mu) -> Status {
    c->leave_room_line(*s);
    return std::unexpected(std::move(e));
  };
  while (!data.empty()) {
    if (s->tx.send_error) co_return ended(*s->tx.send_error);
    if (s->tx.fin_requested) co_return ended(IoError{IoKind::Other, "write after finish"});
    if (!c->alive()) co_return ended(c->end_error());
    if (s->closed) co_return ended(IoError{IoKind::Closed, "stream closed"});
    const uint64_t held = s->tx.held();
    const size_t n = take_room(held);
    if (n == 0) {
      // The stream's acknowledgements wake its writers; room the others free up in the
      // connection's budget wakes them in turn.
      if (held < limit) c->wait_for_room(s);
      const bool cancelled = static_cast<bool>(co_await s->writers.wait(lk));
      lk.lock();
      if (cancelled) co_return ended(IoError{IoKind::Other, "write cancelled"});
      if (c->take_up(s)) core.schedule_flush(c, true);
      continue;
    }
    c->leave_room_line(*s);
    // Copy without the lock, so that the engine can send and take acknowledgements
    // meanwhile; a burst of blocks at a time keeps the lock round trips few.
    const auto part = data.first(n);
    lk.unlock();
    auto fresh = SendQueue::copy_into_blocks(core.blocks, part);
    lk.lock();
    if (s->tx.send_error || s->tx.fin_requested || !c->alive()) {
      for (auto& b : fresh) core.blocks.give(std::move(b));
      budget.give(n);
      c->room_freed();
      continue;  // the checks above say why
    }
    s->tx.queue(std::move(fresh));
    data = data.subspan(part.size());
    c->line_up(s);
    core.schedule_flush(c, true);
  }
  c->leave_room_line(*s);
  co_return Status{};
}

asio::awaitable<Status> SendStream::finish() {
  auto& core = conn_->core();
  MutexLock lk(core.mu);
  conn_->c->endpoint_held(core);
  if (s_->tx.send_error) co_return std::unexpected(*s_->tx.send_error);
  if (s_->tx.fin_requested) co_return Status{};
  if (!conn_->c->alive()) co_return std::unexpected(conn_->c->end_error());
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
  ConnLock lk(core, *c);
  if (c->take_up(s)) core.schedule_flush(c, true);
  for (;;) {
    // Acknowledged ranges arrive in order without gaps, so one offset says it all.
    if (s->tx.acked >= s->tx.queued_end) co_return Status{};
    if (s->tx.send_error) co_return std::unexpected(*s->tx.send_error);
    if (!c->alive()) co_return std::unexpected(c->end_error());
    if (s->closed) co_return io_error(IoKind::Closed, "stream closed");
    if (co_await s->writers.wait(lk)) co_return io_error(IoKind::Other, "wait cancelled");
    lk.lock();
  }
}

void SendStream::reset(uint64_t code) {
  auto& core = conn_->core();
  MutexLock lk(core.mu);
  conn_->c->endpoint_held(core);
  if (!conn_->c->alive() || s_->closed) return;
  ngtcp2_conn_shutdown_stream_write(conn_->c->conn, 0, s_->id, code);
  s_->tx.send_error = IoError{IoKind::Closed, "stream reset"};
  s_->tx.fin_requested = true;
  s_->tx.refuse_writes();
  // Nothing sends the held bytes any more: their room is the other streams' now, and a
  // waiting writer learns of the reset.
  conn_->c->take_up(s_);
  s_->tx.forfeit();
  conn_->c->room_freed();
  s_->writers.notify_all();
  core.schedule_flush(conn_->c);
}

RecvStream::RecvStream(std::shared_ptr<ConnHandle> conn, std::shared_ptr<StreamCore> s)
    : conn_(std::move(conn)), s_(std::move(s)) {}

RecvStream::~RecvStream() {
  auto& core = conn_->core();
  MutexLock lk(core.mu);
  conn_->c->endpoint_held(core);
  s_->recv_abandoned = true;
  size_t unread = s_->rx.unread();
  // The core outlives this half: its blocks go back, unless a read still copies out of
  // them, which then hands them back itself.
  if (!s_->reading) s_->rx.drop(core.blocks);
  if (conn_->c->alive()) {
    if (!s_->closed && !s_->fin_received) ngtcp2_conn_shutdown_stream_read(conn_->c->conn, 0, s_->id, 0);
    // A closed stream's unread bytes were credited to the connection too: they go back
    // however the stream ended, or the connection's window would shrink by them for good.
    conn_->c->account(ConnCore::Rx::Consumed, unread);
    core.schedule_flush(conn_->c);
  }
}

int64_t RecvStream::id() const { return s_->id; }

asio::awaitable<Result<size_t>> RecvStream::read_some(std::span<uint8_t> buf) {
  auto conn = conn_;
  auto s = s_;
  auto& core = conn->core();
  auto& c = conn->c;
  ConnLock lk(core, *c);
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
      if (c->alive()) {
        if (!s->closed) ngtcp2_conn_extend_max_stream_offset(c->conn, s->id, got);
        c->account(ConnCore::Rx::Consumed, got);
        core.schedule_flush(c, true);
      }
      co_return got;
    }
    if (s->fin_received || buf.empty()) co_return size_t{0};
    if (s->recv_error) co_return std::unexpected(*s->recv_error);
    if (!c->alive()) co_return std::unexpected(c->end_error());
    if (co_await s->readers.wait(lk)) co_return io_error(IoKind::Other, "read cancelled");
    lk.lock();
  }
}

asio::awaitable<Status> RecvStream::readable() {
  auto conn = conn_;
  auto s = s_;
  auto& core = conn->core();
  auto& c = conn->c;
  ConnLock lk(core, *c);
  // The same conditions on which read_some returns without waiting.
  while (s->rx.unread() == 0 && !s->fin_received && !s->recv_error && c->alive()) {
    if (co_await s->readers.wait(lk)) co_return io_error(IoKind::Other, "read cancelled");
    lk.lock();
  }
  co_return Status{};
}

// ------------------------------------------------------------------ connections

KeyBytes Connection::peer_id() const {
  MutexLock lk(h_->core().mu);
  h_->c->endpoint_held(h_->core());
  return h_->c->peer.key.value_or(KeyBytes{});
}

std::string Connection::alpn() const {
  MutexLock lk(h_->core().mu);
  h_->c->endpoint_held(h_->core());
  return h_->c->alpn;
}

std::vector<Path> Connection::paths() const {
  MutexLock lk(h_->core().mu);
  h_->c->endpoint_held(h_->core());
  if (!h_->c->alive()) return {};
  const ngtcp2_path* p = ngtcp2_conn_get_path(h_->c->conn);
  return {Path{addr_of(p->local), addr_of(p->remote)}};
}

ConnStats Connection::stats() const {
  MutexLock lk(h_->core().mu);
  h_->c->endpoint_held(h_->core());
  ConnStats st;
  st.send_held = h_->c->budget->held();
  st.send_held_peak = h_->c->budget->peak();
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
  ConnLock lk(core, *c);
  for (;;) {
    if (!c->alive() || !c->ready) {
      if (c->close) co_return std::unexpected(c->end_error());
      co_return io_error(IoKind::Closed, "connection not established");
    }
    auto s = std::make_shared<StreamCore>();
    s->tx.budget = c->budget;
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
  ConnLock lk(core, *c);
  for (;;) {
    if (!c->incoming_streams.empty()) {
      auto s = c->incoming_streams.front();
      c->incoming_streams.pop_front();
      c->watch(s);  // a STOP_SENDING before its first byte is noticed too
      lk.unlock();
      co_return BiStream{std::make_unique<SendStream>(h, s), std::make_unique<RecvStream>(h, s)};
    }
    if (!c->alive()) co_return std::unexpected(c->end_error());
    if (co_await c->accept_waiters.wait(lk)) co_return io_error(IoKind::Other, "accept cancelled");
    lk.lock();
  }
}

asio::awaitable<CloseInfo> Connection::closed() {
  auto h = h_;
  auto& core = h->core();
  ConnLock lk(core, *h->c);
  while (!h->c->close) {
    if (co_await h->c->close_waiters.wait(lk)) {
      co_return CloseInfo{CloseInfo::Kind::LocallyClosed, 0, "", "wait cancelled"};
    }
    lk.lock();
  }
  co_return *h->c->close;
}

std::optional<CloseInfo> Connection::close_info() const {
  MutexLock lk(h_->core().mu);
  h_->c->endpoint_held(h_->core());
  return h_->c->close;
}

uint64_t Connection::pool_share() const {
  MutexLock lk(h_->core().mu);
  h_->c->endpoint_held(h_->core());
  return h_->c->rx_credit.charged();
}

void Connection::close(uint64_t code, std::string_view reason) {
  MutexLock lk(h_->core().mu);
  h_->core().close_conn(h_->c, code, reason);
}

std::unique_ptr<Kept> Connection::take_kept_if(bool (*is)(const Kept&)) {
  MutexLock lk(h_->core().mu);
  h_->c->endpoint_held(h_->core());
  if (!h_->c->kept || !is(*h_->c->kept)) return nullptr;
  return std::move(h_->c->kept);
}

namespace {

// Waits until the handshake of `h` is done or has failed. An incoming connection whose
// handshake completed is given even when it has closed since; a dial must still be open.
asio::awaitable<Result<Connection>> await_ready(std::shared_ptr<ConnHandle> h) {
  auto& core = h->core();
  auto& c = h->c;
  {
    ConnLock lk(core, *c);
    while (!c->ready && c->alive()) {
      if (co_await c->ready_waiters.wait(lk)) {
        co_return io_error(IoKind::Other, "handshake cancelled");
      }
      lk.lock();
    }
    if (!c->ready || (!c->server && !c->alive())) co_return std::unexpected(c->handshake_error());
  }
  co_return Connection(std::move(h));
}

}  // namespace

Addr Incoming::remote() const {
  MutexLock lk(h_->core().mu);
  h_->c->endpoint_held(h_->core());
  return h_->c->remote.to_endpoint();
}

asio::awaitable<Result<Connection>> Incoming::accept() { return await_ready(h_); }

void Incoming::refuse(uint64_t code, std::string_view reason) {
  MutexLock lk(h_->core().mu);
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
    MutexLock lk(core->mu);
    core->rx_pool.limit = core->cfg.transport.receive_pool;
    core->rx_pool.peer_limit = core->cfg.transport.receive_pool_per_peer;
    for (auto& s : core->socks) core->start_read(s.get());
  }
  auto h = std::make_shared<Handle>();
  h->core = core;
  return Endpoint(std::move(h));
}

KeyBytes Endpoint::id() const { return h_->core->id; }

std::vector<Addr> Endpoint::local_addrs() const {
  MutexLock lk(h_->core->mu);
  std::vector<Addr> out;
  if (h_->core->closed) return out;
  for (auto& s : h_->core->socks) out.push_back(s->local());
  return out;
}

EndpointStats Endpoint::stats() const {
  MutexLock lk(h_->core->mu);
  return EndpointStats{h_->core->blocks.made(), h_->core->blocks.spare(), h_->core->rx_pool.used,
                       h_->core->rx_peer_peak};
}

void Endpoint::set_receive_pool_for_testing(uint64_t limit, uint64_t per_peer) {
  MutexLock lk(h_->core->mu);
  h_->core->rx_pool.limit = limit;
  h_->core->rx_pool.peer_limit = per_peer;
}

void Endpoint::close(uint64_t code, std::string_view reason) {
  MutexLock lk(h_->core->mu);
  h_->core->close_all(code, reason);
}

asio::awaitable<Result<Connection>> Endpoint::connect(KeyBytes peer, std::vector<Addr> addrs,
                                                      std::string alpn) {
  auto ep = h_;
  IoError last{IoKind::Other, "no address to dial"};
  for (auto& a : addrs) {
    std::shared_ptr<ConnHandle> h;
    {
      MutexLock lk(ep->core->mu);
      auto c = ep->core->start_client(a, peer, alpn);
      if (!c) {
        last = std::move(c.error());
        continue;
      }
      h = std::make_shared<ConnHandle>();
      h->ep = ep;
      h->c = *c;
    }
    auto r = co_await await_ready(std::move(h));
    if (r) co_return r;
    last = std::move(r.error());
  }
  co_return std::unexpected(std::move(last));
}

asio::awaitable<std::optional<Incoming>> Endpoint::accept() {
  auto ep = h_;
  auto& core = *ep->core;
  std::shared_ptr<ConnCore> c;
  {
    UniqueLock lk(core.mu);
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