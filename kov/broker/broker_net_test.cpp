/*
 * Runs the broker's network commands end to end: a client sends framed commands to a broker
 * started by the harness, and the tests check both the frames that come back and what the
 * in-memory host behind the broker then holds. Most tests share a fixture that owns the host, so
 * they can prepare connections, streams and failures on it directly, then read its call counters
 * to tell a repeated operation from one that really ran. The restart helper swaps in a new host
 * while keeping the journal's records, which separates what the journal remembers from what the
 * host holds. Without a host, a plain test checks the refusals.
 */
#include "kov/broker/broker_net.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "kov/base/base64.hpp"
#include "kov/broker/testing/broker_harness.hpp"
#include "kov/netapi/testing/mem_nethost.hpp"
#include "kov/proto/msg.hpp"
#include "kov/proto/testing/raw_client.hpp"
#include "kov/proto/testing/streams.hpp"

namespace kov {
namespace {

using namespace std::chrono_literals;
using testing::error_message;
using testing::MemNetHost;

// Sixty-four hex digits, the length of a node id in hex. Tests use the same length of 'c' for a
// well-formed id that the host has no route to.
const std::string kPeer(64, 'b');

json::Value obj(std::string_view text) { return json::parse(text).value(); }

// A broker with an in-memory network host and one client.
class NetCommandsTest : public ::testing::Test {
 protected:
  // The host already exists here, made by its member initializer. The broker gets a share of the
  // same object, so whatever a test sets or counts on `host` is what the commands meet.
  void SetUp() override {
    harness.start(host);
    client = harness.client();
    peer_addr = host->add_peer(kPeer);
  }

  // Sends one command and returns the next frame (or an empty envelope on timeout).
  Envelope call(std::string_view kind, json::Value payload = nullptr) {
    // EXPECT and not ASSERT, because gtest's fatal assertions return without a value and so cannot
    // stand in a function that returns one.
    EXPECT_TRUE(client->send(kind, std::move(payload)).has_value());
    // The placeholder kind matches no real reply, so a silent broker shows up as a readable
    // mismatch in the caller's kind check.
    return client->next().value_or(Envelope("<nothing>", nullptr));
  }
  std::optional<std::string> call_error(std::string_view kind, json::Value payload = nullptr) {
    return error_message(call(kind, std::move(payload)));
  }
  // Checks the reply's kind before decoding it. After a failed decode it returns a default T, so
  // the test goes on and its later expectations fail too; the dumped payload then shows what came
  // instead, such as an error's text.
  template <class T>
  T call_as(std::string_view kind, std::string_view reply_kind, json::Value payload = nullptr) {
    Envelope env = call(kind, std::move(payload));
    EXPECT_EQ(env.kind, reply_kind) << json::dump(env.payload);
    auto r = json::decode<T>(env.payload);
    EXPECT_TRUE(r.has_value()) << json::dump(env.payload);
    return r.value_or(T{});
  }
  // Without an op the key is left out altogether rather than sent as null, which makes the command
  // take the path that bypasses the journal.
  json::Value dial_req(std::optional<uint64_t> op) {
    json::Value p{{"addr", peer_addr}};
    if (op) p["op_id"] = *op;
    return p;
  }
  // Restarts the broker: a new host (empty operation maps) on what the journal holds.
  void restart() {
    // The new host starts its counters from zero and knows no peers, so the peer has to be added
    // again before any dial. Connections and streams made earlier exist only on the old host.
    host = std::make_shared<MemNetHost>();
    peer_addr = host->add_peer(kPeer);
    // Must be computed before the increment in the next line. First restart: from "home" to
    // "home-1" as "broker-1"; second: from "home-1" to "home-2" as "broker-2".
    const std::string from = restarts == 0 ? "home" : fmt::format("home-{}", restarts);
    const std::string name = fmt::format("broker-{}", ++restarts);
    harness.restart(host, name, from, fmt::format("home-{}", restarts));
    client = harness.client(name);
  }

