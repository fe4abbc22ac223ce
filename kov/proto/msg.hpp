// The records carried as envelope payloads, and the constructors of the events.
//
// One record per kind, which it names as `wire_kind` (the envelope's kind, byte for byte)
// beside its `json_name`; field names are the JSON keys. Every record is encoded and
// decoded by its field table (kov/base/json.hpp): keys in table order, also readable as
// an array of the field values, unknown keys skipped, a repeated key counting with its
// last value. Records of the session side write every key (an absent optional as null);
// the network records leave out an absent op_id, node_id_hex, class, retry_after_secs and
// responder_addr.
// Endpoint addresses are opaque JSON values here: carried unchanged both ways.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "kov/base/json.hpp"
#include "kov/proto/attach.hpp"
#include "kov/proto/frame.hpp"

namespace kov {

// ------------------------------------------------------------ failure reply ("error")

struct ErrorEvent {
  // The text is all a failure reply holds. It has no session or op id, so the record alone does
  // not tell which request failed.
  std::string message;
  friend bool operator==(const ErrorEvent&, const ErrorEvent&) = default;
  static constexpr std::string_view wire_kind = "error";
  static constexpr std::string_view json_name = "ErrorEvent";
  static constexpr auto json_fields() { return std::tuple{json::req("message", &ErrorEvent::message)}; }
};

// ------------------------------------------------------------ commands without a payload

// Sent with a JSON null payload; the broker ignores whatever payload they carry.
inline constexpr std::string_view kNetStatusKind = "net-status";
// These kinds have no record type and so no wire_kind, which means msg::envelope cannot build
// them; an Envelope is made directly from the constant and a null payload.
inline constexpr std::string_view kNetDialLoopbackKind = "net-dial-loopback";
inline constexpr std::string_view kNetStreamsKind = "net-streams";
// Differs from SessionsReply's "sessions-reply" by a suffix alone, as "net-streams" does from its
// reply, so kinds have to be compared whole and not by prefix.
inline constexpr std::string_view kSessionsKind = "sessions";
inline constexpr std::string_view kBrainRestartKind = "brain-restart";

// ------------------------------------------------------------ session commands

struct SpawnReq {
  // Required, as are rows and cols; the other keys may be left out of the object form.
  std::string program;
  std::vector<std::string> args{};
  // A decoded request had to state its size, so this 0 shows up just in a record built locally
  // without setting it.
  uint16_t rows = 0;
  uint16_t cols = 0;
  // A plain string, so an endpoint left out and an empty one are the same value. The optional cwd
  // below does keep absent apart from empty.
  std::string endpoint{};
  std::optional<std::string> cwd{};
  // Being a map, it holds each variable name once, and equal environments are written in the same
  // order.
  std::map<std::string, std::string> env{};  // ordered by name
  std::optional<std::string> translation_binary{};
  friend bool operator==(const SpawnReq&, const SpawnReq&) = default;
  static constexpr std::string_view wire_kind = "spawn";
  static constexpr std::string_view json_name = "SpawnReq";
  // Table order is also the position in the array form, so moving an entry changes what peers
  // read. There args sits at index 1, ahead of the required rows and cols, and cannot be skipped:
  // ["sh", [], 24, 80] gives 24 rows and 80 columns.
  static constexpr auto json_fields() {
    return std::tuple{json::req("program", &SpawnReq::program), json::opt("args", &SpawnReq::args),
                      json::req("rows", &SpawnReq::rows),       json::req("cols", &SpawnReq::cols),
                      json::opt("endpoint", &SpawnReq::endpoint), json::opt("cwd", &SpawnReq::cwd),
                      json::opt("env", &SpawnReq::env),
                      json::opt("translation_binary", &SpawnReq::translation_binary)};
  }
};

// Asks to follow a session's output from a sequence number on. The answer is a SubscribedReply,
// whose outcome may differ from the intent stated here.
struct SubscribeReq {
  uint64_t session_id = 0;
  uint64_t from_seq = 0;
  // A request built without an intent asks for control, not for viewing.
  AttachIntent intent = AttachIntent::Control;
  // Optional here, while BusyControlled and DisplacedEvent hold `by` as a plain string. Code that
  // passes it on has to choose a text for the absent case.
  std::optional<std::string> by{};
  friend bool operator==(const SubscribeReq&, const SubscribeReq&) = default;
  static constexpr std::string_view wire_kind = "subscribe";
  static constexpr std::string_view json_name = "SubscribeReq";
  static constexpr auto json_fields() {
    return std::tuple{json::req("session_id", &SubscribeReq::session_id),
                      json::req("from_seq", &SubscribeReq::from_seq),
                      json::opt("intent", &SubscribeReq::intent), json::opt("by", &SubscribeReq::by)};
  }
};

// Names the session but not the subscriber, so the receiver has to know that from elsewhere, such
// as the connection the frame came on.
struct UnsubscribeReq {
  uint64_t session_id = 0;
  friend bool operator==(const UnsubscribeReq&, const UnsubscribeReq&) = default;
  static constexpr std::string_view wire_kind = "unsubscribe";
  static constexpr std::string_view json_name = "UnsubscribeReq";
  static constexpr auto json_fields() { return std::tuple{json::req("session_id", &UnsubscribeReq::session_id)}; }
};

// "input": with an op_id it is applied at most once and, when ack (the default), answered
// with "applied".
struct InputReq {
  uint64_t session_id = 0;
  // Base64 because JSON strings hold Unicode text and input bytes need not be valid UTF-8. The
  // record keeps the encoded text, so reading the record does not yet produce the bytes.
  std::string data_b64{};
  std::optional<uint64_t> op_id{};
  bool ack = true;
  friend bool operator==(const InputReq&, const InputReq&) = default;
  static constexpr std::string_view wire_kind = "input";
  static constexpr std::string_view json_name = "InputReq";
  // {"session_id":7,"data_b64":"bHM="} reads as the two bytes "ls" for session 7, with no op_id
  // and with ack left at true.
  static constexpr auto json_fields() {
    return std::tuple{json::req("session_id", &InputReq::session_id), json::req("data_b64", &InputReq::data_b64),
                      json::opt("op_id", &InputReq::op_id), json::opt("ack", &InputReq::ack)};
  }
};

// rows comes before cols, as in SpawnReq and SizeEvent. Both are uint16_t, so a swap in a
// positional initializer compiles without complaint.
struct ResizeReq {
  uint64_t session_id = 0;
  uint16_t rows = 0;
  uint16_t cols = 0;
  friend bool operator==(const ResizeReq&, const ResizeReq&) = default;
  static constexpr std::string_view wire_kind = "resize";
  static constexpr std::string_view json_name = "ResizeReq";
  static constexpr auto json_fields() {
    return std::tuple{json::req("session_id", &ResizeReq::session_id), json::req("rows", &ResizeReq::rows),
                      json::req("cols", &ResizeReq::cols)};
  }
};

// Has the same single key as UnsubscribeReq and ViewerEvictedEvent. The payload cannot tell them
// apart, so the envelope's kind must be checked before decoding.
struct KillReq {
  uint64_t session_id = 0;
  friend bool operator==(const KillReq&, const KillReq&) = default;
  static constexpr std::string_view wire_kind = "kill";
  static constexpr std::string_view json_name = "KillReq";
  static constexpr auto json_fields() { return std::tuple{json::req("session_id", &KillReq::session_id)}; }
};

// Addresses its target by endpoint text instead of session_id. Unlike InputReq it has no op_id, so
// a repeated request cannot be recognised from the record.
struct EndpointInputReq {
  std::string endpoint;
  std::string data_b64;
  friend bool operator==(const EndpointInputReq&, const EndpointInputReq&) = default;
  static constexpr std::string_view wire_kind = "endpoint-input";
  static constexpr std::string_view json_name = "EndpointInputReq";
  static constexpr auto json_fields() {
    return std::tuple{json::req("endpoint", &EndpointInputReq::endpoint),
                      json::req("data_b64", &EndpointInputReq::data_b64)};
  }
};

// ------------------------------------------------------------ session replies

struct Spawned {
  uint64_t session_id = 0;
  // An unknown pid is written as null, which keeps it distinct from a pid of 0.
  std::optional<uint32_t> pid;
  friend bool operator==(const Spawned&, const Spawned&) = default;
  static constexpr std::string_view wire_kind = "spawned";
  static constexpr std::string_view json_name = "Spawned";
  static constexpr auto json_fields() {
    return std::tuple{json::req("session_id", &Spawned::session_id), json::opt("pid", &Spawned::pid)};
  }
};

// The outcome of a "subscribe", written inside "subscribed" as `role` (and `by`).
struct SubscribeOutcome {
  // The alternatives without members are pure tags: which type the variant holds is the whole
  // information.
  struct Controller {
    friend bool operator==(const Controller&, const Controller&) = default;
  };
  struct Viewer {
    friend bool operator==(const Viewer&, const Viewer&) = default;
  };
  // Another controller holds the session (`by` its name), or "viewer cap reached".
  struct BusyControlled {
    // One string serves both cases, so a reader must not assume that it names a controller.
    std::string by;
    friend bool operator==(const BusyControlled&, const BusyControlled&) = default;
  };
  struct TookControl {
    friend bool operator==(const TookControl&, const TookControl&) = default;
  };
  // The order is part of the wire format, because a peer may send the index in place of the name:
  // 2 means BusyControlled. A new alternative belongs at the end, together with a new entry in
  // kRoles, a case in outcome_at and a wider range in the decoder's error text.
  std::variant<Controller, Viewer, BusyControlled, TookControl> value;

