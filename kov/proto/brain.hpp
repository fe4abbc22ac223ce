// The client end of one broker connection in the brain role.
//
// BrainClient connects to a broker's local socket, sends the hello, sends commands and
// hands back the broker's replies and events one at a time as BrokerEvent values, in the
// order they arrive. Three families of sequence numbers are checked on the way:
//   "output"             against one counter for all sessions, or, once a session has
//                        been tracked with track_session, per session (never a gap there)
//   "net-stream-data"    per stream, set by net_stream_subscribe or by a stream's first
//                        event
//   "net-presence-event" one counter, set by the first event
// A number below the expected one is a repeat and dropped silently; one above it is an
// error of kind invalid data ("... gap: got seq {} want {}") that leaves the expectation
// where it was. Expectations are never removed, and every error leaves the client usable.
//
// Reads are direct by default: the calling thread reads the socket and deadlines have no
// effect. start_reader_thread switches to a reader thread and a channel, where deadlines
// bound each wait. A client is used by one thread at a time.
//
// The kinds decoded are those of BrokerEvent's alternatives, each its record's
// `wire_kind`, compared in the variant's order.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kov/base/json.hpp"
#include "kov/base/result.hpp"
#include "kov/proto/frame.hpp"
#include "kov/proto/msg.hpp"
#include "kov/proto/transport.hpp"

namespace kov {

// One decoded reply or event. Byte data is already decoded from base64.
struct BrokerEvent {
  struct Output {
    static constexpr std::string_view wire_kind = OutputEvent::wire_kind;
    uint64_t session_id = 0;
    uint64_t seq = 0;
    std::vector<uint8_t> data;
    friend bool operator==(const Output&, const Output&) = default;
  };
  struct NetStreamData {
    static constexpr std::string_view wire_kind = kov::NetStreamData::wire_kind;
    uint64_t stream_id = 0;
    uint64_t seq = 0;
    std::vector<uint8_t> data;
    friend bool operator==(const NetStreamData&, const NetStreamData&) = default;
  };
  // An "error" reply: the broker refused a command.
  struct Error {
    static constexpr std::string_view wire_kind = ErrorEvent::wire_kind;
    std::string message;
    friend bool operator==(const Error&, const Error&) = default;
  };
  // Any other kind ("endpoint-injected", "brain-restarted", ...), exactly as received.
  struct Other {
    Envelope envelope;
    friend bool operator==(const Other&, const Other&) = default;
  };
  using Spawned = kov::Spawned;
  using Exit = ExitEvent;
  using Subscribed = SubscribedReply;
  using Size = SizeEvent;
  using Displaced = DisplacedEvent;
  using ViewerEvicted = ViewerEvictedEvent;
  using Applied = AppliedEvent;
  using NetStatus = NetStatusReply;
  using NetDialed = kov::NetDialed;
  using NetStreamOpened = kov::NetStreamOpened;
  using NetSent = kov::NetSent;
  using NetStreams = NetStreamsReply;
  using Sessions = SessionsReply;
  using PairJoined = PairJoinReply;
  using NetStreamEof = kov::NetStreamEof;
  using NetPresence = NetPresenceEvent;

  using Variant = std::variant<Output, Spawned, Exit, Subscribed, Size, Displaced, ViewerEvicted, Applied, NetStatus,
                               NetDialed, NetStreamOpened, NetSent, NetStreams, Sessions, PairJoined, NetStreamData,
                               NetStreamEof, NetPresence, Error, Other>;
  Variant value;

  // The kind of every alternative but Other, the last, in the variant's order.
  static_assert(std::is_same_v<std::variant_alternative_t<std::variant_size_v<Variant> - 1, Variant>, Other>);
  static constexpr auto kinds = []<size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, sizeof...(I)>{std::variant_alternative_t<I, Variant>::wire_kind...};
  }(std::make_index_sequence<std::variant_size_v<Variant> - 1>());

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&value);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  friend bool operator==(const BrokerEvent&, const BrokerEvent&) = default;
};

class BrainClient {
 public:
  using Clock = std::chrono::steady_clock;
  using Instant = Clock::time_point;

  // Connects to the socket called `name` (one attempt) and sends the brain hello; reads
  // nothing, since the broker never answers a hello. `tag` is kept with the client and
  // read by nothing here (callers pass 1).
  static Result<BrainClient> connect(std::string_view name, uint64_t tag);

  BrainClient(BrainClient&&) noexcept;
  BrainClient& operator=(BrainClient&&) noexcept;
  // Closes the connection (and, with a reader thread, the channel's receiving end).
  ~BrainClient();

  // Writes one command frame; the write's error comes back unchanged. Reads nothing.
  Status send(std::string_view kind, json::Value payload);

