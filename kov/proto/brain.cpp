#include "kov/proto/brain.hpp"

#include <algorithm>
#include <deque>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "kov/base/base64.hpp"
#include "kov/base/mutex.hpp"
#include "kov/base/threads.hpp"
#include "kov/base/wirebytes.hpp"
#include "kov/proto/codec.hpp"
#include "kov/proto/fastwire.hpp"

namespace kov {

// Items the reader thread has read, in its order. Closed once the thread has let go.
struct BrainClient::Channel {
  struct Item {
    Result<Envelope> env;
    size_t bytes = 0;  // the frame body's size
  };
  Mutex mu;
  CondVar cv;
  std::deque<Item> items KOV_GUARDED_BY(mu);
  size_t held_bytes KOV_GUARDED_BY(mu) = 0;  // the bodies of the frames in items
  bool reader_gone KOV_GUARDED_BY(mu) = false;
  bool client_gone KOV_GUARDED_BY(mu) = false;
};

namespace {

constexpr std::string_view kReaderEnded = "brain IPC reader thread ended (conn closed)";

template <class T>
Result<T> decode_payload(const Envelope& env) {
  auto r = json::decode<T>(env.payload);
  if (!r) return io_error(IoKind::InvalidData, std::move(r.error()));
  return std::move(*r);
}

// decode_payload for the records whose "data_b64" carries bulk data: a string there is
// moved out of the payload before decoding and into the record after, rather than copied
// (a string field accepts any string, so the outcome is the same).
template <class T>
Result<T> decode_payload_taking_data(Envelope& env) {
  std::optional<std::string> data;
  if (env.payload.is_object()) {
    if (auto it = env.payload.find("data_b64"); it != env.payload.end() && it->is_string())
      data = std::exchange(it->template get_ref<std::string&>(), std::string());
  }
  auto r = decode_payload<T>(env);
  if (r && data) r->data_b64 = std::move(*data);
  return r;
}

Result<std::vector<uint8_t>> decode_data(const std::string& b64) {
  auto r = base64::decode(b64);
  if (!r) return io_error(IoKind::InvalidData, std::move(r.error()));
  return std::move(*r);
}

// A record that passes through unchanged, without a sequence rule.
template <class T>
Result<BrokerEvent> plain(const Envelope& env) {
  auto r = decode_payload<T>(env);
  if (!r) return std::unexpected(std::move(r.error()));
  return BrokerEvent{std::move(*r)};
}

uint64_t as_u64(unsigned __int128 v) { return static_cast<uint64_t>(v); }

// The sequence rule shared by the three families: below -> drop, equal -> advance, above
// -> gap (unless gaps are allowed, as for per-session output).
enum class Verdict { Drop, Take, Gap };
Verdict judge(unsigned __int128& next, uint64_t seq, bool gaps_allowed) {
  if (seq < next) return Verdict::Drop;
  if (seq > next && !gaps_allowed) return Verdict::Gap;
  next = static_cast<unsigned __int128>(seq) + 1;
  return Verdict::Take;
}

// What decoding one envelope of a known kind gives: the event, an error, or nothing when
// its sequence rule drops it as a repeat.
using Decoded = std::optional<Result<BrokerEvent>>;

// The event of an "output" or "net-stream-data" its sequence rule has taken, with the
// bytes of its data_b64.
template <class Event>
Decoded data_event(uint64_t id, uint64_t seq, const std::string& data_b64) {
  auto data = decode_data(data_b64);
  if (!data) return std::unexpected(std::move(data.error()));
  return BrokerEvent{Event{id, seq, std::move(*data)}};
}

}  // namespace

// One decoder per alternative of BrokerEvent but Other, in the variant's order: a record
// without a sequence rule passes through plain; the others are overloads of take.
struct BrainClient::Decoders {
  using Decode = Decoded (*)(BrainClient&, Envelope&);

  // The decoder of the alternative at `index` (below BrokerEvent::kinds.size()).
  static Decoded decode(BrainClient& c, size_t index, Envelope& env) {
    static constexpr auto table = []<size_t... I>(std::index_sequence<I...>) {
      return std::array<Decode, sizeof...(I)>{[](BrainClient& c, Envelope& env) {
        return take(c, env, std::type_identity<std::variant_alternative_t<I, BrokerEvent::Variant>>{});
      }...};
    }(std::make_index_sequence<BrokerEvent::kinds.size()>());
    return table[index](c, env);
  }

