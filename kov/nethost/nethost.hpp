// The node's network host: the broker's NetHost on a QUIC endpoint.
//
// QuicNetHost::bind starts a private runtime (two worker threads named "kov-broker-net"),
// binds the node's QUIC endpoint on it for the protocols "kov-core/net/0" and
// "kov-core/pair/0" and starts accepting. From then on the host keeps, shared with its
// runtime tasks:
//   - the connection table (kov/nethost/conn_table.hpp): one row per admitted member
//     connection, plus the node's loopback row once dialled; the bounds on the connections
//     peers make to this host (kConnsPerPeer, kConnsPerHost), past which a new connection
//     is refused with kRefusedCode at the end of its handshake, before the dialer is told
//     the handshake is done, so that its dial fails with "too many connections (code 2)";
//     and the idle rule: only the node that dialed a connection closes it for being idle
//     (it alone knows whether it will use it again): of each peer's idle connections that
//     this host dialed it keeps the newest kIdleConnsPerPeer and closes the older ones with
//     kIdleCode ("idle connection"); an incoming one goes only to make room at a bound,
//     before a connection is refused, and any idle one that holds receive credit when the
//     QUIC endpoint's receive pool holds another connection's window back (those this
//     host dialed first);
//   - the stream table (kov/nethost/stream_table.hpp): one row per stream, opened by either
//     side, each with a StreamBuffer of the last kNetTableCapacity chunks received on it and
//     at most one subscribed client; what the buffers hold for replay is bounded per
//     connection and for the host (StreamBudget's kConnBytes and kHostBytes, released first
//     from streams that have ended and were delivered), and so are the finished rows
//     (kFinishedRowsPerConn, kFinishedRowsPerHost) and the open rows of peers
//     (kOpenRowsPerPeer, kOpenRowsPerHost), past which a new stream is refused at once
//     (reset with kRefusedCode, and its incoming side stopped). The first refusal of each
//     cause (a peer's rows, the host's rows, a peer's connections, the host's connections)
//     writes one diagnostic line, and the next only once what that cause counts has come
//     down to half its bound. What this node's own clients open (its dials, its streams,
//     the loopback row's) counts against none of the bounds;
//   - the presence log: "connected" when a connection is admitted, "disconnected" when it
//     closes (a connection closed as idle included), with one subscribed client;
//   - the operation-id maps of "net-dial" and "net-stream-open".
//
// The broker's threads call the NetHost operations (kov/netapi/nethost_api.hpp). Dial and
// stream open on a QUIC connection run on the runtime, send on the calling thread (bounded
// calls, kov/runtime/bounded_call.hpp), under the operation bound (10 s): an operation
// still unfinished then is abandoned and fails with "broker QUIC op exceeded the 10s bound
// (peer unresponsive) — failing as an ordinary per-peer error"; an abandoned dial
// registers nothing and drops the connection it made. A send cut off there (while writing,
// or while queued behind another send on its stream) may have delivered part of its bytes,
// so it ends the stream's sending side: the stream is reset (a loopback stream's write half
// is dropped), and every later send on it, and every one queued behind it, fails with the
// same text without writing a byte. No operation may be called from a runtime's worker
// thread, this host's or any other's.
//
// Locks, in order: the stream table's before the connection table's and a stream buffer's
// (kov/nethost/stream_table.hpp), a stream budget's before a stream buffer's (and never
// under the stream table's); the QUIC engine's before the connection table's (the
// admission of incoming connections runs under it). No table lock is held while a client's
// ConnWriter is, nor while a thread starts: the stream buffers and the presence log write
// to their subscribers on writer threads of their own, which a subscribe starts with no
// lock held (kov/nethost/feed.hpp), so a client that does not read never holds up a
// runtime thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kov/endpoint/endpoint.hpp"
#include "kov/netapi/nethost_api.hpp"
#include "kov/nethost/seedproofx.hpp"
#include "kov/store/identity.hpp"

