/*
 * Runs a BrainClient against a scripted broker inside one process and checks what each side sees.
 * The fixture opens a listener, connects the client and accepts the connection; a case then writes
 * frames as the broker, reads events or makes requests as the client, and reads back the commands
 * that were sent. Sequence expectations live in the client and carry on through a case, so the
 * order of frames within a case is part of what it checks. In direct mode frames can be scripted
 * before the request they answer, because the client reads nothing until asked. Cases with a
 * reader thread cover deadlines, the bound on held data, closing and a failed start.
 */
#include "kov/proto/brain.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kov/base/base64.hpp"
#include "kov/base/env.hpp"
#include "kov/base/tempdir.hpp"
#include "kov/base/threads.hpp"
#include "kov/proto/testing/scripted.hpp"

namespace kov {
namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The one-letter default payload serves cases that look only at sequence numbers.
Envelope output(uint64_t session, uint64_t seq, std::string_view data = "x") {
  return msg::output_event(session, seq, bytes(data));
}
Envelope stream_data(uint64_t stream, uint64_t seq, std::string_view data = "x") {
  return msg::net_stream_data_event(stream, seq, bytes(data));
}
// The fields other than seq are fixed, so a case can compare the whole record.
Envelope presence(uint64_t seq) { return msg::net_presence_event(NetPresenceEvent{seq, "connected", 1, "ab"}); }
// Takes the payload as JSON text, so a case can send what a record would not encode: missing
// fields, numbers out of range, or an array in place of an object.
Envelope raw(std::string kind, std::string_view payload) { return Envelope(kind, json::Value::parse(payload)); }

// The members depend on their declaration order, which is also the order of construction: the
// runtime directory is set before the listener opens its socket, the listener exists before the
// client connects, and the accept comes last. Destruction runs the other way, so the directory
// outlives both ends of the connection and the watchdog covers all of it.
class Brain : public ::testing::Test {
 protected:
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  testing::Watchdog watchdog{90s};  // a sanitizer slows the bulk cases several times over
#else
  testing::Watchdog watchdog{20s};
#endif
  TempDir tmp{"kov-brain"};
  // Must stand above the listener and the client, so that both look up the name "broker" with the
  // same temporary directory in the environment.
  env::ScopedVar xdg{"XDG_RUNTIME_DIR", tmp.str()};
  testing::ScriptedListener listener{"broker"};
  // Connecting before the accept below does not block, since connect sends the hello and waits for
  // no answer.
  BrainClient client = connect();
  testing::ScriptedConn conn = listener.accept();

  // Static because it runs as a member initializer, and it also serves the case that needs a
  // second connection.
  static BrainClient connect() {
    auto c = BrainClient::connect("broker", 1);
    if (!c) {
      ADD_FAILURE() << c.error().text;
      // ADD_FAILURE only records the failure and returns; without a client there is nothing to
      // construct the fixture with, so the process ends here.
      std::abort();
    }
    return std::move(*c);
  }