  template <class T>
  static Decoded take(BrainClient&, Envelope& env, std::type_identity<T>) {
    return plain<T>(env);
  }

  static Decoded take(BrainClient& c, Envelope& env, std::type_identity<BrokerEvent::Output>) {
    auto ev = decode_payload_taking_data<OutputEvent>(env);
    if (!ev) return std::unexpected(std::move(ev.error()));
    Verdict v;
    Next want = c.output_next_seq_;
    if (c.session_next_seq_.empty()) {
      v = judge(c.output_next_seq_, ev->seq, /*gaps_allowed=*/false);
    } else {
      auto [it, fresh] = c.session_next_seq_.try_emplace(ev->session_id, ev->seq);
      v = judge(it->second, ev->seq, /*gaps_allowed=*/true);
    }
    if (v == Verdict::Drop) return std::nullopt;
    if (v == Verdict::Gap)
      return io_error(IoKind::InvalidData, fmt::format("output gap: got seq {} want {}", ev->seq, as_u64(want)));
    return data_event<BrokerEvent::Output>(ev->session_id, ev->seq, ev->data_b64);
  }

  static Decoded take(BrainClient& c, Envelope& env, std::type_identity<BrokerEvent::NetStreamData>) {
    auto ev = decode_payload_taking_data<NetStreamData>(env);
    if (!ev) return std::unexpected(std::move(ev.error()));
    auto seq = c.stream_seq_rule(ev->stream_id, ev->seq);
    if (!seq) return std::nullopt;
    if (!*seq) return std::unexpected(std::move(seq->error()));
    return data_event<BrokerEvent::NetStreamData>(ev->stream_id, ev->seq, ev->data_b64);
  }

  static Decoded take(BrainClient& c, Envelope& env, std::type_identity<BrokerEvent::NetPresence>) {
    auto ev = decode_payload<NetPresenceEvent>(env);
    if (!ev) return std::unexpected(std::move(ev.error()));
    if (!c.presence_next_seq_) c.presence_next_seq_ = ev->seq;
    const Next want = *c.presence_next_seq_;
    const Verdict v = judge(*c.presence_next_seq_, ev->seq, /*gaps_allowed=*/false);
    if (v == Verdict::Drop) return std::nullopt;
    if (v == Verdict::Gap)
      return io_error(IoKind::InvalidData, fmt::format("presence gap: got seq {} want {}", ev->seq, as_u64(want)));
    return BrokerEvent{std::move(*ev)};
  }