  // Declared before the client, so that the client is destroyed first and the harness outlives it.
  testing::BrokerHarness harness;
  std::shared_ptr<MemNetHost> host = std::make_shared<MemNetHost>();
  std::unique_ptr<testing::RawClient> client;
  json::Value peer_addr;
  int restarts = 0;
};

// The payload is decoded before the host is looked for, so a malformed command gets its own
// decoding error even on a broker with no host; only a well-formed one is told that the network is
// disabled.
TEST(NetCommandsDisabled, EveryCommandButStatusFails) {
  testing::BrokerHarness harness;
  harness.start(nullptr);
  auto c = harness.client();
  const std::string kLong = "net disabled: this broker was bound without a network host";
  struct Case {
    std::string kind;
    json::Value payload;
    std::string message;
  };
  // Two refusal texts are pinned: dialing and pairing give the long one, the stream and presence
  // commands just "net disabled". The pair of "net-stream-send" rows shows that the base64 is
  // decoded before the host check as well: "aGk" lacks its padding and is refused for that.
  const Case cases[] = {
      {"net-dial", obj(R"({"addr":null})"), kLong},
      {"net-dial", obj("{}"), "bad net-dial payload: missing field `addr`"},
      {"net-dial-loopback", obj(R"({"whatever":1})"), kLong},
      {"pair-join", obj(R"({"subnet":"lab","code":"123456"})"), kLong},
      {"pair-join", obj(R"({"code":"123456"})"), "bad pair-join payload: missing field `subnet`"},
      {"net-stream-open", obj(R"({"conn_id":1})"), "net disabled"},
      {"net-stream-open", obj(R"({"conn_id":-1})"), "bad net-stream-open payload: invalid value: integer `-1`, expected u64"},
      {"net-stream-send", obj(R"({"stream_id":1,"data_b64":"aGk="})"), "net disabled"},
      {"net-stream-send", obj(R"({"stream_id":1,"data_b64":"aGk"})"), "bad net-stream-send base64: "},
      {"net-streams", nullptr, "net disabled"},
      {"net-stream-subscribe", obj(R"({"stream_id":1,"from_seq":0})"), "net disabled"},
      {"net-stream-subscribe", obj(R"({"stream_id":1})"), "bad net-stream-subscribe payload: missing field `from_seq`"},
      {"net-presence-subscribe", obj(R"({"from_seq":0})"), "net disabled"},
      {"net-presence-subscribe", nullptr,
       "bad net-presence-subscribe payload: invalid type: null, expected struct NetPresenceSubscribeReq"},
  };
  for (const auto& cs : cases) {
    ASSERT_TRUE(c->send(cs.kind, cs.payload).has_value());
    auto msg = error_message(c->next());
    ASSERT_TRUE(msg.has_value()) << cs.kind;
    if (cs.message.ends_with(": "))
      EXPECT_TRUE(msg->starts_with(cs.message)) << *msg;  // the decoder's own text follows
    else
      EXPECT_EQ(*msg, cs.message) << cs.kind;
  }
  // Status takes no payload, so even an array is accepted and ignored.
  ASSERT_TRUE(c->send("net-status", obj("[1,2,3]")).has_value());
  auto env = c->next();
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->kind, "net-status-reply");
  // Comparing the dumped text also pins the order of the fields and the absence of a node id key
  // when there is no host.
  EXPECT_EQ(json::dump(env->payload), R"({"enabled":false,"addr":null,"conn_count":0})");
}

TEST_F(NetCommandsTest, StatusReportsTheHost) {
  // Dialed on the host itself and not through a command, so the count of 1 can come only from the
  // host's own table.
  host->dial_loopback();
  auto st = call_as<NetStatusReply>("net-status", "net-status-reply");
  EXPECT_TRUE(st.enabled);
  EXPECT_EQ(st.node_id_hex, host->node_id_hex());
  EXPECT_EQ(st.addr, host->local_addr());
  EXPECT_EQ(st.conn_count, 1u);
}

TEST_F(NetCommandsTest, DialWithoutOpId) {
  Envelope env = call("net-dial", dial_req(std::nullopt));
  ASSERT_EQ(env.kind, "net-dialed");
  // Looked up in the raw payload, so that a key present with a null value would fail as well.
  EXPECT_FALSE(env.payload.contains("op_id"));
  auto d = json::decode<NetDialed>(env.payload).value();
  EXPECT_EQ(d.conn_id, 1u);
  EXPECT_EQ(d.remote_id_hex, kPeer);
  EXPECT_TRUE(d.applied_now);
  EXPECT_EQ(d.remote_addr, peer_addr);

  // A second dial makes a second connection; failures come back as the host's text.
  EXPECT_EQ(call_as<NetDialed>("net-dial", "net-dialed", dial_req(std::nullopt)).conn_id, 2u);
  auto unknown = MemNetHost::addr_json(std::string(64, 'c'));
  EXPECT_EQ(call_error("net-dial", json::Value{{"addr", unknown}}), "connect failed: no route to " + std::string(64, 'c'));
  auto bad = call_error("net-dial", obj(R"({"addr":{"id":"zz","addrs":[]}})"));
  ASSERT_TRUE(bad.has_value());
  EXPECT_TRUE(bad->starts_with("bad net-dial addr: ")) << *bad;
  EXPECT_EQ(call_error("net-dial", obj(R"({"addr":null})")),
            "bad net-dial addr: invalid type: null, expected struct EndpointAddr");
  // Two dials that succeeded and the one without a route make 3. The two malformed addresses were
  // refused while being decoded and never reached the host's dial.
  EXPECT_EQ(host->dial_calls(), 3);
}

TEST_F(NetCommandsTest, DialWithOpIdIsAppliedOnce) {
  auto first = call_as<NetDialed>("net-dial", "net-dialed", dial_req(7));
  EXPECT_EQ(first.op_id, 7u);
  EXPECT_TRUE(first.applied_now);
  // The repeat is answered from the connection that the first dial made: same id, peer and
  // address, but applied_now false, and the host's dial count stays at 1.
  auto second = call_as<NetDialed>("net-dial", "net-dialed", dial_req(7));
  EXPECT_EQ(second.conn_id, first.conn_id);
  EXPECT_FALSE(second.applied_now);
  EXPECT_EQ(second.remote_id_hex, kPeer);
  EXPECT_EQ(second.remote_addr, peer_addr);
  EXPECT_EQ(host->dial_calls(), 1);

  // The operation is still known but its connection is gone, so the repeat fails instead of
  // dialing again under a used id.
  host->close_conn(first.conn_id);
  EXPECT_EQ(call_error("net-dial", dial_req(7)), "dialed connection missing from the conn table");

  // The journal still has op 7 as applied while the new host has no connection for it. The error
  // text therefore differs from the one above, and the count of 0 shows that no dial was tried.
  restart();
  EXPECT_EQ(call_error("net-dial", dial_req(7)),
            "net-dial op already applied but its connection is no longer held (broker restarted); retry with a fresh "
            "op_id");
  EXPECT_EQ(host->dial_calls(), 0);
}

TEST_F(NetCommandsTest, FailedDialUnderOpIdRunsAgain) {
  host->fail_dials("connect failed: timed out");
  // Under an op_id the host's text gets the prefix "net-dial failed: "; a dial without one passes
  // that text on bare.
  EXPECT_EQ(call_error("net-dial", dial_req(9)), "net-dial failed: connect failed: timed out");
  host->fail_dials(std::nullopt);
  auto d = call_as<NetDialed>("net-dial", "net-dialed", dial_req(9));
  EXPECT_TRUE(d.applied_now);
  // The failed attempt counts too, so 2 means that the second command really dialed: a failure
  // leaves the id free to run again.
  EXPECT_EQ(host->dial_calls(), 2);
}

TEST_F(NetCommandsTest, DialLoopbackIsTheSameConnection) {
  Envelope env = call("net-dial-loopback", obj(R"({"ignored":true})"));
  ASSERT_EQ(env.kind, "net-dialed");
  EXPECT_FALSE(env.payload.contains("op_id"));
  auto first = json::decode<NetDialed>(env.payload).value();
  EXPECT_EQ(first.remote_id_hex, host->node_id_hex());
  EXPECT_TRUE(first.applied_now);
  // A loopback connection has no remote address to report, so the field is null. Dialing again
  // returns the same connection id rather than making a second connection.
  EXPECT_TRUE(first.remote_addr.is_null());
  EXPECT_EQ(call_as<NetDialed>("net-dial-loopback", "net-dialed").conn_id, first.conn_id);
}

TEST_F(NetCommandsTest, StreamOpen) {
  // The same failure in its two forms: bare without an op_id, prefixed with one. The second also
  // leaves op 3 unapplied, which the test uses further down.
  EXPECT_EQ(call_error("net-stream-open", obj(R"({"conn_id":42})")), "no such conn 42");
  EXPECT_EQ(call_error("net-stream-open", obj(R"({"conn_id":42,"op_id":3})")), "net-stream-open failed: no such conn 42");

  const uint64_t conn = host->dial_loopback().conn_id;
  Envelope env = call("net-stream-open", json::Value{{"conn_id", conn}});
  ASSERT_EQ(env.kind, "net-stream-opened");
  EXPECT_FALSE(env.payload.contains("op_id"));
  auto plain = json::decode<NetStreamOpened>(env.payload).value();
  EXPECT_EQ(plain.conn_id, conn);
  EXPECT_TRUE(plain.applied_now);

  // The failed op 3 stays pending: with a connection that exists it opens now.
  auto first = call_as<NetStreamOpened>("net-stream-open", "net-stream-opened", json::Value{{"conn_id", conn}, {"op_id", 3}});
  EXPECT_TRUE(first.applied_now);
  EXPECT_EQ(first.op_id, 3u);
  auto again = call_as<NetStreamOpened>("net-stream-open", "net-stream-opened", json::Value{{"conn_id", conn}, {"op_id", 3}});
  EXPECT_EQ(again.stream_id, first.stream_id);
  EXPECT_FALSE(again.applied_now);
  // Each open on a loopback connection lists both of its ends. The plain open and the first op 3
  // give 2 + 2 = 4; the repeat of op 3 adds none.
  EXPECT_EQ(host->list_streams().size(), 4u);  // two loopback pairs
}

// The bodies a connection reads without parsing them ("net-stream-send" in the form the
// brain client writes) end exactly as their parse would: sent, answered, refused with the
// same texts; so do bodies of any other form and data that is not plain base64.
TEST_F(NetCommandsTest, StreamSendBodiesEndAsTheirParse) {
  const uint64_t conn = call_as<NetDialed>("net-dial", "net-dialed", dial_req(std::nullopt)).conn_id;
  struct Case {
    std::string payload;        // with {} for the stream id
    std::string reply;          // "" for none
    std::string sent;           // what the stream then holds in all
  };
  // The rows run in order and share the journal: the third repeats op 11 on another stream, so it
  // is answered "net-sent" yet that stream stays empty. In the last row the stream id is appended
  // to 2^64, so with id 3 the number is 184467440737095516163, too large for a u64 whatever the
  // id.
  const Case cases[] = {
      {R"({{"stream_id":{},"data_b64":"aGk=","finish":false}})", "", "hi"},
      {R"({{"stream_id":{},"data_b64":"aGk=","op_id":11,"finish":false}})", "net-sent", "hi"},
      {R"({{"stream_id":{},"data_b64":"aGk=","op_id":11,"finish":false}})", "net-sent", ""},  // done already
      {R"({{"stream_id":{},"data_b64":"aGk","finish":false}})", "bad net-stream-send base64: Invalid input length.", ""},
      {R"({{"stream_id":{},"data_b64":"a!k=","finish":false}})", "bad net-stream-send base64: Invalid byte 33, offset 1.", ""},
      {R"({{"stream_id":{},"data_b64":"aGk\u003d","finish":false}})", "", "hi"},
      {R"({{"stream_id":{},"data_b64":"aGk=","finish":false,"extra":1}})", "", "hi"},
      {R"({{"stream_id":{}, "data_b64":"aGk=", "finish":false}})", "", "hi"},
      {R"({{"stream_id":{},"data_b64":"aGk=","op_id":12,"finish":7}})",
       "bad net-stream-send payload: ", ""},
      {R"({{"stream_id":18446744073709551616{},"data_b64":"aGk=","finish":false}})",
       "bad net-stream-send payload: ", ""},
  };
  for (const auto& c : cases) {
    // A fresh stream for each row, so `sent` is what that row alone put on it.
    const uint64_t s = host->open_stream(conn).value();
    // The row's text is a format string known only at run time, hence fmt::runtime; its doubled
    // braces come out single. In the next line the result is an argument, so its braces are not
    // read again.
    const std::string payload = fmt::format(fmt::runtime(c.payload), s);
    const std::string body = fmt::format(R"({{"protocol_version":1,"kind":"net-stream-send","payload":{}}})", payload);
    // Sent as raw bytes because a json::Value would lose what the rows are about, such as the
    // spaces between fields and the escaped "=".
    ASSERT_TRUE(client->send_raw(testing::frame_bytes(body)).has_value());
    // A command that answers nothing is followed here by one that does.
    ASSERT_TRUE(client->send("net-streams").has_value());
    // The first frame decides: if the send was meant to be silent, it must already be the answer
    // to "net-streams". Otherwise it is the send's own reply or error, and the "net-streams-reply"
    // has to follow it.
    Envelope env = client->next().value_or(Envelope("<nothing>", nullptr));
    if (c.reply.empty()) {
      EXPECT_EQ(env.kind, "net-streams-reply") << payload << ": " << error_message(env).value_or("");
    } else if (c.reply == "net-sent") {
      EXPECT_EQ(env.kind, "net-sent") << payload;
      EXPECT_EQ(client->next().value_or(Envelope("<nothing>", nullptr)).kind, "net-streams-reply");
    } else {
      auto msg = error_message(env);
      ASSERT_TRUE(msg.has_value()) << payload << " answered " << env.kind;
      if (c.reply.ends_with(": "))
        EXPECT_TRUE(msg->starts_with(c.reply)) << *msg;
      else
        EXPECT_EQ(*msg, c.reply) << payload;
      EXPECT_EQ(client->next().value_or(Envelope("<nothing>", nullptr)).kind, "net-streams-reply");
    }
    // The "net-streams-reply" has arrived by now, and one connection's commands are carried out in
    // turn on its thread, so the send before it has finished.
    EXPECT_EQ(host->sent_on(s), c.sent) << payload;
  }
  // Long data, read in one piece.
  const uint64_t s = host->open_stream(conn).value();
  std::string data(200'000, '\0');
  // The second term keeps the pattern from repeating every 256 bytes: byte 0 is 0, while byte 256
  // is 1792 + 1, which is 1 modulo 256. A block that is shifted or copied twice would therefore
  // show in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  ASSERT_TRUE(client->send_raw(testing::frame_bytes(fmt::format(
                  R"({{"protocol_version":1,"kind":"net-stream-send","payload":{{"stream_id":{},"data_b64":"{}","finish":true}}}})", s,
                  base64::encode(data))))
                  .has_value());
  ASSERT_TRUE(client->send("net-streams").has_value());
  EXPECT_EQ(client->next().value_or(Envelope("<nothing>", nullptr)).kind, "net-streams-reply");
  EXPECT_EQ(host->sent_on(s), data);
  EXPECT_TRUE(host->send_finished(s));
}

