// QUIC v1 endpoints on ngtcp2 + GnuTLS, driven by asio: endpoints whose ids are Ed25519
// public keys, connections authenticated both ways by those keys (TLS 1.3 raw public
// keys), and bidirectional streams.
//
// Contract:
//   - An Endpoint owns its UDP sockets and every connection made through it. All of its
//     state sits behind one mutex, so every operation here may be called from any thread
//     of the runtime at any time. Handles (Endpoint, Connection, streams) are cheap
//     shared references; the machinery lives while any handle or connection does.
//   - Identity: a Connection's peer_id() is always the key the peer proved in the
//     handshake. A dialer fails the handshake when the acceptor's key is not the id it
//     dialed; an acceptor requires the dialer's key.
//   - Errors are IoErrors whose texts are this layer's reasons ("timed out", "closed by
//     peer: ...", "stream reset", ...), of these kinds:
//       TimedOut  every call that fails because an idle or handshake time-out ended the
//                 connection (text "timed out"): connect, Incoming::accept, open_bi,
//                 accept_bi and the stream calls alike.
//       Closed    open_bi and accept_bi on a connection that ended otherwise (or, for
//                 open_bi, is not established yet); a stream call (write_all, finish,
//                 acked, read_some) on a stream that was reset or stopped, that the engine
//                 has closed, or whose connection ended otherwise (closed on either side,
//                 aborted, its endpoint closed); connect and Incoming::accept when the
//                 peer's application closed the connection (text "closed by peer: ...").
//       Other     everything else: a cancelled wait ("write cancelled", "handshake
//                 cancelled", ...), a write after finish, a handshake refused or failed
//                 (the wrong key, no common protocol, a TLS or transport error, closed on
//                 this side or by its endpoint), a dial from a closed endpoint or with no
//                 socket or address to dial from, an ngtcp2 failure, and every bind
//                 failure.
//   - Cancellation: every asynchronous operation ends promptly with an error when its
//     wait is cancelled (asio per-operation cancellation, e.g. `op || timer`), and
//     leaves the connection usable.
//   - Dropping the last handle of a connection closes it with code 0; dropping the last
//     Endpoint handle (and every connection's) closes the endpoint. Endpoint::close
//     closes everything at once.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio.hpp>

#include "kov/base/result.hpp"
#include "kov/runtime/bytestream.hpp"