  // The constructors are not explicit, so an alternative converts by itself; outcome_at and the
  // initializer in SubscribedReply depend on that.
  SubscribeOutcome(Controller v) : value(v) {}
  SubscribeOutcome(Viewer v) : value(v) {}
  SubscribeOutcome(BusyControlled v) : value(std::move(v)) {}
  SubscribeOutcome(TookControl v) : value(v) {}
  friend bool operator==(const SubscribeOutcome&, const SubscribeOutcome&) = default;

  // T must be one of the four alternatives; std::holds_alternative does not compile for another
  // type.
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  // "controller", "viewer", "busy_controlled" or "took_control"
  std::string_view role() const;
};

// "subscribed": {session_id, role(, by)} in one object; no array form. `role` is read as
// a variant name or index 0..3; `by` is required with busy_controlled only.
struct SubscribedReply {
  // This record has no field table, since the presence of `by` depends on the outcome. It supplies
  // its own encode and decode functions instead.
  uint64_t session_id = 0;
  // SubscribeOutcome has no default constructor, so this initializer is what lets a
  // SubscribedReply be default-constructed.
  SubscribeOutcome outcome = SubscribeOutcome::Controller{};
  friend bool operator==(const SubscribedReply&, const SubscribedReply&) = default;
  static constexpr std::string_view wire_kind = "subscribed";
  // Goes into the error for a payload that is not an object.
  static constexpr std::string_view json_expected = "struct SubscribedReply";
  // Session 7 held by "desk" becomes {"session_id":7,"role":"busy_controlled","by":"desk"}; the
  // other three outcomes leave `by` out.
  static json::Value json_encode(const SubscribedReply& r);
  // Reports the first problem found: a malformed session_id, then a missing session_id, a missing
  // role, a bad role, and last a missing or malformed `by`.
  static json::Decoded<SubscribedReply> json_decode(const json::Value& v);
};

// Answers an InputReq. op_id is required here though optional there, since it is what matches the
// answer to its request; an input sent without one has nothing to echo.
struct AppliedEvent {
  uint64_t session_id = 0;
  uint64_t op_id = 0;
  // An optional key with false as its default, so a true value has to be stated by the sender.
  bool applied_now = false;
  friend bool operator==(const AppliedEvent&, const AppliedEvent&) = default;
  static constexpr std::string_view wire_kind = "applied";
  static constexpr std::string_view json_name = "AppliedEvent";
  static constexpr auto json_fields() {
    return std::tuple{json::req("session_id", &AppliedEvent::session_id), json::req("op_id", &AppliedEvent::op_id),
                      json::opt("applied_now", &AppliedEvent::applied_now)};
  }
};

// One session of "sessions-reply".
struct SessionInfo {
  // Has no wire_kind because it travels just as an element of SessionsReply; passing it to
  // msg::envelope would not compile.
  uint64_t session_id = 0;
  std::string endpoint{};
  uint64_t resume_seq = 0;
  // Written as null when absent, so the key is there for a session without a controller name too.
  std::optional<std::string> controller_by{};
  friend bool operator==(const SessionInfo&, const SessionInfo&) = default;
  static constexpr std::string_view json_name = "SessionInfo";
  static constexpr auto json_fields() {
    return std::tuple{json::req("session_id", &SessionInfo::session_id), json::opt("endpoint", &SessionInfo::endpoint),
                      json::opt("resume_seq", &SessionInfo::resume_seq),
                      json::opt("controller_by", &SessionInfo::controller_by)};
  }
};

// The list sits under a key and is not the payload itself. That key is optional, so an object
// without it reads as no sessions.
struct SessionsReply {
  std::vector<SessionInfo> sessions;
  friend bool operator==(const SessionsReply&, const SessionsReply&) = default;
  static constexpr std::string_view wire_kind = "sessions-reply";
  static constexpr std::string_view json_name = "SessionsReply";
  static constexpr auto json_fields() { return std::tuple{json::opt("sessions", &SessionsReply::sessions)}; }
};

// Repeats the endpoint so that the answer can be matched to an EndpointInputReq, which has no id
// of its own. Here `delivered` is required: a reply without it fails to decode and does not pass
// for false.
struct EndpointInjected {
  std::string endpoint;
  bool delivered = false;
  friend bool operator==(const EndpointInjected&, const EndpointInjected&) = default;
  static constexpr std::string_view wire_kind = "endpoint-injected";
  static constexpr std::string_view json_name = "EndpointInjected";
  static constexpr auto json_fields() {
    return std::tuple{json::req("endpoint", &EndpointInjected::endpoint),
                      json::req("delivered", &EndpointInjected::delivered)};
  }
};

// ------------------------------------------------------------ network commands

// "net-dial": `addr` is required, null included.
struct NetDialReq {
  // A default-built request still encodes, because a default json::Value is null and null counts
  // as an address given.
  json::Value addr;
  std::optional<uint64_t> op_id;
  friend bool operator==(const NetDialReq&, const NetDialReq&) = default;
  static constexpr std::string_view wire_kind = "net-dial";
  static constexpr std::string_view json_name = "NetDialReq";
  static constexpr auto json_fields() {
    return std::tuple{json::req("addr", &NetDialReq::addr), json::opt_omit("op_id", &NetDialReq::op_id)};
  }
};

// Holds the subnet and code as plain text; the record sets no format or length for either, so such
// checks belong to the code that uses them.
struct PairJoinReq {
  std::string subnet;
  std::string code;
  // Has two kinds of nothing, an empty optional and an optional holding JSON null, and operator==
  // tells them apart. The empty one is left out when written.
  std::optional<json::Value> responder_addr;
  friend bool operator==(const PairJoinReq&, const PairJoinReq&) = default;
  static constexpr std::string_view wire_kind = "pair-join";
  static constexpr std::string_view json_name = "PairJoinReq";
  static constexpr auto json_fields() {
    return std::tuple{json::req("subnet", &PairJoinReq::subnet), json::req("code", &PairJoinReq::code),
                      json::opt_omit("responder_addr", &PairJoinReq::responder_addr)};
  }
};

// Opens a stream on an existing connection, named by the same kind of id that NetDialed reports.
// NetStreamOpened repeats conn_id and op_id beside the new stream_id.
struct NetStreamOpenReq {
  uint64_t conn_id = 0;
  std::optional<uint64_t> op_id;
  friend bool operator==(const NetStreamOpenReq&, const NetStreamOpenReq&) = default;
  static constexpr std::string_view wire_kind = "net-stream-open";
  static constexpr std::string_view json_name = "NetStreamOpenReq";
  static constexpr auto json_fields() {
    return std::tuple{json::req("conn_id", &NetStreamOpenReq::conn_id),
                      json::opt_omit("op_id", &NetStreamOpenReq::op_id)};
  }
};

// Carries bytes for a stream and, through finish, can end it in the same request. data_b64 is
// required even then, so ending a stream without more bytes takes an empty string.
struct NetStreamSendReq {
  uint64_t stream_id = 0;
  std::string data_b64;
  // NetSent requires an op_id, so a request without one gives the answering side no id to repeat.
  std::optional<uint64_t> op_id;
  bool finish = false;
  friend bool operator==(const NetStreamSendReq&, const NetStreamSendReq&) = default;
  static constexpr std::string_view wire_kind = "net-stream-send";
  static constexpr std::string_view json_name = "NetStreamSendReq";
  static constexpr auto json_fields() {
    return std::tuple{json::req("stream_id", &NetStreamSendReq::stream_id),
                      json::req("data_b64", &NetStreamSendReq::data_b64),
                      json::opt_omit("op_id", &NetStreamSendReq::op_id), json::opt("finish", &NetStreamSendReq::finish)};
  }
};

// Both keys are required, so a subscriber has to say where it starts. Chunks count from 0, so
// from_seq 0 covers the stream from its beginning.
struct NetStreamSubscribeReq {
  uint64_t stream_id = 0;
  uint64_t from_seq = 0;
  friend bool operator==(const NetStreamSubscribeReq&, const NetStreamSubscribeReq&) = default;
  static constexpr std::string_view wire_kind = "net-stream-subscribe";
  static constexpr std::string_view json_name = "NetStreamSubscribeReq";
  static constexpr auto json_fields() {
    return std::tuple{json::req("stream_id", &NetStreamSubscribeReq::stream_id),
                      json::req("from_seq", &NetStreamSubscribeReq::from_seq)};
  }
};

// Names no connection, so from_seq refers to the numbering of presence events as a whole and not
// to that of one connection.
struct NetPresenceSubscribeReq {
  uint64_t from_seq = 0;
  friend bool operator==(const NetPresenceSubscribeReq&, const NetPresenceSubscribeReq&) = default;
  static constexpr std::string_view wire_kind = "net-presence-subscribe";
  static constexpr std::string_view json_name = "NetPresenceSubscribeReq";
  static constexpr auto json_fields() {
    return std::tuple{json::req("from_seq", &NetPresenceSubscribeReq::from_seq)};
  }
};

// ------------------------------------------------------------ network replies

struct NetStatusReply {
  // The one required key. A default-built reply is written as
  // {"enabled":false,"addr":null,"conn_count":0}: the absent node id is dropped, while the null
  // address stays.
  bool enabled = false;
  std::optional<std::string> node_id_hex;
  json::Value addr;  // null when disabled
  uint64_t conn_count = 0;
  friend bool operator==(const NetStatusReply&, const NetStatusReply&) = default;
  static constexpr std::string_view wire_kind = "net-status-reply";
  static constexpr std::string_view json_name = "NetStatusReply";
  static constexpr auto json_fields() {
    return std::tuple{json::req("enabled", &NetStatusReply::enabled),
                      json::opt_omit("node_id_hex", &NetStatusReply::node_id_hex),
                      json::opt("addr", &NetStatusReply::addr), json::opt("conn_count", &NetStatusReply::conn_count)};
  }
};

// Answers a NetDialReq. net_dialed_event fills it by position, so the member order here and the
// argument order there have to change together.
struct NetDialed {
  uint64_t conn_id = 0;
  std::string remote_id_hex;
  // Echoes the request's id and is left out when the request had none.
  std::optional<uint64_t> op_id{};
  bool applied_now = false;
  json::Value remote_addr{};  // null when the host has none
  friend bool operator==(const NetDialed&, const NetDialed&) = default;
  static constexpr std::string_view wire_kind = "net-dialed";
  static constexpr std::string_view json_name = "NetDialed";
  static constexpr auto json_fields() {
    return std::tuple{json::req("conn_id", &NetDialed::conn_id), json::req("remote_id_hex", &NetDialed::remote_id_hex),
                      json::opt_omit("op_id", &NetDialed::op_id), json::opt("applied_now", &NetDialed::applied_now),
                      json::opt("remote_addr", &NetDialed::remote_addr)};
  }
};

// "pair-joined": `class` is a C++ keyword, hence `class_`.
struct PairJoinReply {
  // Tells success from failure by itself; class, retry_after_secs and detail add to it and may be
  // missing. A plain success is written as {"ok":true,"detail":""}.
  bool ok = false;
  // The JSON key comes from the string in the table, not from the member, so the trailing
  // underscore never reaches the wire.
  std::optional<std::string> class_{};
  // Absent means that no delay was given, which differs from a stated delay of 0 seconds.
  std::optional<uint64_t> retry_after_secs{};
  std::string detail{};
  friend bool operator==(const PairJoinReply&, const PairJoinReply&) = default;
  static constexpr std::string_view wire_kind = "pair-joined";
  static constexpr std::string_view json_name = "PairJoinReply";
  static constexpr auto json_fields() {
    return std::tuple{json::req("ok", &PairJoinReply::ok), json::opt_omit("class", &PairJoinReply::class_),
                      json::opt_omit("retry_after_secs", &PairJoinReply::retry_after_secs),
                      json::opt("detail", &PairJoinReply::detail)};
  }
};

// Puts stream_id ahead of conn_id. Both are uint64_t, so a positional initializer in the opposite
// order compiles and mixes up the two ids.
struct NetStreamOpened {
  uint64_t stream_id = 0;
  uint64_t conn_id = 0;
  std::optional<uint64_t> op_id{};
  bool applied_now = false;
  friend bool operator==(const NetStreamOpened&, const NetStreamOpened&) = default;
  static constexpr std::string_view wire_kind = "net-stream-opened";
  static constexpr std::string_view json_name = "NetStreamOpened";
  static constexpr auto json_fields() {
    return std::tuple{json::req("stream_id", &NetStreamOpened::stream_id),
                      json::req("conn_id", &NetStreamOpened::conn_id),
                      json::opt_omit("op_id", &NetStreamOpened::op_id),
                      json::opt("applied_now", &NetStreamOpened::applied_now)};
  }
};

// "net-sent": op_id is required here.
struct NetSent {
  // Names the stream that was sent to and the operation, but not how many bytes were taken.
  uint64_t stream_id = 0;
  uint64_t op_id = 0;
  bool applied_now = false;
  friend bool operator==(const NetSent&, const NetSent&) = default;
  static constexpr std::string_view wire_kind = "net-sent";
  static constexpr std::string_view json_name = "NetSent";
  static constexpr auto json_fields() {
    return std::tuple{json::req("stream_id", &NetSent::stream_id), json::req("op_id", &NetSent::op_id),
                      json::opt("applied_now", &NetSent::applied_now)};
  }
};

// One stream of "net-streams-reply".
struct NetStreamInfo {
  // Like SessionInfo it has no wire_kind and travels just inside its list reply.
  uint64_t stream_id = 0;
  uint64_t conn_id = 0;
  std::string remote_id_hex;
  uint64_t next_seq = 0;
  // This flag and the next are optional keys that default to false; the ids and next_seq must be
  // present or decoding fails.
  bool finished = false;
  bool initiated_locally = false;
  friend bool operator==(const NetStreamInfo&, const NetStreamInfo&) = default;
  static constexpr std::string_view json_name = "NetStreamInfo";
  static constexpr auto json_fields() {
    return std::tuple{json::req("stream_id", &NetStreamInfo::stream_id), json::req("conn_id", &NetStreamInfo::conn_id),
                      json::req("remote_id_hex", &NetStreamInfo::remote_id_hex),
                      json::req("next_seq", &NetStreamInfo::next_seq), json::opt("finished", &NetStreamInfo::finished),
                      json::opt("initiated_locally", &NetStreamInfo::initiated_locally)};
  }
};

// An object without `streams` reads as an empty list, the same as one with [].
struct NetStreamsReply {
  std::vector<NetStreamInfo> streams;
  friend bool operator==(const NetStreamsReply&, const NetStreamsReply&) = default;
  static constexpr std::string_view wire_kind = "net-streams-reply";
  static constexpr std::string_view json_name = "NetStreamsReply";
  static constexpr auto json_fields() { return std::tuple{json::opt("streams", &NetStreamsReply::streams)}; }
};

// ------------------------------------------------------------ events

// "output": chunk `seq` of a session's output (0 first), bytes in standard base64.
struct OutputEvent {
  uint64_t session_id = 0;
  // Counts chunks, not bytes: a chunk of 100 bytes with seq 0 is followed by seq 1, not 100.
  uint64_t seq = 0;
  // The two bytes "hi" are written as "aGk=".
  std::string data_b64;
  friend bool operator==(const OutputEvent&, const OutputEvent&) = default;
  static constexpr std::string_view wire_kind = "output";
  static constexpr std::string_view json_name = "OutputEvent";
  static constexpr auto json_fields() {
    return std::tuple{json::req("session_id", &OutputEvent::session_id), json::req("seq", &OutputEvent::seq),
                      json::req("data_b64", &OutputEvent::data_b64)};
  }
};

// Has no named constructor among the functions below; its envelope comes from
// msg::envelope(ExitEvent{...}).
struct ExitEvent {
  uint64_t session_id = 0;
  // Signed and optional, so an end without an exit code is written as null and is not mistaken for
  // the code 0.
  std::optional<int32_t> code;
  friend bool operator==(const ExitEvent&, const ExitEvent&) = default;
  static constexpr std::string_view wire_kind = "exit";
  static constexpr std::string_view json_name = "ExitEvent";
  static constexpr auto json_fields() {
    return std::tuple{json::req("session_id", &ExitEvent::session_id), json::opt("code", &ExitEvent::code)};
  }
};

// The same fields in the same order as ResizeReq, but as a report and not a request; the
// envelope's kind is what separates them.
struct SizeEvent {
  uint64_t session_id = 0;
  uint16_t rows = 0;
  uint16_t cols = 0;
  friend bool operator==(const SizeEvent&, const SizeEvent&) = default;
  static constexpr std::string_view wire_kind = "size";
  static constexpr std::string_view json_name = "SizeEvent";
  static constexpr auto json_fields() {
    return std::tuple{json::req("session_id", &SizeEvent::session_id), json::req("rows", &SizeEvent::rows),
                      json::req("cols", &SizeEvent::cols)};
  }
};

// `by` is required and cannot be null, so a sender without a name has to supply some text, if just
// an empty one.
struct DisplacedEvent {
  uint64_t session_id = 0;
  std::string by;
  friend bool operator==(const DisplacedEvent&, const DisplacedEvent&) = default;
  static constexpr std::string_view wire_kind = "displaced";
  static constexpr std::string_view json_name = "DisplacedEvent";
  static constexpr auto json_fields() {
    return std::tuple{json::req("session_id", &DisplacedEvent::session_id), json::req("by", &DisplacedEvent::by)};
  }
};

struct ViewerEvictedEvent {
  uint64_t session_id = 0;
  friend bool operator==(const ViewerEvictedEvent&, const ViewerEvictedEvent&) = default;
  // Spelled with an underscore, unlike the hyphens of the other kinds here. Peers compare the
  // exact bytes, so making it uniform would break them.
  static constexpr std::string_view wire_kind = "viewer_evicted";
  static constexpr std::string_view json_name = "ViewerEvictedEvent";
  static constexpr auto json_fields() {
    return std::tuple{json::req("session_id", &ViewerEvictedEvent::session_id)};
  }
};

// "net-stream-data": chunk `seq` received on a stream (0 first), bytes in base64.
struct NetStreamData {
  // Has the layout of OutputEvent, but with a stream id in first place, so the two number their
  // chunks independently.
  uint64_t stream_id = 0;
  uint64_t seq = 0;
  std::string data_b64;
  friend bool operator==(const NetStreamData&, const NetStreamData&) = default;
  static constexpr std::string_view wire_kind = "net-stream-data";
  static constexpr std::string_view json_name = "NetStreamData";
  static constexpr auto json_fields() {
    return std::tuple{json::req("stream_id", &NetStreamData::stream_id), json::req("seq", &NetStreamData::seq),
                      json::req("data_b64", &NetStreamData::data_b64)};
  }
};

// "net-stream-eof": the stream's incoming side ended; next_seq is one past the last chunk.
struct NetStreamEof {
  uint64_t stream_id = 0;
  // After chunks 0, 1 and 2 it is 3, and for a stream that ended without data it is 0. A receiver
  // can compare it with its own count to notice chunks it has not seen.
  uint64_t next_seq = 0;
  friend bool operator==(const NetStreamEof&, const NetStreamEof&) = default;
  static constexpr std::string_view wire_kind = "net-stream-eof";
  static constexpr std::string_view json_name = "NetStreamEof";
  static constexpr auto json_fields() {
    return std::tuple{json::req("stream_id", &NetStreamEof::stream_id), json::req("next_seq", &NetStreamEof::next_seq)};
  }
};

// "net-presence-event": kind is "connected" or "disconnected" (any text is read).
struct NetPresenceEvent {
  // Numbers the presence events themselves, across connections, and is what from_seq in
  // NetPresenceSubscribeReq refers to.
  uint64_t seq = 0;
  // Not the envelope's kind, which is "net-presence-event" for both values; this one sits inside
  // the payload.
  std::string kind;
  uint64_t conn_id = 0;
  std::string remote_id_hex;
  friend bool operator==(const NetPresenceEvent&, const NetPresenceEvent&) = default;
  static constexpr std::string_view wire_kind = "net-presence-event";
  static constexpr std::string_view json_name = "NetPresenceEvent";
  static constexpr auto json_fields() {
    return std::tuple{json::req("seq", &NetPresenceEvent::seq), json::req("kind", &NetPresenceEvent::kind),
                      json::req("conn_id", &NetPresenceEvent::conn_id),
                      json::req("remote_id_hex", &NetPresenceEvent::remote_id_hex)};
  }
};

}  // namespace kov