TEST_F(NetCommandsTest, StreamSend) {
  const uint64_t conn = call_as<NetDialed>("net-dial", "net-dialed", dial_req(std::nullopt)).conn_id;
  const uint64_t s = host->open_stream(conn).value();
  const std::string b64 = base64::encode("hello");

  // Op 4 fails here on an unknown stream and is used again below on a real one, where it reports
  // applied_now true: a failed send does not use up its id.
  EXPECT_EQ(call_error("net-stream-send", json::Value{{"stream_id", 99}, {"data_b64", b64}}), "no such stream 99");
  EXPECT_EQ(call_error("net-stream-send", json::Value{{"stream_id", 99}, {"data_b64", b64}, {"op_id", 4}}),
            "net-stream-send failed: no such stream 99");

  // With an op_id: "net-sent", and the bytes go out once.
  Envelope env = call("net-stream-send", json::Value{{"stream_id", s}, {"data_b64", b64}, {"op_id", 4}, {"finish", true}});
  ASSERT_EQ(env.kind, "net-sent");
  EXPECT_EQ(json::dump(env.payload), fmt::format(R"({{"stream_id":{},"op_id":4,"applied_now":true}})", s));
  auto again = call_as<NetSent>("net-stream-send", "net-sent", json::Value{{"stream_id", s}, {"data_b64", b64}, {"op_id", 4}});
  EXPECT_FALSE(again.applied_now);
  EXPECT_EQ(host->sent_on(s), "hello");
  EXPECT_TRUE(host->send_finished(s));

  // From here sends fail at the host, which again shows the bare text without an op_id and the
  // prefixed one with it.
  host->fail_sends("stream reset by peer");
  EXPECT_EQ(call_error("net-stream-send", json::Value{{"stream_id", s}, {"data_b64", b64}}), "stream reset by peer");
  EXPECT_EQ(call_error("net-stream-send", json::Value{{"stream_id", s}, {"data_b64", b64}, {"op_id", 5}}),
            "net-stream-send failed: stream reset by peer");

  // A done send is still done after a restart.
  restart();
  // The new host has no stream `s`, yet the command succeeds: the journal already holds op 4 as
  // done, and the reply needs nothing from the host. A repeated dial or stream-open differs, since
  // it has to name a connection or stream still held.
  auto after = call_as<NetSent>("net-stream-send", "net-sent", json::Value{{"stream_id", s}, {"data_b64", b64}, {"op_id", 4}});
  EXPECT_FALSE(after.applied_now);
  EXPECT_EQ(host->send_calls(), 0);
}