  // One envelope. Direct: one frame read, the deadline ignored. Reader thread: the next
  // channel item, waiting at most until the deadline (an item already there is returned
  // even when it has passed): timed out "brain IPC read deadline elapsed", or end of
  // stream "brain IPC reader thread ended (conn closed)" once the thread has gone.
  Result<Envelope> read_envelope(std::optional<Instant> deadline);

  // The next event that passes the sequence checks. A payload that does not decode, or a
  // data_b64 that is not canonical base64, is an invalid-data error (the sequence check
  // has already advanced for a bad data_b64).
  Result<BrokerEvent> next_event_within(std::optional<Instant> deadline);
  Result<BrokerEvent> next_event() { return next_event_within(std::nullopt); }

  // Now plus the read timeout, or nothing when no timeout is set.
  std::optional<Instant> read_deadline() const;

  // Request methods: send one command, then read events until the awaited reply,
  // discarding others (after their sequence checks). An "error" event ends the wait with
  // an error of kind other carrying its message. net_status and net_streams wait without
  // bound; the others wait until the read deadline taken once, right after the send.
  Result<NetStatusReply> net_status();
  Result<NetStreamsReply> net_streams();
  Result<NetDialed> net_dial(json::Value addr, std::optional<uint64_t> op_id);
  Result<NetStreamOpened> net_stream_open(uint64_t conn_id, std::optional<uint64_t> op_id);
  // Without op_id: returns right after the send, with no reply. With one: waits for the
  // "net-sent" carrying that op_id.
  Result<std::optional<NetSent>> net_stream_send(uint64_t stream_id, std::span<const uint8_t> data,
                                                 std::optional<uint64_t> op_id, bool finish);
  // Sets the stream's expectation to from_seq (kept even when the send fails), then sends
  // "net-stream-subscribe". Waits for nothing.
  Status net_stream_subscribe(uint64_t stream_id, uint64_t from_seq);

  // Optional modes; a client made by connect has none of them.
  // From now on a reader thread (threads::try_spawn, "brain reader") reads the connection
  // into a channel. Idempotent. A thread that cannot start is this call's error, and the
  // client goes on reading directly. The reader never waits for the client, so that the
  // broker's writes never wait for it either; what waits in the channel is bounded
  // instead: a "net-stream-data" frame that would take it past kReaderHeldBytes is
  // dropped, and the client then reads that stream's gap as an error.
  Status start_reader_thread();
  static constexpr size_t kReaderHeldBytes = size_t{16} << 20;
  // The bound that read_deadline turns into a deadline.
  void set_read_timeout(std::optional<Clock::duration> timeout) { read_timeout_ = timeout; }
  // Checks this session's output on its own from next_seq on; once any session is tracked,
  // output of untracked sessions starts its own expectation at its first event.
  void track_session(uint64_t session_id, uint64_t next_seq) { session_next_seq_[session_id] = next_seq; }

 private:
  struct Channel;
  // The decoding of each kind BrokerEvent lists (brain.cpp).
  struct Decoders;
  struct Direct {
    RecvHalf rx;
    std::string body;  // the last frame's body read by next_event_within, its memory reused
  };
  struct Threaded {
    std::shared_ptr<Channel> channel;
  };
  // An expectation one past the largest u64 is representable: after an event numbered
  // 2^64-1 every later number of that family counts as a repeat.
  using Next = unsigned __int128;

  BrainClient(std::pair<RecvHalf, SendHalf> halves, uint64_t tag)
      : conn_(Direct{std::move(halves.first), {}}), tx_(std::move(halves.second)), tag_(tag) {}
  void close();
  template <class Want, class Match>
  Result<Want> await_reply(std::optional<Instant> deadline, Match match);
  // A "net-stream-data" frame body in the form the broker writes, taken without parsing:
  // the event, an error, or nothing when the next frame is to be read (a repeat). Not
  // applicable (the body is to be parsed): nullopt in the outer optional.
  std::optional<std::optional<Result<BrokerEvent>>> take_stream_data_body(std::string_view body);
  // The "net-stream-data" sequence rule for one event: nothing when it is a repeat (dropped),
  // else success (the expectation advanced) or the gap error.
  std::optional<Status> stream_seq_rule(uint64_t stream_id, uint64_t seq);

  std::variant<Direct, Threaded> conn_;
  SendHalf tx_;  // the one writer of the connection, in either mode
  uint64_t tag_ = 0;
  std::optional<Clock::duration> read_timeout_;
  std::map<uint64_t, Next> stream_next_seq_;
  std::map<uint64_t, Next> session_next_seq_;
  Next output_next_seq_ = 0;
  std::optional<Next> presence_next_seq_;
};

}  // namespace kov