namespace kov::quic {

using KeyBytes = std::array<uint8_t, 32>;
using Addr = asio::ip::udp::endpoint;

struct TransportConfig {
  // While a connection is idle a keep-alive (PING) goes out this often.
  std::chrono::milliseconds keep_alive{15000};
  // Nothing received for this long ends the connection ("timed out", TimedOut). QUIC
  // uses the smaller of the two ends' values.
  std::chrono::milliseconds idle_timeout{60000};
  // A handshake not done after this long fails ("timed out", TimedOut).
  std::chrono::milliseconds handshake_timeout{10000};
  // Receive windows: credit is handed back as the application consumes. A stream may take
  // up to stream_window of its connection's credit unread (the library grows it up to
  // 16 MiB while its reader keeps up). A connection starts with connection_window; while
  // its reader keeps up with a sender that the window holds back, the window doubles, up
  // to connection_window_max, and what it holds above connection_window is drawn from the
  // endpoint's receive_pool, shared by all its connections (RecvCredit). Whatever peers
  // send, what the endpoint's connections hold that the application has not consumed
  // (unread, or arrived out of order) is thus at most connection_window each plus
  // receive_pool.
  uint64_t stream_window = 4u << 20;
  uint64_t connection_window = 64u << 10;
  uint64_t connection_window_max = 16u << 20;
  uint64_t receive_pool = 64u << 20;
  // The most of receive_pool that one peer's connections take together, so that a peer
  // whose bytes sit unread, or whose many connections grew at once, leaves the others room
  // to grow windows of their own.
  uint64_t receive_pool_per_peer = 32u << 20;
  // Concurrent bidirectional streams the peer may open; renewed as streams end.
  uint64_t max_streams_bidi = 128;
  // Bytes a stream keeps queued (written, not yet acknowledged) before writes wait.
  size_t stream_send_buffer = 4u << 20;
  // Bytes all streams of a connection keep queued together before writes wait: about what
  // one connection can have in flight (keep it no smaller than stream_send_buffer, or it
  // holds back a stream that is alone). Twice a stream's buffer, so that one stream whose
  // peer does not read leaves the others a whole stream's room. Each stream may still
  // queue 64 KiB however much the others hold, so that streams whose peer does not read
  // cannot hold the rest up for ever.
  size_t connection_send_buffer = 8u << 20;
};

// Why an incoming connection is refused at the end of its handshake: the application code
// and reason its peer's connect fails with.
struct Refusal {
  uint64_t code = 0;
  std::string reason;
};

// What an admission keeps with the connection it admitted, until the application takes it
// back (Connection::take_kept): a count the admission took, say, that must be given back
// however the connection goes. Otherwise it goes with the connection. It may go on any
// thread and under the engine's lock, so its destructor must take no lock but a leaf one.
class Kept {
 public:
  virtual ~Kept() = default;
};
template <class T>
class KeptValue final : public Kept {
 public:
  explicit KeptValue(T v) : value(std::move(v)) {}
  T value;
};

struct AdmitVerdict {
  std::optional<Refusal> refusal;  // set: the connection is refused
  std::unique_ptr<Kept> kept;      // kept with an admitted connection (none: nothing)
};

// Asked once for each incoming connection whose handshake completes, with the peer's
// proven key and the agreed protocol, before the peer is told that the handshake is done:
// a verdict with no refusal admits it, a refusal closes it with that code and reason
// instead, so that the dialer's connect fails with them rather than resolve on a connection
// about to close. It runs under the engine's lock: it must be quick and must not call into
// the endpoint (nor drop a connection handle).
using AdmitHook = std::function<AdmitVerdict(const KeyBytes& peer, std::string_view alpn)>;

// Called when a connection's receive window is held below what it would grow to because
// the endpoint's receive pool (or its peer's share of it, `peer_share`) has no room left:
// `short_by` bytes. Connections that carry nothing may still hold credit of the pool that
// their peer never uses; the owner may close some (Connection::pool_share says what each
// holds) to free it. Asked at most once per kCreditShortEvery. It runs under the engine's
// lock: it must be quick and must not call into the endpoint (nor drop a connection handle).
using CreditShortHook = std::function<void(const KeyBytes& peer, bool peer_share, uint64_t short_by)>;
inline constexpr std::chrono::milliseconds kCreditShortEvery{20};

struct EndpointConfig {
  std::array<uint8_t, 32> secret{};  // the Ed25519 secret key; the id is its public key
  std::vector<std::string> alpns;    // protocols accepted on incoming connections, by preference
  std::vector<Addr> bind;            // one UDP socket per address; port 0 lets the system choose
  TransportConfig transport;
  bool accept_incoming = true;       // false: incoming handshakes are ignored
  AdmitHook admit{};                 // none: every completed handshake is admitted
  CreditShortHook credit_short{};    // none: a short pool is only waited out
};

// Why a connection ended.
struct CloseInfo {
  enum class Kind {
    LocallyClosed,  // close() on this side
    PeerClosed,     // the peer's application closed it (code, reason)
    TransportError, // a protocol or handshake error, ours or the peer's
    TimedOut,       // idle time-out or handshake time-out
    EndpointClosed, // the endpoint went away
  };
  Kind kind = Kind::TimedOut;
  uint64_t code = 0;
  std::string reason;  // the bytes as the peer sent them, UTF-8 or not
  std::string text;    // the reason as the layer words it; always UTF-8
};

// Figures of the congestion controller, for diagnostics and benchmarks.
struct ConnStats {
  std::chrono::nanoseconds srtt{0}, min_rtt{0}, latest_rtt{0};
  uint64_t cwnd = 0;
  uint64_t bytes_in_flight = 0;
  // Bytes the connection's streams hold for sending (written, not yet acknowledged), and
  // the most they held at once.
  uint64_t send_held = 0;
  uint64_t send_held_peak = 0;
};

// Figures of an endpoint's block pool (the blocks its streams send and receive in).
struct EndpointStats {
  uint64_t blocks_made = 0;  // blocks allocated, rather than reused, so far
  size_t blocks_spare = 0;   // blocks kept for reuse now
  uint64_t recv_pool_used = 0;  // receive credit held above the base windows, all connections
  uint64_t recv_pool_peak = 0;  // the most one peer's connections held of it together, so far
};

struct Path {
  Addr local;
  Addr remote;
};

struct ConnCore;
struct StreamCore;
struct EndpointCore;
struct ConnHandle;

class SendStream final : public ByteWriter {
 public:
  SendStream(std::shared_ptr<ConnHandle> conn, std::shared_ptr<StreamCore> s);
  ~SendStream() override;  // finishes the stream if it was not finished
  using ByteWriter::write_all;
  asio::awaitable<Status> write_all(std::span<const uint8_t> data) override;
  asio::awaitable<Status> finish() override;
  // Waits until the peer has acknowledged every byte written so far (the peer then holds
  // them even if the connection closes right after). Fails when the stream or the
  // connection ends first, with that reason, or when the wait is cancelled.
  asio::awaitable<Status> acked();
  // Abandons the stream's send side (RESET_STREAM with `code`).
  void reset(uint64_t code) override;
  int64_t id() const;
  // Bytes written that the stream still holds: until the peer acknowledges them, or
  // until the stream or its connection has ended (nothing can send them then).
  size_t held_bytes() const;