// "net-dial", "net-stream-open" and "net-stream-send" share one space of operation ids.
TEST_F(NetCommandsTest, OperationIdsAreSharedAcrossNetCommands) {
  const uint64_t conn = call_as<NetDialed>("net-dial", "net-dialed", dial_req(7)).conn_id;
  const uint64_t s = host->open_stream(conn).value();
  // Op 7 was applied as a dial, so this send counts as done although no byte went out: the reply
  // says applied_now false and the stream stays empty.
  auto sent = call_as<NetSent>("net-stream-send", "net-sent",
                               json::Value{{"stream_id", s}, {"data_b64", base64::encode("x")}, {"op_id", 7}});
  EXPECT_FALSE(sent.applied_now);
  EXPECT_EQ(host->send_calls(), 0);
  EXPECT_EQ(host->sent_on(s), "");
  // The journal has op 7 as applied, but the host holds no stream opened under it, so the command
  // fails just as it would after a restart.
  EXPECT_EQ(call_error("net-stream-open", json::Value{{"conn_id", conn}, {"op_id", 7}}),
            "stream-open op already applied but its stream is no longer held (broker restarted); retry with a fresh "
            "op_id");
}

TEST_F(NetCommandsTest, StreamsListsTheHostsTable) {
  EXPECT_EQ(json::dump(call("net-streams").payload), R"({"streams":[]})");
  const uint64_t conn = host->dial_loopback().conn_id;
  const uint64_t near = host->open_stream(conn).value();
  // The array payload is ignored, as the command takes none. Opening one loopback stream lists two
  // entries, and the end that open_stream returned is the second.
  auto reply = call_as<NetStreamsReply>("net-streams", "net-streams-reply", obj("[]"));
  EXPECT_EQ(reply.streams, host->list_streams());
  ASSERT_EQ(reply.streams.size(), 2u);
  EXPECT_EQ(reply.streams[1].stream_id, near);
}