// ------------------------------------------------------------ envelope constructors

// Each builds the record, encodes it with every key in table order and wraps it with
// Envelope::new under its kind. Bytes become standard padded base64 ("" when empty).
namespace kov::msg {

// The envelope of `record` under its record's kind.
template <class T>
Envelope envelope(const T& record) {
  // Works for a record that has a wire_kind and that json::encode accepts, be it through a field
  // table or, as with SubscribedReply, through its own json_encode. The result owns its kind and
  // payload and keeps no reference to the record.
  return Envelope(T::wire_kind, json::encode(record));
}

// The bytes are encoded before the call returns, so the caller may reuse its buffer afterwards.
Envelope output_event(uint64_t session_id, uint64_t seq, std::span<const uint8_t> data);
Envelope size_event(uint64_t session_id, uint16_t rows, uint16_t cols);
// The name is copied into the record, so the view has to stay valid just for the call.
Envelope displaced_event(uint64_t session_id, std::string_view by);
Envelope viewer_evicted_event(uint64_t session_id);
Envelope net_stream_data_event(uint64_t stream_id, uint64_t seq, std::span<const uint8_t> data);
Envelope net_stream_eof_event(uint64_t stream_id, uint64_t next_seq);
// Takes the finished record, so its two strings cannot be swapped by position as loose arguments
// could.
Envelope net_presence_event(const NetPresenceEvent& ev);
Envelope applied_event(uint64_t session_id, uint64_t op_id, bool applied_now);
// Since the alternatives convert implicitly, a caller can pass SubscribeOutcome::Viewer{}
// directly.
Envelope subscribed_reply(uint64_t session_id, SubscribeOutcome outcome);
Envelope endpoint_injected_event(std::string_view endpoint, bool delivered);
// The id string and the address are taken by value and moved on, so a caller that no longer needs
// them can move them in. A null remote_addr is still written, while an empty op_id is left out.
Envelope net_dialed_event(uint64_t conn_id, std::string remote_id_hex, std::optional<uint64_t> op_id,
                          bool applied_now, json::Value remote_addr);

}  // namespace kov::msg