  static Decoded take(BrainClient&, Envelope& env, std::type_identity<BrokerEvent::Error>) {
    auto r = decode_payload<ErrorEvent>(env);
    if (!r) return std::unexpected(std::move(r.error()));
    return BrokerEvent{BrokerEvent::Error{std::move(r->message)}};
  }
};

Result<BrainClient> BrainClient::connect(std::string_view name, uint64_t tag) {
  auto stream = transport::connect(name);
  if (!stream) return std::unexpected(std::move(stream.error()));
  if (auto s = transport::send_hello(*stream, Role::Brain); !s) return std::unexpected(std::move(s.error()));
  return BrainClient(std::move(*stream).split(), tag);
}

BrainClient::BrainClient(BrainClient&&) noexcept = default;

BrainClient& BrainClient::operator=(BrainClient&& o) noexcept {
  if (this != &o) {
    close();
    conn_ = std::move(o.conn_);
    tx_ = std::move(o.tx_);
    tag_ = o.tag_;
    read_timeout_ = o.read_timeout_;
    stream_next_seq_ = std::move(o.stream_next_seq_);
    session_next_seq_ = std::move(o.session_next_seq_);
    output_next_seq_ = o.output_next_seq_;
    presence_next_seq_ = o.presence_next_seq_;
  }
  return *this;
}

BrainClient::~BrainClient() { close(); }

void BrainClient::close() {
  auto* t = std::get_if<Threaded>(&conn_);
  if (!t || !t->channel) return;
  std::deque<Channel::Item> unread;  // destroyed outside the lock
  {
    MutexLock lock(t->channel->mu);
    t->channel->client_gone = true;
    unread.swap(t->channel->items);
  }
  // Wakes the reader thread out of its read; it then lets go of the receive half.
  tx_.shutdown();
  t->channel.reset();
}

Status BrainClient::start_reader_thread() {
  auto* d = std::get_if<Direct>(&conn_);
  if (!d) return {};
  auto channel = std::make_shared<Channel>();
  auto rx = std::make_shared<RecvHalf>(std::move(d->rx));
  Status started = threads::try_spawn("brain reader", [channel, rx] {
    // Forwards every read, the first failure included, then ends; stream data past the
    // bound on what waits is dropped (the client then meets the gap).
    constexpr size_t kKeptBody = size_t{1} << 20;
    std::string body;
    for (;;) {
      if (body.capacity() > kKeptBody) std::string().swap(body);
      Result<Envelope> env;
      size_t bytes = 0;
      if (auto read = codec::read_frame_body(*rx, body); !read) {
        env = std::unexpected(std::move(read.error()));
      } else {
        bytes = body.size();
        bool full = false;
        {
          MutexLock lock(channel->mu);
          full = channel->held_bytes + bytes > kReaderHeldBytes;
        }
        if (full && fastwire::peek_net_stream_data(body)) continue;
        env = codec::parse_frame(body);
      }
      const bool failed = !env.has_value();
      MutexLock lock(channel->mu);
      if (channel->client_gone) break;
      channel->items.push_back(Channel::Item{std::move(env), bytes});
      channel->held_bytes += bytes;
      channel->cv.notify_all();
      if (failed) break;
    }
    MutexLock lock(channel->mu);
    channel->reader_gone = true;
    channel->cv.notify_all();
  });
  if (!started) {
    // The thread's share of the receive half is gone with its body: the client keeps
    // reading directly, with whatever the half had buffered.
    d->rx = std::move(*rx);
    return started;
  }
  conn_ = Threaded{std::move(channel)};
  return {};
}

Status BrainClient::send(std::string_view kind, json::Value payload) {
  return codec::write_frame(tx_, Envelope(kind, std::move(payload)));
}

Result<Envelope> BrainClient::read_envelope(std::optional<Instant> deadline) {
  if (auto* d = std::get_if<Direct>(&conn_)) return codec::read_frame(d->rx);
  auto& ch = *std::get<Threaded>(conn_).channel;
  UniqueLock lock(ch.mu);
  auto ready = [&] {
    ch.mu.assert_held();  // a wait's predicate runs with the lock held
    return !ch.items.empty() || ch.reader_gone;
  };
  if (!deadline) {
    ch.cv.wait(lock, ready);
  } else if (!ch.cv.wait_until(lock, *deadline, ready)) {
    return io_error(IoKind::TimedOut, "brain IPC read deadline elapsed");
  }
  if (ch.items.empty()) return io_error(IoKind::Closed, std::string(kReaderEnded));
  auto item = std::move(ch.items.front().env);
  ch.held_bytes -= ch.items.front().bytes;
  ch.items.pop_front();
  return item;
}

std::optional<BrainClient::Instant> BrainClient::read_deadline() const {
  if (!read_timeout_) return std::nullopt;
  const auto now = Clock::now();
  // A timeout too large for the clock means no bound at all.
  if (*read_timeout_ > Instant::max() - now) return Instant::max();
  return now + *read_timeout_;
}

std::optional<std::optional<Result<BrokerEvent>>> BrainClient::take_stream_data_body(std::string_view body) {
  // Text that is not canonical base64 (an escape in the string, say) is left to the parse,
  // which then meets every rule in its order, the sequence rule before the base64 one.
  auto read = fastwire::read_net_stream_data(body);
  if (!read) return std::nullopt;
  auto seq = stream_seq_rule(read->stream_id, read->seq);
  if (!seq) return Decoded{};
  if (!*seq) return Decoded{std::unexpected(std::move(seq->error()))};
  return Decoded{BrokerEvent{BrokerEvent::NetStreamData{read->stream_id, read->seq, std::move(read->data)}}};
}

std::optional<Status> BrainClient::stream_seq_rule(uint64_t stream_id, uint64_t seq) {
  auto [it, fresh] = stream_next_seq_.try_emplace(stream_id, seq);
  const Next want = it->second;
  const Verdict v = judge(it->second, seq, /*gaps_allowed=*/false);
  if (v == Verdict::Drop) return std::nullopt;
  if (v == Verdict::Gap)
    return Status(io_error(IoKind::InvalidData, fmt::format("stream {} gap: got seq {} want {}", stream_id, seq, as_u64(want))));
  return Status{};
}

Result<BrokerEvent> BrainClient::next_event_within(std::optional<Instant> deadline) {
  // What a direct client keeps of a frame's body between reads.
  constexpr size_t kKeptBody = size_t{1} << 20;
  for (;;) {
    Result<Envelope> env;
    if (auto* d = std::get_if<Direct>(&conn_)) {
      // Stream data, the bulk of what a client may read, is taken from the frame's body
      // without building a JSON value; every other body is parsed as read_envelope would.
      if (d->body.capacity() > kKeptBody) std::string().swap(d->body);
      if (auto s = codec::read_frame_body(d->rx, d->body); !s) return std::unexpected(std::move(s.error()));
      if (auto taken = take_stream_data_body(d->body)) {
        if (!*taken) continue;
        return std::move(**taken);
      }
      env = codec::parse_frame(d->body);
    } else {
      env = read_envelope(deadline);
    }
    if (!env) return std::unexpected(std::move(env.error()));
    const auto& kinds = BrokerEvent::kinds;
    const auto known = std::find(kinds.begin(), kinds.end(), env->kind);
    if (known == kinds.end()) return BrokerEvent{BrokerEvent::Other{std::move(*env)}};
    if (auto decoded = Decoders::decode(*this, static_cast<size_t>(known - kinds.begin()), *env)) return std::move(*decoded);
  }
}

template <class Want, class Match>
Result<Want> BrainClient::await_reply(std::optional<Instant> deadline, Match match) {
  for (;;) {
    auto ev = next_event_within(deadline);
    if (!ev) return std::unexpected(std::move(ev.error()));
    if (auto* err = ev->get_if<BrokerEvent::Error>()) return io_error(IoKind::Other, std::move(err->message));
    if (auto* want = ev->get_if<Want>(); want && match(*want)) return std::move(*want);
  }
}

namespace {
constexpr auto any_reply = [](const auto&) { return true; };
}

Result<NetStatusReply> BrainClient::net_status() {
  if (auto s = send(kNetStatusKind, nullptr); !s) return std::unexpected(std::move(s.error()));
  return await_reply<NetStatusReply>(std::nullopt, any_reply);
}

Result<NetStreamsReply> BrainClient::net_streams() {
  if (auto s = send(kNetStreamsKind, nullptr); !s) return std::unexpected(std::move(s.error()));
  return await_reply<NetStreamsReply>(std::nullopt, any_reply);
}

Result<NetDialed> BrainClient::net_dial(json::Value addr, std::optional<uint64_t> op_id) {
  if (auto s = send(NetDialReq::wire_kind, json::encode(NetDialReq{std::move(addr), op_id})); !s)
    return std::unexpected(std::move(s.error()));
  return await_reply<NetDialed>(read_deadline(), any_reply);
}

Result<NetStreamOpened> BrainClient::net_stream_open(uint64_t conn_id, std::optional<uint64_t> op_id) {
  if (auto s = send(NetStreamOpenReq::wire_kind, json::encode(NetStreamOpenReq{conn_id, op_id})); !s)
    return std::unexpected(std::move(s.error()));
  return await_reply<NetStreamOpened>(read_deadline(), any_reply);
}

namespace {

// The frame codec::write_frame makes of the "net-stream-send" envelope of NetStreamSendReq
// {stream_id, base64 of data, op_id, finish}, byte for byte, built without a JSON value. It
// is assembled in one buffer per thread, reused, which a rare large frame gives back.
Status write_stream_send(BlockingWriter& w, uint64_t stream_id, std::span<const uint8_t> data,
                         std::optional<uint64_t> op_id, bool finish) {
  thread_local std::string frame;
  frame.assign(wirebytes::kFrameHeaderLen, '\0');
  fastwire::append_stream_send(frame, stream_id, data, op_id, finish);
  return codec::write_assembled(w, frame);
}

}  // namespace

Result<std::optional<NetSent>> BrainClient::net_stream_send(uint64_t stream_id, std::span<const uint8_t> data,
                                                            std::optional<uint64_t> op_id, bool finish) {
  if (auto s = write_stream_send(tx_, stream_id, data, op_id, finish); !s) return std::unexpected(std::move(s.error()));
  if (!op_id) return std::optional<NetSent>{};
  auto sent = await_reply<NetSent>(read_deadline(), [&](const NetSent& r) { return r.op_id == *op_id; });
  if (!sent) return std::unexpected(std::move(sent.error()));
  return std::optional<NetSent>(std::move(*sent));
}

Status BrainClient::net_stream_subscribe(uint64_t stream_id, uint64_t from_seq) {
  stream_next_seq_[stream_id] = from_seq;
  return send(NetStreamSubscribeReq::wire_kind, json::encode(NetStreamSubscribeReq{stream_id, from_seq}));
}

}  // namespace kov