// A subscription replays the held data from from_seq and then the end, without a reply.
TEST_F(NetCommandsTest, StreamSubscribeReplaysEndedStream) {
  const uint64_t conn = call_as<NetDialed>("net-dial", "net-dialed", dial_req(std::nullopt)).conn_id;
  const uint64_t s = host->open_stream(conn).value();
  // The chunks get sequence numbers 0, 1 and 2, so subscribing from 1 must skip "a", replay 1 and
  // 2, and then report the end with next_seq 3.
  for (std::string_view chunk : {"a", "bc", "def"}) host->deliver(s, chunk);
  host->finish_incoming(s);

  EXPECT_EQ(call_error("net-stream-subscribe", obj(R"({"stream_id":77,"from_seq":0})")), "no such stream 77");
  ASSERT_TRUE(client->send("net-stream-subscribe", json::Value{{"stream_id", s}, {"from_seq", 1}}).has_value());
  // Its answer marks the end of the replay. With four frames read, "brain-restarted" in fourth
  // place proves that the subscription sent no reply of its own.
  ASSERT_TRUE(client->send("brain-restart").has_value());
  std::vector<std::string> kinds;
  for (int i = 0; i < 4; ++i) {
    auto env = client->next();
    ASSERT_TRUE(env.has_value());
    kinds.push_back(env->kind);
    if (env->kind == "net-stream-data") {
      EXPECT_EQ(env->payload["seq"].get<uint64_t>(), i + 1u);
    } else if (env->kind == "net-stream-eof") {
      EXPECT_EQ(env->payload["next_seq"].get<uint64_t>(), 3u);
    }
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"net-stream-data", "net-stream-data", "net-stream-eof", "brain-restarted"}));
}