  // The next event, which must not be an error.
  BrokerEvent next() {
    auto ev = client.next_event();
    EXPECT_TRUE(ev.has_value()) << ev.error().text;
    return ev ? std::move(*ev) : BrokerEvent{BrokerEvent::Error{"read failed"}};
  }
  IoError next_error() {
    auto ev = client.next_event();
    EXPECT_FALSE(ev.has_value());
    // An unexpected event yields a default error, so that the caller's comparison still has
    // something to work on.
    return ev ? IoError{} : ev.error();
  }
  // Reads the next command as the broker would. Commands queue in the order they were sent, so a
  // case has to take the earlier ones before it can look at a later one.
  Envelope command() {
    auto c = conn.command();
    EXPECT_TRUE(c.has_value()) << c.error().text;
    return c ? *c : Envelope();
  }
  uint64_t output_seq(const BrokerEvent& ev) {
    auto* o = ev.get_if<BrokerEvent::Output>();
    EXPECT_NE(o, nullptr);
    // A value that no case expects as a sequence number, so an event of the wrong type also fails
    // the caller's comparison.
    return o ? o->seq : ~0ull;
  }
  uint64_t data_seq(const BrokerEvent& ev) {
    auto* d = ev.get_if<BrokerEvent::NetStreamData>();
    EXPECT_NE(d, nullptr);
    return d ? d->seq : ~0ull;
  }
};

TEST_F(Brain, ConnectSendsTheHelloAndCommandsGoOutAsFrames) {
  ASSERT_TRUE(client.send("sessions", nullptr).has_value());
  // The first command read is "sessions", not the hello, which has already been consumed by the
  // time the fixture is ready.
  EXPECT_EQ(command(), Envelope("sessions", nullptr));
  // No read timeout has been set, so there is no deadline to derive from it.
  EXPECT_FALSE(client.read_deadline().has_value());
  auto nobody = BrainClient::connect("nobody-here", 1);
  ASSERT_FALSE(nobody.has_value());
  EXPECT_EQ(nobody.error().kind, IoKind::NotFound);
}

TEST_F(Brain, StreamDataRepeatsDroppedGapsRefused) {
  // A stream never subscribed through this client starts wherever its first event is.
  for (auto seq : {4, 4, 5, 7, 6}) conn.send(stream_data(9, seq));
  // The first 4 sets the expectation to 5. The second 4 is below that and is skipped inside the
  // next call, which goes on to return 5.
  EXPECT_EQ(data_seq(next()), 4u);
  EXPECT_EQ(data_seq(next()), 5u);
  EXPECT_EQ(next_error(), (IoError{IoKind::InvalidData, "stream 9 gap: got seq 7 want 6"}));
  // The gap error left the expectation at 6, so the 6 that arrives after the 7 is still accepted.
  EXPECT_EQ(data_seq(next()), 6u);

  ASSERT_TRUE(client.net_stream_subscribe(2, 5).has_value());
  EXPECT_EQ(command(), Envelope("net-stream-subscribe", json::Value::parse(R"({"stream_id":2,"from_seq":5})")));
  // With the expectation set to 5 by the subscription, 3 is dropped as a repeat although it is the
  // first event of this stream, 5 passes, and 7 is a gap because 6 is wanted.
  for (auto seq : {3, 5, 7}) conn.send(stream_data(2, seq, "hi"));
  auto five = next();
  ASSERT_TRUE(five.is<BrokerEvent::NetStreamData>());
  EXPECT_EQ(*five.get_if<BrokerEvent::NetStreamData>(), (BrokerEvent::NetStreamData{2, 5, bytes("hi")}));
  EXPECT_EQ(next_error().text, "stream 2 gap: got seq 7 want 6");
  // Subscribing again sets a new expectation; the end of a stream moves nothing.
  ASSERT_TRUE(client.net_stream_subscribe(2, 7).has_value());
  conn.send(msg::net_stream_eof_event(2, 100));
  // Had the 100 in the end event moved the expectation, this 7 would count as a repeat and the
  // last read would wait for a frame that never comes.
  conn.send(stream_data(2, 7));
  EXPECT_EQ(next(), (BrokerEvent{NetStreamEof{2, 100}}));
  EXPECT_EQ(data_seq(next()), 7u);
}

TEST_F(Brain, OutputSharesOneCounterUntilSessionsAreTracked) {
  // The shared counter starts at 0. After 0 and 1 it wants 2, so the second 1 is dropped, and so
  // is session 2's 0 even though that session has sent nothing before. Then 3 is a gap, and 2
  // still passes.
  for (auto [session, seq] : std::vector<std::pair<int, int>>{{1, 0}, {1, 1}, {1, 1}, {2, 0}, {1, 3}, {1, 2}})
    conn.send(output(session, seq));
  EXPECT_EQ(output_seq(next()), 0u);
  EXPECT_EQ(output_seq(next()), 1u);
  EXPECT_EQ(next_error(), (IoError{IoKind::InvalidData, "output gap: got seq 3 want 2"}));
  EXPECT_EQ(output_seq(next()), 2u);

  client.track_session(1, 5);
  // Session 1 wants 5, so 3 is dropped, 5 passes, and 9 passes too and moves the expectation to
  // 10. Session 2 is not tracked, so its first event, 7, sets its own expectation to 8; the second
  // 7 is dropped and 8 passes.
  for (auto [session, seq] : std::vector<std::pair<int, int>>{{1, 3}, {1, 5}, {1, 9}, {2, 7}, {2, 7}, {2, 8}})
    conn.send(output(session, seq, "ok"));
  EXPECT_EQ(next(), (BrokerEvent{BrokerEvent::Output{1, 5, bytes("ok")}}));
  EXPECT_EQ(output_seq(next()), 9u);  // ahead, yet no gap per session
  EXPECT_EQ(next(), (BrokerEvent{BrokerEvent::Output{2, 7, bytes("ok")}}));
  EXPECT_EQ(next(), (BrokerEvent{BrokerEvent::Output{2, 8, bytes("ok")}}));
}

TEST_F(Brain, PresenceStartsAtItsFirstEvent) {
  // The first 7 sets the expectation to 8, the second is a repeat, 9 is a gap that leaves it at 8,
  // and the late 8 is then accepted.
  for (auto seq : {7, 7, 9, 8}) conn.send(presence(seq));
  EXPECT_EQ(next(), (BrokerEvent{NetPresenceEvent{7, "connected", 1, "ab"}}));
  EXPECT_EQ(next_error(), (IoError{IoKind::InvalidData, "presence gap: got seq 9 want 8"}));
  EXPECT_EQ(next().get_if<BrokerEvent::NetPresence>()->seq, 8u);
}

TEST_F(Brain, BadPayloadsAndBadBase64) {
  // A null payload fails to decode before there is a sequence number to check, so the output
  // counter stays at 0.
  conn.send(Envelope("output", nullptr));
  // "QQ=" is one padding character short. The sequence check on 0 has already passed by then, so
  // the counter moves to 1 and the next frame, numbered 1, is not a gap.
  conn.send(raw("output", R"({"session_id":1,"seq":0,"data_b64":"QQ="})"));
  conn.send(output(1, 1, "z"));
  // In "QR==" the R stands for 17, binary 010001. One decoded byte uses only its top two bits, and
  // the four left over are 0001, not zero, so the text is not canonical; "QQ==" is the canonical
  // form of that byte.
  conn.send(raw("net-stream-data", R"({"stream_id":1,"seq":0,"data_b64":"QR=="})"));
  // One more than the largest signed 32-bit value, 2147483647.
  conn.send(raw("exit", R"({"session_id":1,"code":2147483648})"));
  conn.send(raw("net-sent", R"({"stream_id":1})"));
  EXPECT_EQ(next_error(), (IoError{IoKind::InvalidData, "invalid type: null, expected struct OutputEvent"}));
  auto bad = next_error();  // expected seq 0 (the null payload moved nothing), bad base64
  EXPECT_EQ(bad.kind, IoKind::InvalidData);
  EXPECT_FALSE(bad.text.empty());
  EXPECT_EQ(next(), (BrokerEvent{BrokerEvent::Output{1, 1, bytes("z")}}));
  EXPECT_EQ(next_error().kind, IoKind::InvalidData);
  EXPECT_EQ(next_error().text, "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(next_error().text, "missing field `op_id`");
}

// Stream data reads alike whether its body has the compact form the broker writes (read
// without a JSON value) or any other JSON form (parsed): the same bytes, the same sequence
// rules, the same errors, and a bad base64 text still advances the expectation.
TEST_F(Brain, StreamDataInEveryFormReadsAlike) {
  // Builds a frame by hand: the body's length in four bytes, highest first, then the body. A body
  // of 300 bytes gets the prefix 00 00 01 2C. This lets a case choose the exact text of the JSON,
  // which sending an Envelope would not.
  auto frame = [](std::string_view body) {
    const auto n = static_cast<uint32_t>(body.size());
    std::string f{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
    return f + std::string(body);
  };
  // 70,000 bytes encode to 93,336 base64 characters, which puts this frame's body above 64 KiB.
  const std::string big = base64::encode(std::string(70'000, 'q'));
  struct Case {
    std::string body;
    std::optional<BrokerEvent::NetStreamData> want;  // none: an error
    // The word "repeat" is a marker, not an error text: the client drops that frame, so the loop
    // below makes no read for it.
    std::string error;                               // its text, when known
  };
  const std::string head = R"({"protocol_version":1,"kind":"net-stream-data","payload":)";
  const Case cases[] = {
      {head + R"({"stream_id":3,"seq":0,"data_b64":"aGk="}})", BrokerEvent::NetStreamData{3, 0, bytes("hi")}, ""},
      {head + R"({"stream_id":3,"seq":1,"data_b64":"aGk\u003d"}})", BrokerEvent::NetStreamData{3, 1, bytes("hi")}, ""},
      {head + R"({"seq":2,"stream_id":3,"data_b64":"aA=="}})", BrokerEvent::NetStreamData{3, 2, bytes("h")}, ""},
      {R"({"protocol_version": 1, "kind": "net-stream-data", "payload": {"stream_id": 3, "seq": 3, "data_b64": ""}})",
       BrokerEvent::NetStreamData{3, 3, {}}, ""},
      {head + R"({"stream_id":3,"seq":1,"data_b64":"aGk="}})", std::nullopt, "repeat"},  // dropped: the next is read
      {head + R"({"stream_id":3,"seq":4,"data_b64":")" + big + R"("}})",
       BrokerEvent::NetStreamData{3, 4, bytes(std::string(70'000, 'q'))}, ""},
      {head + R"({"stream_id":3,"seq":6,"data_b64":"aGk="}})", std::nullopt, "stream 3 gap: got seq 6 want 5"},
      {head + R"({"stream_id":3,"seq":5,"data_b64":"QR=="}})", std::nullopt, "Invalid last symbol 82, offset 1."},
      {head + R"({"stream_id":3,"seq":5,"data_b64":"aGk="}})", std::nullopt, "repeat"},  // the bad one advanced it
      {head + R"({"stream_id":3,"seq":6,"data_b64":"a k="}})", std::nullopt, "Invalid byte 32, offset 1."},
      {head + R"({"stream_id":3,"seq":7}})", std::nullopt, "missing field `data_b64`"},
      {head + R"({"stream_id":3,"seq":7,"data_b64":"aGk="}})", BrokerEvent::NetStreamData{3, 7, bytes("hi")}, ""},
  };
  for (const auto& c : cases) conn.send_bytes(frame(c.body));
  for (const auto& c : cases) {
    // Dropping a repeat takes no call of its own: the call made for the next row reads past it.
    if (c.error == "repeat") continue;
    auto ev = client.next_event();
    if (c.want) {
      ASSERT_TRUE(ev.has_value()) << c.body.substr(0, 100) << ": " << ev.error().text;
      EXPECT_EQ(*ev, BrokerEvent{*c.want}) << c.body.substr(0, 100);
    } else {
      ASSERT_FALSE(ev.has_value()) << c.body.substr(0, 100);
      EXPECT_EQ(ev.error(), (IoError{IoKind::InvalidData, c.error})) << c.body.substr(0, 100);
    }
  }
}

TEST_F(Brain, EveryKindDecodesToItsVariant) {
  const json::Value addr = json::Value::parse(R"({"id":"ab","addrs":[]})");
  // None of the sequence-checked kinds is among these rows, so no row depends on another. Short
  // payloads show the defaults: a "net-sent" without applied_now decodes to false, and an empty
  // "net-streams-reply" to an empty list. The array [5,1] fills the record's fields in their
  // order.
  const std::vector<std::pair<Envelope, BrokerEvent>> cases = {
      {raw("spawned", R"({"session_id":4})"), {Spawned{4, std::nullopt}}},
      {raw("exit", R"({"session_id":4,"code":-1})"), {ExitEvent{4, -1}}},
      {msg::subscribed_reply(4, SubscribeOutcome::TookControl{}), {SubscribedReply{4, SubscribeOutcome::TookControl{}}}},
      {msg::size_event(4, 24, 80), {SizeEvent{4, 24, 80}}},
      {msg::displaced_event(4, "bob"), {DisplacedEvent{4, "bob"}}},
      {msg::viewer_evicted_event(4), {ViewerEvictedEvent{4}}},
      {msg::applied_event(4, 2, true), {AppliedEvent{4, 2, true}}},
      {raw("net-status-reply", R"({"enabled":true,"node_id_hex":"ab","conn_count":1})"),
       {NetStatusReply{true, "ab", nullptr, 1}}},
      {msg::net_dialed_event(1, "ab", 3, true, addr), {NetDialed{1, "ab", 3, true, addr}}},
      {raw("net-stream-opened", R"([5,1])"), {NetStreamOpened{5, 1}}},
      {raw("net-sent", R"({"stream_id":5,"op_id":2})"), {NetSent{5, 2, false}}},
      {raw("net-streams-reply", "{}"), {NetStreamsReply{}}},
      {raw("sessions-reply", R"({"sessions":[{"session_id":1}]})"), {SessionsReply{{{.session_id = 1}}}}},
      {raw("pair-joined", R"({"ok":false,"class":"expired"})"), {PairJoinReply{false, "expired"}}},
      {msg::net_stream_eof_event(5, 0), {NetStreamEof{5, 0}}},
      {raw("error", R"({"message":"no session 4"})"), {BrokerEvent::Error{"no session 4"}}},
  };
  for (const auto& [env, want] : cases) conn.send(env);
  // An "error" event is an ordinary value at this level; only the request methods turn it into a
  // failed result.
  for (const auto& [env, want] : cases) EXPECT_EQ(next(), want) << env.kind;

  // Kinds outside the table come back untouched, version included.
  std::vector<Envelope> others = {msg::endpoint_injected_event("e", true), raw("brain-restarted", R"({"honored":false})"),
                                  raw("Output", R"({"session_id":1})"), raw("output ", "null")};
  // The envelopes are compared whole, so the version has to survive as well. Kinds are matched
  // exactly: "Output" with a capital and "output " with a trailing space are both unknown, and
  // their payloads are not decoded, or the null one would be an error.
  others[1].protocol_version = 7;
  for (const auto& env : others) conn.send(env);
  for (const auto& env : others) EXPECT_EQ(next(), (BrokerEvent{BrokerEvent::Other{env}})) << env.kind;
}

TEST_F(Brain, NetStatusDiscardsOtherEventsAfterTheirChecks) {
  conn.send(output(1, 0));
  conn.send(stream_data(3, 0));
  conn.send(raw("spawned", R"({"session_id":4})"));
  conn.send(raw("net-status-reply", R"({"enabled":false})"));
  // One call reads all four frames: it passes over the output, the stream data and the "spawned"
  // event, and returns at the reply.
  auto status = client.net_status();
  ASSERT_TRUE(status.has_value()) << status.error().text;
  EXPECT_EQ(*status, NetStatusReply{});
  EXPECT_EQ(command(), Envelope("net-status", nullptr));
  // The discarded output moved the expectation: a repeat of seq 0 is now dropped.
  conn.send(output(1, 0));
  conn.send(output(1, 1));
  EXPECT_EQ(output_seq(next()), 1u);

  // A gap or a bad reply while waiting ends the request with that error.
  conn.send(stream_data(3, 5));
  // The stream's 0 was discarded by the first request, yet it had set the expectation to 1.
  EXPECT_EQ(client.net_status().error().text, "stream 3 gap: got seq 5 want 1");
  conn.send(raw("net-status-reply", "{}"));
  // The gap ended only the request before; this one sends its command and reads on from the
  // following frame.
  EXPECT_EQ(client.net_status().error(), (IoError{IoKind::InvalidData, "missing field `enabled`"}));
}

TEST_F(Brain, AnErrorEndsTheWaitWhicheverCommandItAnswers) {
  // The error payload names no request, so the client cannot match it to one and takes it as the
  // answer to whatever is waiting.
  conn.send(raw("error", R"({"message":"unknown command kind \"x\""})"));
  auto status = client.net_status();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), (IoError{IoKind::Other, "unknown command kind \"x\""}));
  conn.send(raw("error", R"({"message":"net disabled"})"));
  EXPECT_EQ(client.net_streams().error(), (IoError{IoKind::Other, "net disabled"}));
}

TEST_F(Brain, RequestsAndTheirReplies) {
  const json::Value addr = json::Value::parse(R"({"id":"ab","addrs":["127.0.0.1:4"]})");
  conn.send(raw("net-stream-opened", R"({"stream_id":8,"conn_id":1})"));  // not a dial reply
  conn.send(msg::net_dialed_event(2, "ab", 99, false, nullptr));
  auto dialed = client.net_dial(addr, 7);
  ASSERT_TRUE(dialed.has_value()) << dialed.error().text;
  EXPECT_EQ(dialed->op_id, 99u);  // not compared with the request's
  // Comparing the dumped text also fixes the order of the keys, which comparing parsed values
  // might not show.
  EXPECT_EQ(json::dump(command().payload), R"({"addr":{"id":"ab","addrs":["127.0.0.1:4"]},"op_id":7})");

  conn.send(raw("net-stream-opened", R"({"stream_id":8,"conn_id":5})"));
  // The request names connection 2 and the reply says 5: as with the dial, the first reply of the
  // right kind is taken.
  auto opened = client.net_stream_open(2, std::nullopt);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->stream_id, 8u);
  // An op_id that was not given is left out of the payload, not sent as null.
  EXPECT_EQ(command(), Envelope("net-stream-open", json::Value::parse(R"({"conn_id":2})")));

  conn.send(raw("net-sent", R"({"stream_id":8,"op_id":3})"));
  conn.send(raw("net-sent", R"({"stream_id":8,"op_id":4,"applied_now":true})"));
  // The op_id does count here: the "net-sent" for 3 is read and discarded, and the one for 4 ends
  // the wait.
  auto sent = client.net_stream_send(8, bytes("ab"), 4, true);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*sent, (NetSent{8, 4, true}));
  EXPECT_EQ(json::dump(command().payload), R"({"stream_id":8,"data_b64":"YWI=","op_id":4,"finish":true})");

  // Without an op_id nothing is read: the watchdog catches a client that waits.
  auto unacked = client.net_stream_send(8, {}, std::nullopt, false);
  ASSERT_TRUE(unacked.has_value());
  EXPECT_FALSE(unacked->has_value());
  EXPECT_EQ(json::dump(command().payload), R"({"stream_id":8,"data_b64":"","finish":false})");

  conn.send(raw("net-streams-reply", R"({"streams":[{"stream_id":8,"conn_id":2,"remote_id_hex":"ab","next_seq":0}]})"));
  auto streams = client.net_streams();
  ASSERT_TRUE(streams.has_value());
  // The two flags at the end are not in the reply's JSON and take their default, false.
  EXPECT_EQ(streams->streams, (std::vector<NetStreamInfo>{{8, 2, "ab", 0, false, false}}));
  EXPECT_EQ(command(), Envelope("net-streams", nullptr));
}

// A stream send's frame, built without a JSON value, is the envelope of its request.
TEST_F(Brain, StreamSendFramesAreTheirRequestsEnvelope) {
  struct Case {
    uint64_t stream;
    size_t size;
    std::optional<uint64_t> op;
    bool finish;
  };
  // Sizes 0 to 3 go through each base64 padding, and the two large ones encode to 266,668 and
  // 87,384 characters. An op_id of 0 has to be sent like any other, unlike an absent one, and
  // UINT64_MAX checks the longest numbers.
  for (const auto& c : {Case{1, 0, std::nullopt, false}, Case{0, 1, 0, true}, Case{UINT64_MAX, 2, UINT64_MAX, false},
                        Case{12, 3, std::nullopt, true}, Case{7, 200'000, 5, false}, Case{7, 65'536, std::nullopt, false}}) {
    std::vector<uint8_t> data(c.size);
    // Since 29 is odd, i * 29 takes all 256 byte values in any 256 steps in a row, so the large
    // cases contain every byte.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 29 + c.size);
    // Only a send with an op_id waits for a reply, so one is scripted just for those; for the
    // others it would be left over and read by a later row. The doubled braces are literal braces
    // to fmt.
    if (c.op) conn.send(raw("net-sent", fmt::format(R"({{"stream_id":{},"op_id":{}}})", c.stream, *c.op)));
    Envelope got;
    std::thread read([&] { got = command(); });  // a large frame fills the socket
    EXPECT_TRUE(client.net_stream_send(c.stream, data, c.op, c.finish).has_value());
    // The join comes before `got` is read, since the other thread writes it.
    read.join();
    EXPECT_EQ(got, Envelope("net-stream-send", json::encode(NetStreamSendReq{c.stream, base64::encode(data), c.op, c.finish})))
        << c.size;
  }
}

TEST_F(Brain, DirectReadsIgnoreTheDeadline) {
  std::thread late([&] {
    std::this_thread::sleep_for(100ms);
    conn.send(output(1, 0));
  });
  // The deadline has passed by the time the read begins, and the frame comes about 100 ms later;
  // the read waits for it all the same.
  auto env = client.read_envelope(BrainClient::Clock::now());
  // Joined before the first ASSERT, which can return from the function: destroying a thread that
  // is still joinable would end the process.
  late.join();
  ASSERT_TRUE(env.has_value()) << env.error().text;
  EXPECT_EQ(env->kind, "output");
}

TEST_F(Brain, ReaderThreadDeadlines) {
  conn.send(output(1, 0));
  client.start_reader_thread();
  const auto past = BrainClient::Clock::now() - 1s;
  auto first = client.next_event_within(BrainClient::Clock::now() + 5s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(output_seq(*first), 0u);
  conn.send(output(1, 1));
  // Once the reader has queued it, a deadline already past still yields it.
  auto waiting = client.next_event_within(past);
  // A deadline in the past does not wait, so the case polls for up to 500 times 10 ms, about 5 s.
  // Any error other than a timeout stops the loop and fails the check below.
  for (int i = 0; i < 500 && !waiting && waiting.error().kind == IoKind::TimedOut; ++i) {
    std::this_thread::sleep_for(10ms);
    waiting = client.next_event_within(past);
  }
  ASSERT_TRUE(waiting.has_value()) << waiting.error().text;
  EXPECT_EQ(output_seq(*waiting), 1u);
  EXPECT_EQ(client.next_event_within(past).error(), (IoError{IoKind::TimedOut, "brain IPC read deadline elapsed"}));

  // A request bounded by the read timeout.
  client.set_read_timeout(100ms);
  ASSERT_TRUE(client.read_deadline().has_value());
  // Nobody answers the dial, so it ends after the 100 ms. The command itself went out before the
  // wait, and the broker's side finds it below, ahead of "still-works".
  EXPECT_EQ(client.net_dial(nullptr, std::nullopt).error().kind, IoKind::TimedOut);
  ASSERT_TRUE(client.send("still-works", nullptr).has_value());
  EXPECT_EQ(command().kind, "net-dial");
  EXPECT_EQ(command().kind, "still-works");

  // The broker goes away: the reader forwards its failed read, then the channel is closed.
  conn.close();
  auto failed = client.next_event_within(BrainClient::Clock::now() + 5s);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, IoKind::Closed);
  // The error above was the reader's last item. From here on the channel is empty and closed, so
  // the call returns at once and does not use up its 5 s.
  EXPECT_EQ(client.next_event_within(BrainClient::Clock::now() + 5s).error(),
            (IoError{IoKind::Closed, "brain IPC reader thread ended (conn closed)"}));
  // With the thread gone, the end of the stream is reported even when the deadline has passed, in
  // place of a timeout.
  EXPECT_EQ(client.next_event_within(past).error().text, "brain IPC reader thread ended (conn closed)");
}

// A client whose reader thread takes frames that nobody reads holds no more of its streams'
// data than its bound: later stream data is dropped and read as a gap, while replies and
// other events still come through.
TEST_F(Brain, AReaderThreadHoldsBoundedStreamDataForAClientThatDoesNotRead) {
  ASSERT_TRUE(client.start_reader_thread().has_value());
  // 1 MiB encodes to 1,398,104 base64 characters. Eleven such texts fit in the 16 MiB bound, and
  // twelve make 16,777,248, which is 32 more than it.
  const std::string chunk(1 << 20, 'd');
  constexpr uint64_t kFrames = 24;  // about 32 MiB of bodies, twice the bound
  // The client's thread is here, writing as the broker, and reads nothing meanwhile; the sends can
  // finish only because the reader thread keeps emptying the socket.
  for (uint64_t seq = 0; seq < kFrames; ++seq) conn.send(stream_data(9, seq, chunk));
  // This event is not stream data, so the bound does not drop it, and it marks the end of the loop
  // below.
  conn.send(output(1, 0));
  std::this_thread::sleep_for(200ms);  // the reader takes the last frames off the socket
  // Read until the output event: the data that waited comes first, in order; should the
  // reader still have been at work when reading began, a frame it took after room was
  // made reads as the gap.
  uint64_t next_seq = 0, held = 0;
  bool gap = false;
  for (;;) {
    auto ev = client.next_event_within(BrainClient::Clock::now() + 10s);
    if (!ev) {
      // rfind with position 0 can match only at the start, so this tests for a prefix; the numbers
      // after it depend on timing.
      EXPECT_EQ(ev.error().text.rfind("stream 9 gap: got seq ", 0), 0u) << ev.error().text;
      gap = true;
      continue;
    }
    if (ev->is<BrokerEvent::Output>()) break;
    auto* d = ev->get_if<BrokerEvent::NetStreamData>();
    ASSERT_NE(d, nullptr);
    if (gap) continue;
    ASSERT_EQ(d->seq, next_seq);
    held += d->data.size();
    ++next_seq;
  }
  // What waited for the client: the bound's worth of bodies, the rest dropped.
  EXPECT_LT(next_seq, kFrames);
  EXPECT_GT(held, 0u);
  // held counts decoded bytes, about three quarters of their base64 text, so it stays under a
  // bound that is applied to the bodies.
  EXPECT_LE(held, BrainClient::kReaderHeldBytes);
  // The stream's next data shows the client what it lost.
  if (!gap) {
    // Frame 24 was never sent before. If eleven frames were held, the client wants 11 and reports
    // "got seq 24 want 11".
    conn.send(stream_data(9, kFrames));
    EXPECT_EQ(next_error().text, fmt::format("stream 9 gap: got seq {} want {}", kFrames, next_seq));
  }
}

TEST_F(Brain, DroppingAThreadedClientClosesTheConnection) {
  client.start_reader_thread();
  { BrainClient gone = std::move(client); }
  // The move hands the connection and its reader thread to `gone`, whose destructor at the end of
  // the block has to close the socket even while that thread is reading from it. The broker's side
  // sees this as a read of kind Closed.
  auto c = conn.command();
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().kind, IoKind::Closed);
}

// The payload record of each alternative: the alternative itself, or the record its
// event is decoded from.
template <class T>
struct PayloadOf {
  using type = T;
};
// Output holds decoded bytes, while the payload on the wire carries them as base64 text, so the
// record has to be encoded and not the alternative.
template <>
struct PayloadOf<BrokerEvent::Output> {
  using type = OutputEvent;
};
// At namespace scope the plain name NetStreamData below means the wire record, not the alternative
// of the same name inside BrokerEvent.
template <>
struct PayloadOf<BrokerEvent::NetStreamData> {
  using type = NetStreamData;
};
template <>
struct PayloadOf<BrokerEvent::Error> {
  using type = ErrorEvent;
};

// One envelope per known kind, in BrokerEvent's order, each with its record's defaults.
template <size_t... I>
std::vector<Envelope> default_events(std::index_sequence<I...>) {
  // The pack expands once per index, pairing each kind with the encoded default of its record.
  // Other has no entry in `kinds`, so it gets no envelope.
  return {Envelope(BrokerEvent::kinds[I],
                   json::encode(typename PayloadOf<std::variant_alternative_t<I, BrokerEvent::Variant>>::type{}))...};
}

TEST_F(Brain, EveryKnownKindIsDecodedToItsOwnAlternative) {
  // The names are spelled out, not taken from the records, so that a changed wire name or a
  // changed order in the variant fails here. "viewer_evicted" has an underscore where the other
  // compound names have hyphens.
  const std::vector<std::string_view> texts = {"output", "spawned", "exit", "subscribed", "size", "displaced",
                                               "viewer_evicted", "applied", "net-status-reply", "net-dialed",
                                               "net-stream-opened", "net-sent", "net-streams-reply", "sessions-reply",
                                               "pair-joined", "net-stream-data", "net-stream-eof",
                                               "net-presence-event", "error"};
  EXPECT_TRUE(std::ranges::equal(BrokerEvent::kinds, texts));

  const auto events = default_events(std::make_index_sequence<BrokerEvent::kinds.size()>());
  // Direct, then on a second connection through the reader thread.
  BrainClient threaded = connect();
  testing::ScriptedConn threaded_conn = listener.accept();
  ASSERT_TRUE(threaded.start_reader_thread().has_value());
  for (auto [c, server] : {std::pair{&client, &conn}, std::pair{&threaded, &threaded_conn}}) {
    for (const auto& env : events) server->send(env);
    for (size_t i = 0; i < events.size(); ++i) {
      auto ev = c->next_event_within(BrainClient::Clock::now() + 10s);
      ASSERT_TRUE(ev.has_value()) << events[i].kind << ": " << ev.error().text;
      // events[i] was built from alternative i, so the decoded value must hold the same index; an
      // event that fell through to Other would have the index after the last.
      EXPECT_EQ(ev->value.index(), i) << events[i].kind;
    }
  }
}

TEST_F(Brain, AReaderThatCannotStartLeavesTheClientReadingDirectly) {
  conn.send(output(1, 0));
  conn.send(output(1, 1));
  EXPECT_EQ(output_seq(next()), 0u);
  // Only one start is made to fail, so the second call further down succeeds.
  threads::fail_next_starts_for_testing("brain reader", 1);
  auto refused = client.start_reader_thread();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, IoKind::ResourceExhausted);
  EXPECT_TRUE(refused.error().text.starts_with("could not start the brain reader thread: ")) << refused.error().text;
  // Still direct: what the connection had read stays, and a past deadline is ignored.
  auto direct = client.next_event_within(BrainClient::Clock::now() - 1s);
  ASSERT_TRUE(direct.has_value()) << direct.error().text;
  EXPECT_EQ(output_seq(*direct), 1u);

  ASSERT_TRUE(client.start_reader_thread().has_value());
  conn.send(output(1, 2));
  // The counter carried over from direct reading: it had reached 2, and the first frame that comes
  // through the channel continues from there.
  EXPECT_EQ(output_seq(next()), 2u);
}

TEST_F(Brain, TheReadTimeoutEndsAThreadedWaitOnASilentBroker) {
  ASSERT_TRUE(client.start_reader_thread().has_value());
  client.set_read_timeout(200ms);
  const auto start = BrainClient::Clock::now();
  auto ev = client.next_event_within(client.read_deadline());
  const auto took = BrainClient::Clock::now() - start;
  EXPECT_EQ(ev.error(), (IoError{IoKind::TimedOut, "brain IPC read deadline elapsed"}));
  // `start` is taken before the deadline is computed, so the wait cannot measure less than the 200
  // ms. The upper limit is wide to allow for a slow machine.
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 10s);
}

}  // namespace
}  // namespace kov