 private:
  std::shared_ptr<ConnHandle> conn_;
  std::shared_ptr<StreamCore> s_;
};

class RecvStream final : public ByteReader {
 public:
  RecvStream(std::shared_ptr<ConnHandle> conn, std::shared_ptr<StreamCore> s);
  ~RecvStream() override;  // asks the peer to stop sending if the end was not read
  asio::awaitable<Result<size_t>> read_some(std::span<uint8_t> buf) override;
  // Waits until a read_some would not wait (ByteReader::readable): bytes are held, or the
  // end or an error has come.
  asio::awaitable<Status> readable() override;
  int64_t id() const;

 private:
  std::shared_ptr<ConnHandle> conn_;
  std::shared_ptr<StreamCore> s_;
};

struct BiStream {
  std::unique_ptr<SendStream> send;
  std::unique_ptr<RecvStream> recv;
};

class Connection {
 public:
  Connection() = default;
  explicit Connection(std::shared_ptr<ConnHandle> h) : h_(std::move(h)) {}
  explicit operator bool() const { return h_ != nullptr; }

  KeyBytes peer_id() const;
  std::string alpn() const;
  // The connection's current network path(s); empty once it has closed.
  std::vector<Path> paths() const;
  ConnStats stats() const;

  asio::awaitable<Result<BiStream>> open_bi();
  // The next stream the peer opened; an error once the connection has closed.
  asio::awaitable<Result<BiStream>> accept_bi();
  // Waits until the connection has closed, for whatever reason, and says why.
  asio::awaitable<CloseInfo> closed();
  // Why it closed, when it has.
  std::optional<CloseInfo> close_info() const;
  // The receive credit the connection holds of its endpoint's pool (above its base window,
  // and the bytes its readers hold); 0 once it has closed.
  uint64_t pool_share() const;
  // Closes with an application code and reason the peer observes. Idempotent.
  void close(uint64_t code, std::string_view reason);
  // What the endpoint's admission kept with the connection (AdmitHook), handed over once:
  // nothing when it kept nothing of type T, or it was taken already.
  template <class T>
  std::optional<T> take_kept() {
    std::unique_ptr<Kept> kept =
        take_kept_if([](const Kept& k) { return dynamic_cast<const KeptValue<T>*>(&k) != nullptr; });
    if (!kept) return std::nullopt;
    return std::move(static_cast<KeptValue<T>&>(*kept).value);
  }

  bool same_as(const Connection& o) const { return h_ == o.h_; }

 private:
  // What the admission kept, if `is` says it is of the type asked for.
  std::unique_ptr<Kept> take_kept_if(bool (*is)(const Kept&));
  std::shared_ptr<ConnHandle> h_;
};

// An incoming connection attempt, its handshake under way.
class Incoming {
 public:
  Incoming() = default;
  explicit Incoming(std::shared_ptr<ConnHandle> h) : h_(std::move(h)) {}
  Addr remote() const;
  // Waits for the handshake: the established connection, or why it failed. A connection
  // whose handshake completed is given even if it has closed since; the streams it
  // received stay acceptable and readable to their end.
  asio::awaitable<Result<Connection>> accept();
  // Refuses the attempt (closes it with `code`).
  void refuse(uint64_t code, std::string_view reason);

 private:
  std::shared_ptr<ConnHandle> h_;
};

class Endpoint {
 public:
  Endpoint() = default;
  // Opens and binds the sockets and starts receiving on `ex`. Fails with the first
  // socket that cannot be bound ("could not bind 0.0.0.0:4433: Address already in use
  // (os error 98)") or a TLS set-up error.
  static Result<Endpoint> bind(asio::any_io_executor ex, EndpointConfig config);
  explicit operator bool() const { return h_ != nullptr; }

  KeyBytes id() const;
  // The bound socket addresses (with the ports the system chose).
  std::vector<Addr> local_addrs() const;
  EndpointStats stats() const;
  // Tests only: replaces the receive pool's limits (TransportConfig::receive_pool and
  // receive_pool_per_peer).
  void set_receive_pool_for_testing(uint64_t limit, uint64_t per_peer);

  // Dials `peer` at the first usable address of `addrs` (then the next, when one fails)
  // with protocol `alpn`. Resolves once the handshake is confirmed: the peer's key
  // matched `peer` and the protocol was agreed.
  asio::awaitable<Result<Connection>> connect(KeyBytes peer, std::vector<Addr> addrs,
                                              std::string alpn);
  // The next incoming attempt, or nothing once the endpoint has been closed. At most 64
  // wait to be taken; attempts that fail before their handshake completes are dropped,
  // those that completed it stay until taken, also once closed.
  asio::awaitable<std::optional<Incoming>> accept();
  // Closes every connection with `code`/`reason` and the sockets; accept() then gives
  // nothing. Idempotent.
  void close(uint64_t code, std::string_view reason);

  bool same_as(const Endpoint& o) const { return h_ == o.h_; }

  struct Handle;

 private:
  explicit Endpoint(std::shared_ptr<Handle> h) : h_(std::move(h)) {}
  std::shared_ptr<Handle> h_;
};

}  // namespace kov::quic