TEST_F(NetCommandsTest, PresenceSubscribeReplaysFromSeq) {
  const uint64_t c1 = call_as<NetDialed>("net-dial", "net-dialed", dial_req(std::nullopt)).conn_id;
  // The dial was presence event 0 and this close is event 1, so a subscription from 1 starts with
  // the disconnect.
  host->close_conn(c1);
  // The key is given twice with the same value, so the request means the same whichever one the
  // parse keeps.
  ASSERT_TRUE(client->send("net-presence-subscribe", obj(R"({"from_seq":1,"from_seq":1})")).has_value());
  auto env = client->next();
  ASSERT_TRUE(env.has_value());
  ASSERT_EQ(env->kind, "net-presence-event");
  auto ev = json::decode<NetPresenceEvent>(env->payload).value();
  EXPECT_EQ(ev, (NetPresenceEvent{1, "disconnected", c1, kPeer}));
  // Later events follow live.
  const uint64_t c2 = host->dial(*host->decode_addr(peer_addr).value()).value().conn_id;
  env = client->next();
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(json::decode<NetPresenceEvent>(env->payload).value(), (NetPresenceEvent{2, "connected", c2, kPeer}));
}

TEST_F(NetCommandsTest, PairJoinReplies) {
  struct Case {
    std::optional<PairJoinError> error;
    std::string reply;
  };
  // A refused join is still answered "pair-joined", with ok false and a class. Both busy rows
  // share the class "rate-limited", and retry_after_secs appears only when the wait is known. The
  // raw strings need the delimiter j because the wrong-code text contains a parenthesis followed
  // by a quote, which would end a plain one.
  const Case cases[] = {
      {std::nullopt, R"j({"ok":true,"detail":"joined subnet 'lab'"})j"},
      {PairJoinError::no_seed_holder("no answer"),
       R"j({"ok":false,"class":"no-seed-holder","detail":"no seed-holder found: no answer"})j"},
      {PairJoinError::wrong_code(),
       R"j({"ok":false,"class":"wrong-code","detail":"pairing confirmation failed (wrong code?)"})j"},
      {PairJoinError::busy(42), R"j({"ok":false,"class":"rate-limited","retry_after_secs":42,"detail":"rate-limited — retry in 42s"})j"},
      {PairJoinError::busy(std::nullopt),
       R"j({"ok":false,"class":"rate-limited","detail":"responder busy with another ceremony"})j"},
      {PairJoinError::unknown_subnet("lab"),
       R"j({"ok":false,"class":"unknown-subnet","detail":"responder holds no subnet 'lab'"})j"},
      {PairJoinError::clock_skew(),
       R"j({"ok":false,"class":"clock-skew","detail":"TOTP step rejected — check this machine's clock"})j"},
      {PairJoinError::other("meet server gone"), R"j({"ok":false,"class":"other","detail":"meet server gone"})j"},
  };
  for (const auto& cs : cases) {
    host->set_pair_join(cs.error);
    Envelope env = call("pair-join", obj(R"({"subnet":"lab","code":"123456","responder_addr":null})"));
    EXPECT_EQ(env.kind, "pair-joined");
    EXPECT_EQ(json::dump(env.payload), cs.reply);
  }
  auto last = host->last_pair_join().value();
  EXPECT_EQ(last.subnet, "lab");
  EXPECT_EQ(last.code, "123456");
  // The requests above carried "responder_addr":null, which counts as no address given.
  EXPECT_FALSE(last.responder_id.has_value());

  host->set_pair_join(std::nullopt);
  EXPECT_EQ(call("pair-join", json::Value{{"subnet", "lab"}, {"code", "1"}, {"responder_addr", peer_addr}}).kind,
            "pair-joined");
  EXPECT_EQ(host->last_pair_join()->responder_id, kPeer);
  // A responder address of the wrong type is an "error" event with a prefix naming that field, not
  // a "pair-joined" with ok false.
  auto bad = call_error("pair-join", obj(R"({"subnet":"lab","code":"1","responder_addr":5})"));
  EXPECT_EQ(bad, "bad pair-join responder_addr: invalid type: integer `5`, expected struct EndpointAddr");
}

}  // namespace
}  // namespace kov
