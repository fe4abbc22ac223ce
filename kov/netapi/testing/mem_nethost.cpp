/*
 * Plays a node's network host with plain maps, so that callers can be tested with no sockets or
 * runtime threads. A dial to a known peer adds a connection row, open_stream adds stream rows on
 * it, and incoming bytes collect as numbered chunks in a stream's buffer. On a loopback pair, send
 * feeds the partner's buffer; on a peer stream the bytes are only kept, and the test supplies the
 * incoming side. One mutex guards all the changing state and stays held while events are written
 * to subscribers, so replayed and live events cannot interleave or leave a gap.
 */
#include "kov/netapi/testing/mem_nethost.hpp"

#include <fmt/format.h>

#include "kov/proto/connwriter.hpp"

namespace kov::testing {
namespace {

// Holds just the endpoint id. dial and pair_join cast to this type without a check, so they may be
// given only addresses that decode_addr of this class made.
struct MemAddr final : NetAddr {
  std::string id;
};

// The JSON form: {"id": <64 lowercase hex>, "addrs": [...]}.
struct AddrJson {
  std::string id;
  // Kept as raw JSON: decode_addr does not look into it and passes on the id alone.
  json::Value addrs;
  static constexpr std::string_view json_name = "EndpointAddr";
  static constexpr auto json_fields() {
    return std::tuple{json::req("id", &AddrJson::id), json::req("addrs", &AddrJson::addrs)};
  }
};

// Uppercase digits are refused, so a key has a single spelling and peers_ can be searched by plain
// string comparison.
bool is_key_hex(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

MemNetHost::MemNetHost(std::string node_id_hex) : node_id_(std::move(node_id_hex)) {}

// Every id gets the same transport address, so two addresses differ only in their "id".
json::Value MemNetHost::addr_json(const std::string& id_hex) {
  json::Value v = json::Value::object();
  v["id"] = id_hex;
  v["addrs"] = json::Value::array({json::Value{{"Ip", "127.0.0.1:4433"}}});
  return v;
}

json::Value MemNetHost::add_peer(const std::string& id_hex) {
  std::lock_guard lock(mu_);
  // Only the presence of the key counts; the mapped value is not read. Adding a peer twice changes
  // nothing.
  peers_[id_hex] = true;
  return addr_json(id_hex);
}

void MemNetHost::fail_dials(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  dial_failure_ = std::move(text);
}

void MemNetHost::fail_sends(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  send_failure_ = std::move(text);
}

void MemNetHost::close_conn(uint64_t conn_id) {
  std::lock_guard lock(mu_);
  auto it = conns_.find(conn_id);
  if (it == conns_.end()) return;
  // Copied first, because erasing the row destroys the string that the presence event still needs.
  std::string remote = it->second.remote_id_hex;
  conns_.erase(it);
  push_presence("disconnected", conn_id, remote);
}

// Bytes for an unknown stream are ignored, and so are bytes that come after the incoming side has
// ended (see append_chunk).
void MemNetHost::deliver(uint64_t stream_id, std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (auto it = streams_.find(stream_id); it != streams_.end()) append_chunk(stream_id, it->second, std::string(bytes));
}

void MemNetHost::finish_incoming(uint64_t stream_id) {
  std::lock_guard lock(mu_);
  if (auto it = streams_.find(stream_id); it != streams_.end()) end_incoming(stream_id, it->second);
}

std::string MemNetHost::sent_on(uint64_t stream_id) const {
  std::lock_guard lock(mu_);
  auto it = streams_.find(stream_id);
  return it == streams_.end() ? std::string() : it->second.sent;
}

bool MemNetHost::send_finished(uint64_t stream_id) const {
  std::lock_guard lock(mu_);
  auto it = streams_.find(stream_id);
  return it != streams_.end() && it->second.send_finished;
}

void MemNetHost::set_pair_join(std::optional<PairJoinError> error) {
  std::lock_guard lock(mu_);
  pair_join_error_ = std::move(error);
}

std::optional<MemNetHost::PairJoinCall> MemNetHost::last_pair_join() const {
  std::lock_guard lock(mu_);
  return last_pair_join_;
}

int MemNetHost::dial_calls() const {
  std::lock_guard lock(mu_);
  return dial_calls_;
}

int MemNetHost::send_calls() const {
  std::lock_guard lock(mu_);
  return send_calls_;
}

ConnWriterPtr MemNetHost::stream_subscriber(uint64_t stream_id) const {
  std::lock_guard lock(mu_);
  auto it = streams_.find(stream_id);
  return it == streams_.end() ? nullptr : it->second.in.subscriber;
}

ConnWriterPtr MemNetHost::presence_subscriber() const {
  std::lock_guard lock(mu_);
  return presence_sub_;
}

// ------------------------------------------------------------ NetHost

std::string MemNetHost::node_id_hex() const { return node_id_; }

// Needs no lock, since node_id_ is const.
json::Value MemNetHost::local_addr() const { return addr_json(node_id_); }

uint64_t MemNetHost::conn_count() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

std::expected<std::unique_ptr<NetAddr>, std::string> MemNetHost::decode_addr(const json::Value& v) const {
  auto a = json::decode<AddrJson>(v);
  if (!a) return std::unexpected(std::move(a.error()));
  // The shape was checked by the decode above; this rejects an "id" that is a string but not a
  // key, with an error text that quotes the value.
  if (!is_key_hex(a->id)) return std::unexpected(json::invalid_value(json::Value(a->id), "an endpoint id"));
  auto addr = std::make_unique<MemAddr>();
  addr->id = std::move(a->id);
  return addr;
}

Result<NetConn> MemNetHost::dial(const NetAddr& addr) {
  const auto& a = static_cast<const MemAddr&>(addr);
  std::lock_guard lock(mu_);
  // Counted before the checks, so failed dials are included in dial_calls().
  ++dial_calls_;
  // The forced failure wins over the peer lookup. Neither failure uses up a connection id or logs
  // an event.
  if (dial_failure_) return io_error(IoKind::Other, *dial_failure_);
  if (!peers_.contains(a.id)) return io_error(IoKind::Other, fmt::format("connect failed: no route to {}", a.id));
  uint64_t id = next_conn_++;
  conns_[id] = Conn{a.id, false};
  push_presence("connected", id, a.id);
  return NetConn{id, a.id};
}

// The id comes from the same counter as peer connections: after one successful peer dial on a new
// host the loopback gets 2. No presence event is logged.
NetConn MemNetHost::dial_loopback() {
  std::lock_guard lock(mu_);
  if (!loopback_) {
    loopback_ = next_conn_++;
    conns_[*loopback_] = Conn{node_id_, true};
  }
  return NetConn{*loopback_, node_id_};
}

std::optional<std::string> MemNetHost::conn_remote_id(uint64_t conn_id) const {
  std::lock_guard lock(mu_);
  auto it = conns_.find(conn_id);
  if (it == conns_.end()) return std::nullopt;
  return it->second.remote_id_hex;
}

json::Value MemNetHost::conn_remote_addr(uint64_t conn_id) const {
  std::lock_guard lock(mu_);
  auto it = conns_.find(conn_id);
  if (it == conns_.end() || it->second.loopback) return nullptr;
  return addr_json(it->second.remote_id_hex);
}

void MemNetHost::record_dial_op(uint64_t op_id, uint64_t conn_id) {
  std::lock_guard lock(mu_);
  dial_ops_[op_id] = conn_id;
}

std::optional<uint64_t> MemNetHost::dial_op_conn(uint64_t op_id) const {
  std::lock_guard lock(mu_);
  auto it = dial_ops_.find(op_id);
  if (it == dial_ops_.end()) return std::nullopt;
  return it->second;
}

void MemNetHost::record_stream_op(uint64_t op_id, uint64_t stream_id) {
  std::lock_guard lock(mu_);
  stream_ops_[op_id] = stream_id;
}

std::optional<uint64_t> MemNetHost::stream_op_stream(uint64_t op_id) const {
  std::lock_guard lock(mu_);
  auto it = stream_ops_.find(op_id);
  if (it == stream_ops_.end()) return std::nullopt;
  return it->second;
}

Result<uint64_t> MemNetHost::open_stream(uint64_t conn_id) {
  std::lock_guard lock(mu_);
  auto it = conns_.find(conn_id);
  if (it == conns_.end()) return io_error(IoKind::NotFound, fmt::format("no such conn {}", conn_id));
  const std::string remote = it->second.remote_id_hex;
  if (it->second.loopback) {
    // The far end takes the lower id. On a new host far is 1 and near is 2, and the contract tests
    // rely on this by computing far as near - 1.
    uint64_t far = next_stream_++;
    uint64_t near = next_stream_++;
    // Each end names the other as partner, so send works in both directions.
    streams_[far] = Stream{conn_id, remote, false, near, {}, {}, false};
    streams_[near] = Stream{conn_id, remote, true, far, {}, {}, false};
    return near;
  }
  uint64_t id = next_stream_++;
  streams_[id] = Stream{conn_id, remote, true, std::nullopt, {}, {}, false};
  return id;
}

Status MemNetHost::send(uint64_t stream_id, std::span<const uint8_t> bytes, bool finish) {
  std::lock_guard lock(mu_);
  ++send_calls_;
  auto it = streams_.find(stream_id);
  // An unknown stream is reported even while a send failure is set, because this check comes
  // first.
  if (it == streams_.end()) return io_error(IoKind::NotFound, fmt::format("no such stream {}", stream_id));
  if (send_failure_) return io_error(IoKind::Other, *send_failure_);
  Stream& s = it->second;
  std::string data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // A stream without a partner belongs to a peer connection: the bytes go to sent, not to its own
  // incoming buffer.
  if (!s.partner) {
    s.sent += data;
    // Once true it stays true, so a later send without finish does not reopen the sending side.
    s.send_finished = s.send_finished || finish;
    return {};
  }
  auto peer = streams_.find(*s.partner);
  if (peer == streams_.end()) return {};
  // An empty send adds no chunk and uses no sequence number. Data must go in before the end is
  // marked, because append_chunk drops whatever comes after it.
  if (!data.empty()) append_chunk(peer->first, peer->second, std::move(data));
  if (finish) end_incoming(peer->first, peer->second);
  return {};
}

std::vector<NetStreamInfo> MemNetHost::list_streams() const {
  std::lock_guard lock(mu_);
  std::vector<NetStreamInfo> out;
  // Walks the map in ascending id order. The chunk count serves as the next sequence number, as
  // chunks are numbered from 0 without gaps.
  for (const auto& [id, s] : streams_)
    out.push_back(NetStreamInfo{id, s.conn_id, s.remote_id_hex, s.in.chunks.size(), s.in.finished, s.initiated_locally});
  return out;
}

Status MemNetHost::subscribe_stream(uint64_t stream_id, ConnWriterPtr writer, uint64_t from_seq) {
  std::lock_guard lock(mu_);
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return io_error(IoKind::NotFound, fmt::format("no such stream {}", stream_id));
  Buffer& b = it->second.in;
  // The parameter is empty after the move, so the replay below writes through b.subscriber. The
  // writer must not be null, as it is dereferenced there.
  b.subscriber = std::move(writer);
  // A sequence number is the chunk's index. With "abc" and "de" held, from_seq 1 sends only "de"
  // as seq 1; a from_seq of 2 or more replays nothing. from_seq limits the replay only: later
  // chunks are sent whatever their number.
  for (uint64_t seq = from_seq; seq < b.chunks.size(); ++seq) {
    const std::string& c = b.chunks[seq];
    connwriter::send_event(*b.subscriber, msg::net_stream_data_event(
                                          stream_id, seq, std::span(reinterpret_cast<const uint8_t*>(c.data()), c.size())));
  }
  if (b.finished) connwriter::send_event(*b.subscriber, msg::net_stream_eof_event(stream_id, b.chunks.size()));
  return {};
}

Status MemNetHost::subscribe_presence(ConnWriterPtr writer, uint64_t from_seq) {
  std::lock_guard lock(mu_);
  presence_sub_ = std::move(writer);
  for (const auto& ev : presence_)
    if (ev.seq >= from_seq) connwriter::send_event(*presence_sub_, msg::net_presence_event(ev));
  return {};
}

void MemNetHost::unsubscribe_streams(uint64_t stream_id, const ConnWriterPtr& writer) {
  // Locals are destroyed in reverse order, so this must be declared before the lock: the mutex is
  // then free when the last reference to a writer may go.
  ConnWriterPtr dropped;  // released outside the lock
  std::lock_guard lock(mu_);
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return;
  // Compares pointers, so a connection that has been replaced cannot remove its successor by
  // unsubscribing late.
  if (it->second.in.subscriber == writer) dropped = std::move(it->second.in.subscriber);
}

void MemNetHost::unsubscribe_presence(const ConnWriterPtr& writer) {
  ConnWriterPtr dropped;
  std::lock_guard lock(mu_);
  if (presence_sub_ == writer) dropped = std::move(presence_sub_);
}

std::expected<std::string, PairJoinError> MemNetHost::pair_join(std::string_view subnet, std::string_view code,
                                                                const NetAddr* responder) {
  std::lock_guard lock(mu_);
  PairJoinCall call{std::string(subnet), std::string(code), std::nullopt};
  if (responder) call.responder_id = static_cast<const MemAddr*>(responder)->id;
  // Recorded before the outcome is chosen, so a failing call can be inspected too. A null
  // responder leaves responder_id empty.
  last_pair_join_ = std::move(call);
  // The error is copied, not consumed: every later call fails the same way until set_pair_join
  // changes it.
  if (pair_join_error_) return std::unexpected(*pair_join_error_);
  return fmt::format("joined subnet '{}'", subnet);
}

// ------------------------------------------------------------ buffers and presence log

void MemNetHost::push_presence(const std::string& kind, uint64_t conn_id, const std::string& remote) {
  // The number is the log size before the push, so events count from 0. This helper and the two
  // below do not lock, since std::mutex cannot be taken twice by one thread and their callers
  // already hold it.
  NetPresenceEvent ev{presence_.size(), kind, conn_id, remote};
  presence_.push_back(ev);
  if (presence_sub_) connwriter::send_event(*presence_sub_, msg::net_presence_event(ev));
}

void MemNetHost::append_chunk(uint64_t stream_id, Stream& s, std::string bytes) {
  // Chunks after the end are dropped, which keeps the count announced by the end event final.
  if (s.in.finished) return;
  const uint64_t seq = s.in.chunks.size();
  s.in.chunks.push_back(std::move(bytes));
  // bytes has been moved from, so the event must be built from the stored string.
  const std::string& c = s.in.chunks.back();
  if (s.in.subscriber)
    connwriter::send_event(*s.in.subscriber, msg::net_stream_data_event(
                                             stream_id, seq, std::span(reinterpret_cast<const uint8_t*>(c.data()), c.size())));
}

void MemNetHost::end_incoming(uint64_t stream_id, Stream& s) {
  // A second finish is ignored, so a subscriber present at the end hears of it once.
  if (s.in.finished) return;
  s.in.finished = true;
  if (s.in.subscriber) connwriter::send_event(*s.in.subscriber, msg::net_stream_eof_event(stream_id, s.in.chunks.size()));
}

}  // namespace kov::testing
