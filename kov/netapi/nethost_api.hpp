// What the broker needs of the node's network host: the abstract NetHost that the broker
// is bound with (a pair-join fails with kov/netapi/joinerror.hpp's PairJoinError).
//
// The broker's connection threads call a host concurrently, any number at once: every
// operation is safe to call from many threads, and the blocking ones (dial, open_stream
// on a QUIC connection, send, pair_join) block only the calling thread. None of them may
// be called from one of the host's own runtime threads.
//
// Subscribers are client connections, held by their ConnWriter (kov/proto/connwriter.hpp).
// A stream buffer and the presence log each hold at most one subscriber; the host writes
// each event as one whole frame through the writer (write failures are ignored, a broken
// writer drops the frame) and never closes the connection itself. Two subscribers are the
// same connection exactly when they are the same shared writer.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kov/base/json.hpp"
#include "kov/base/result.hpp"
#include "kov/netapi/joinerror.hpp"
#include "kov/proto/connwriter.hpp"
#include "kov/proto/msg.hpp"

namespace kov {

// An endpoint address as the host understands it, made by NetHost::decode_addr from the
// JSON form the local protocol carries (an object with "id" and "addrs"). The broker
// never looks inside; a host receives back only addresses that it decoded itself.
class NetAddr {
 public:
  virtual ~NetAddr() = default;
};

// A connection the host holds: its id in the connection table and the peer's endpoint id.
struct NetConn {
  uint64_t conn_id = 0;
  std::string remote_id_hex;
  friend bool operator==(const NetConn&, const NetConn&) = default;
};

class NetHost {
 public:
  virtual ~NetHost() = default;

  // ---- status
  // This node's endpoint id: 64 lowercase hex digits (its ed25519 public key).
  virtual std::string node_id_hex() const = 0;
  // This endpoint's own address in its JSON form; null only when it cannot be encoded.
  virtual json::Value local_addr() const = 0;
  // Rows of the connection table (the loopback row counts once made).
  virtual uint64_t conn_count() const = 0;

  // ---- addresses
  // The address a JSON value names, or the reason it names none (the text goes after
  // "bad net-dial addr: " or "bad pair-join responder_addr: ").
  virtual std::expected<std::unique_ptr<NetAddr>, std::string> decode_addr(const json::Value& v) const = 0;

  // ---- connections
  // Connects with protocol "kov-core/net/0" (and the seed proof as dialer when the host has
  // a seed source), bounded by the host's operation bound, and registers a new row (next
  // id from 1, a "connected" presence event). Every call makes a new connection. Errors:
  // "connect failed: {}", "seed-proof failed: peer is not a subnet member", "dial
  // abandoned: the network host is closing" (the host was closed while the dial was under
  // way: nothing is registered), or the bound message "broker QUIC op exceeded the {} bound
  // (peer unresponsive) — failing as an ordinary per-peer error".
  virtual Result<NetConn> dial(const NetAddr& addr) = 0;
  // The node's connection to itself: made (no QUIC connection, no presence event) on the
  // first call, the same id afterwards. remote_id_hex is this node's own id.
  virtual NetConn dial_loopback() = 0;
  // The peer's endpoint id of a held connection; none once its row has gone.
  virtual std::optional<std::string> conn_remote_id(uint64_t conn_id) const = 0;
  // The peer's address as seen on the connection; null when the connection is not held,
  // is the loopback one, or the address has no transport address.
  virtual json::Value conn_remote_addr(uint64_t conn_id) const = 0;

  // ---- operation maps (memory only; empty after a restart; a later record replaces)
  virtual void record_dial_op(uint64_t op_id, uint64_t conn_id) = 0;
  virtual std::optional<uint64_t> dial_op_conn(uint64_t op_id) const = 0;
  virtual void record_stream_op(uint64_t op_id, uint64_t stream_id) = 0;
  virtual std::optional<uint64_t> stream_op_stream(uint64_t op_id) const = 0;

  // ---- streams
  // Opens a bidirectional stream and returns the id of the locally initiated end. No
  // such connection: IoKind::NotFound "no such conn {}". On the loopback connection an
  // in-memory pair is made, the far end registered first (not initiated locally).
  virtual Result<uint64_t> open_stream(uint64_t conn_id) = 0;
  // Writes all the bytes, then finishes the sending half when `finish`. No such stream:
  // IoKind::NotFound "no such stream {}"; otherwise the bound message or the QUIC
  // layer's text.
  virtual Status send(uint64_t stream_id, std::span<const uint8_t> bytes, bool finish) = 0;
  // One entry per row of the stream table, in the table's own order. Streams of closed
  // connections stay listed, as long as the host keeps their rows (a host may let the
  // oldest finished rows go: their ids then answer as ids never issued).
  virtual std::vector<NetStreamInfo> list_streams() const = 0;

  // ---- subscriptions
  // The connection becomes the stream's only subscriber (replacing any other) and is sent
  // at once every held chunk with seq >= from_seq, then "net-stream-eof" if the stream has
  // ended; later chunks and the end follow. No such stream: "no such stream {}".
  // A host that writes through a thread of its own fails with the thread start's error
  // when that thread cannot start; nothing changes then (an earlier subscriber stays).
  virtual Status subscribe_stream(uint64_t stream_id, ConnWriterPtr writer, uint64_t from_seq) = 0;
  // The connection becomes the only presence subscriber and is sent every held presence
  // event with seq >= from_seq, later ones as they come. Fails only as subscribe_stream
  // does when a writer thread cannot start.
  virtual Status subscribe_presence(ConnWriterPtr writer, uint64_t from_seq) = 0;
  // Clears the stream's subscriber if it is this very writer; sends nothing. A stream no
  // longer held is ignored.
  virtual void unsubscribe_streams(uint64_t stream_id, const ConnWriterPtr& writer) = 0;
  // Clears the presence subscriber if it is this very writer; sends nothing.
  virtual void unsubscribe_presence(const ConnWriterPtr& writer) = 0;

  // ---- pairing
  // Runs the pairing joiner with the host's endpoint, for as long as the ceremony takes
  // (no bound of the host's own). Success: "joined subnet '{}'" with the subnet's name.
  virtual std::expected<std::string, PairJoinError> pair_join(std::string_view subnet, std::string_view code,
                                                              const NetAddr* responder) = 0;
};

}  // namespace kov