namespace kov {

// What binding takes. Without a seed source every member connection is admitted as
// soon as its handshake completes; with one, only a peer that proves a shared subnet in
// the seed-proof exchange (kov/nethost/seedproofx.hpp) is, and a dial to any other fails
// with "seed-proof failed: peer is not a subnet member".
struct NetHostConfig {
  Identity identity;  // its secret becomes the endpoint's key; the host keeps no copy
  RelaySetting relay;
  BindMode bind_mode;
  bool skip_address_publish = false;
  SeedSource seed_source = nullptr;             // called once per member connection
  std::shared_ptr<const MeshHooks> mesh_hooks = nullptr;  // the host's hook slot starts with these
};

class QuicNetHost final : public NetHost {
 public:
  static constexpr std::chrono::milliseconds kOpBound{10'000};
  // The finished stream rows kept, of one connection and of the host. Nothing the nodes do
  // comes near them (a pull takes one stream, a scenario a few dozen), while a peer that
  // opens and ends one stream after another would otherwise make the host keep a row for
  // each for its life, and "net-streams" list them all. A finished row holding a few small
  // chunks costs about 4 KiB, most of it its stream's send half (what its chunks hold
  // StreamBudget bounds), so the host's bound keeps some 16 MiB, and its rows make a
  // "net-streams" reply of under 1 MiB.
  // Past a connection's bound its own oldest finished rows go. Past the host's, they go from
  // the peer (endpoint id) that holds the most finished rows over all its connections (of
  // those holding as many, the one whose oldest row is oldest), its oldest first: a peer
  // flooding finished streams thus evicts only its own rows while the other peers hold
  // fewer, however many connections it uses, and the short-lived finished row of a
  // well-behaved peer (a status query's, between its record's arrival and the serving
  // client's subscribe) stays whatever another peer floods. The node's own loopback rows
  // count as its own id's.
  static constexpr size_t kFinishedRowsPerConn = 1024;
  static constexpr size_t kFinishedRowsPerHost = 4096;

  // What peers may hold open. An open row (a stream a peer opened that is not a finished
  // row) costs the node about 6 KiB besides its data (the QUIC stream, its buffer and send
  // half, and its receive pump, which waits for data holding no read buffer) and a
  // connection about 69 KiB besides its streams, and a connection takes at most 128 open
  // streams of its peer at once (its stream credit); the data the rows hold StreamBudget
  // bounds. What the QUIC layer holds of a peer's data before the pumps take it (unread,
  // or arrived out of order) is bounded by the receive credit: a base window for each
  // connection, one peer's share of the endpoint's pool for all of its connections, and the
  // pool for all peers (quic::TransportConfig's connection_window, receive_pool_per_peer
  // and receive_pool), whatever they send and however many of their connections send at
  // once. As
  // bench-nethost-memory measures it (the node's VmRSS once every byte has arrived, nobody
  // reading, 1 B to 2 MiB sent on every open row, 32 or all of a peer's connections sending
  // at once), one peer at both its bounds pins about 23 MiB of rows and 35 MiB of
  // connections, and with the stream budget, the QUIC layer's spare blocks and what the
  // allocator keeps free 71 to 177 MiB in all, inside 256 MiB; four peers at theirs (all
  // peers at the host's bounds) about 94 MiB of rows and 138 MiB of connections, 242 to
  // 423 MiB in all, inside 512 MiB. The rows of peers that "net-streams"
  // lists are then at most kOpenRowsPerHost and twice kFinishedRowsPerHost (a client may
  // take a finished row back by subscribing), at most 224 bytes each: a reply of under
  // 6 MiB, about a third of a frame (codec::MAX_FRAME_LEN). Nothing the nodes do comes near them: a pull or status query
  // takes one stream of one connection, and a node dials once per operation.
  //   kOpenRowsPerPeer: 32 connections' stream credit, all open at once.
  //   kOpenRowsPerHost: four peers at their bound.
  //   kConnsPerPeer: a dial a minute, kept open, for over eight hours; since idle connections
  //     are closed (kIdleConnsPerPeer), a node that dials once per operation stays far
  //     below it whatever it does for however long, and meets it only when it opens more
  //     than this many connections at once (at a bound, one whose streams have all ended
  //     gives way to the new one).
  //   kConnsPerHost: four peers at their bound.
  static constexpr size_t kOpenRowsPerPeer = 4096;
  static constexpr size_t kOpenRowsPerHost = 16384;
  static constexpr size_t kConnsPerPeer = 512;
  static constexpr size_t kConnsPerHost = 2048;
  // The application code with which a stream or connection past those bounds is refused.
  static constexpr uint64_t kRefusedCode = 2;
  // The idle connections kept with one peer, incoming and outgoing together. A connection
  // is idle once it carries no open stream, no subscriber and no send, and nothing has been
  // done on it for kOpBound (so a dial followed by its stream open is never caught in
  // between); past this many of a peer's, the oldest idle ones are closed. Every dial makes
  // a new connection and nothing else ends one between live nodes (keep-alives beat the
  // idle time-out), so without it a node polling a peer once a minute would hold a
  // connection more a minute on both sides, about 75 KiB each, until its bound refused it.
  // Eight keeps a few for a client that comes back to a connection it dialled, costs some
  // 600 KiB a peer, and lets all of kConnsPerHost serve 256 polling peers before the host's
  // bound has to take their idle connections.
  static constexpr size_t kIdleConnsPerPeer = 8;

  // Binds and starts accepting. Must be called from a thread that is not a runtime's.
  // Fails with the runtime's error, or with "endpoint bind failed: {}".
  static Result<std::shared_ptr<QuicNetHost>> bind(NetHostConfig config);
  ~QuicNetHost() override;
  QuicNetHost(const QuicNetHost&) = delete;
  QuicNetHost& operator=(const QuicNetHost&) = delete;

  // The bound on dial, QUIC stream open and send, read afresh by each operation.
  std::chrono::milliseconds op_bound() const;
  // Tests only: replaces the bound (kOpBound) for the operations that start after it.
  void set_op_bound_for_testing(std::chrono::milliseconds bound);
  // Tests only: while held, the accept loop hands no incoming connection on (the one it
  // has taken waits, the QUIC layer keeps the others pending), as on a host slow to accept.
  void hold_accepts_for_testing(bool held);
  // Tests only: replaces the bounds on finished rows (kFinishedRowsPerConn and
  // kFinishedRowsPerHost), from the next row whose standing changes on.
  void set_finished_rows_bounds_for_testing(size_t per_conn, size_t per_host);
  // Tests only: replace the bounds on open rows (kOpenRowsPerPeer, kOpenRowsPerHost) and on
  // connections (kConnsPerPeer, kConnsPerHost), for the streams and connections that come
  // after.
  void set_open_rows_bounds_for_testing(size_t per_peer, size_t per_host);
  void set_conns_bounds_for_testing(size_t per_peer, size_t per_host);
  // Tests only: replaces kIdleConnsPerPeer and the quiet time of an idle connection
  // (kOpBound).
  void set_idle_for_testing(size_t idle_per_peer, std::chrono::milliseconds quiet);
  // Tests only: replaces the limits of the QUIC endpoint's receive pool, all of it and one
  // peer's share (quic::TransportConfig::receive_pool, receive_pool_per_peer).
  void set_receive_pool_for_testing(uint64_t limit, uint64_t per_peer);
  // Tests only: `hook` (or none) runs in each subscribe_stream between finding the row and
  // subscribing to it, with the row pinned in the table and no lock held.
  void set_subscribe_hook_for_testing(std::function<void()> hook);

  // ---- NetHost
  std::string node_id_hex() const override;
  json::Value local_addr() const override;
  uint64_t conn_count() const override;
  std::expected<std::unique_ptr<NetAddr>, std::string> decode_addr(const json::Value& v) const override;
  Result<NetConn> dial(const NetAddr& addr) override;
  NetConn dial_loopback() override;
  std::optional<std::string> conn_remote_id(uint64_t conn_id) const override;
  json::Value conn_remote_addr(uint64_t conn_id) const override;
  void record_dial_op(uint64_t op_id, uint64_t conn_id) override;
  std::optional<uint64_t> dial_op_conn(uint64_t op_id) const override;
  void record_stream_op(uint64_t op_id, uint64_t stream_id) override;
  std::optional<uint64_t> stream_op_stream(uint64_t op_id) const override;
  Result<uint64_t> open_stream(uint64_t conn_id) override;
  Status send(uint64_t stream_id, std::span<const uint8_t> bytes, bool finish) override;
  std::vector<NetStreamInfo> list_streams() const override;
  Status subscribe_stream(uint64_t stream_id, ConnWriterPtr writer, uint64_t from_seq) override;
  Status subscribe_presence(ConnWriterPtr writer, uint64_t from_seq) override;
  void unsubscribe_streams(uint64_t stream_id, const ConnWriterPtr& writer) override;
  void unsubscribe_presence(const ConnWriterPtr& writer) override;
  std::expected<std::string, PairJoinError> pair_join(std::string_view subnet, std::string_view code,
                                                      const NetAddr* responder) override;

  struct Inner;

 private:
  explicit QuicNetHost(std::unique_ptr<Inner> in);
  std::unique_ptr<Inner> in_;
};

namespace nethost {

// The message of an operation abandoned at `bound`.
std::string bound_message(std::chrono::milliseconds bound);

}  // namespace nethost
}  // namespace kov
