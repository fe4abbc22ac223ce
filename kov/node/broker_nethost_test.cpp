// The network host driven through brokers: two nodes in this process, each a QUIC host
// under a broker, driven by raw clients through the net commands.
#include "kov/nethost/nethost.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kov/base/base64.hpp"
#include "kov/base/threads.hpp"
#include "kov/node/testing/two_nodes.hpp"
#include "kov/endpoint/testing/silent_peer.hpp"
#include "kov/proto/testing/raw_client.hpp"
#include "kov/proto/testing/stalled_client.hpp"

namespace kov {
namespace {

using namespace std::chrono_literals;
using testing::err_text;
using testing::loopback_host;
using testing::next_presence;
using testing::RawClient;
using testing::read_stream;
using testing::Received;
using testing::send_payload;
using testing::streams_of;
using testing::TwoNodes;
using testing::wait_stream;

// Connections come to `host` and go, `n` of them, each from a host of its own that closes
// its connection as it goes: each one gives `host` two presence events.
void dial_and_leave(QuicNetHost& host, int n) {
  auto addr = host.decode_addr(host.local_addr());
  ASSERT_TRUE(addr.has_value());
  for (int i = 0; i < n; ++i) {
    auto c = loopback_host();
    ASSERT_TRUE(c);
    auto conn = c->dial(**addr);
    ASSERT_TRUE(conn.has_value()) << "dial " << i << ": " << conn.error().text;
  }
}

TEST_F(TwoNodes, StreamCarriesChunksAndTheEndBothWaysWithReplay) {
  const auto sa = status(*a), sb = status(*b);
  EXPECT_TRUE(sa.enabled);
  ASSERT_TRUE(sb.node_id_hex.has_value());
  EXPECT_EQ(sb.conn_count, 0u);

  NetDialed dialed = dial_b();
  EXPECT_EQ(dialed.remote_id_hex, *sb.node_id_hex);
  EXPECT_FALSE(dialed.remote_addr.is_null());
  const uint64_t sid = open(*a, dialed.conn_id);

  // Two sends, the second only after the first has arrived, so they are two chunks.
  ASSERT_TRUE(a->send("net-stream-send", send_payload(sid, "hello ", false)).has_value());
  auto far = wait_stream(*b, [](const NetStreamInfo& s) { return !s.initiated_locally && s.next_seq >= 1; });
  ASSERT_TRUE(far.has_value());
  EXPECT_EQ(far->remote_id_hex, *sa.node_id_hex);
  EXPECT_EQ(status(*b).conn_count, 1u);
  ASSERT_TRUE(a->send("net-stream-send", send_payload(sid, "world", true)).has_value());
  ASSERT_TRUE(wait_stream(*b, [&](const NetStreamInfo& s) { return s.stream_id == far->stream_id && s.finished; }));

  ASSERT_TRUE(b->send("net-stream-subscribe", json::encode(NetStreamSubscribeReq{far->stream_id, 0})).has_value());
  Received all = read_stream(*b, far->stream_id);
  EXPECT_EQ(all.bytes, "hello world");
  ASSERT_TRUE(all.eof_next_seq.has_value());
  ASSERT_GE(*all.eof_next_seq, 2u);
  EXPECT_EQ(all.seqs.size(), *all.eof_next_seq);

  // A later subscription replays from its seq only.
  ASSERT_TRUE(b->send("net-stream-subscribe", json::encode(NetStreamSubscribeReq{far->stream_id, 1})).has_value());
  Received tail = read_stream(*b, far->stream_id);
  EXPECT_EQ(all.bytes.substr(6), "world");
  EXPECT_EQ(tail.seqs.front(), 1u);
  EXPECT_EQ(tail.eof_next_seq, all.eof_next_seq);
  EXPECT_EQ(all.bytes.substr(all.bytes.size() - tail.bytes.size()), tail.bytes);

  // The other direction, on the same stream: b answers, a receives it live.
  ASSERT_TRUE(a->send("net-stream-subscribe", json::encode(NetStreamSubscribeReq{sid, 0})).has_value());
  ASSERT_TRUE(b->send("net-stream-send", send_payload(far->stream_id, "back", true)).has_value());
  Received back = read_stream(*a, sid);
  EXPECT_EQ(back.bytes, "back");
  EXPECT_TRUE(back.eof_next_seq.has_value());
}

TEST_F(TwoNodes, PresenceShowsConnectedThenDisconnected) {
  ASSERT_TRUE(b->send("net-presence-subscribe", json::encode(NetPresenceSubscribeReq{0})).has_value());
  // A third host without a broker, so that the test can drop it.
  auto c = loopback_host();
  ASSERT_TRUE(c);
  auto addr = c->decode_addr(host_b->local_addr());
  ASSERT_TRUE(addr.has_value());
  auto conn = c->dial(**addr);
  ASSERT_TRUE(conn.has_value()) << conn.error().text;
  auto up = next_presence(*b);
  ASSERT_TRUE(up.has_value());
  EXPECT_EQ(up->kind, "connected");
  EXPECT_EQ(up->remote_id_hex, c->node_id_hex());
  const std::string c_hex = c->node_id_hex();
  c.reset();  // closes its endpoint
  auto down = next_presence(*b);
  ASSERT_TRUE(down.has_value());
  EXPECT_EQ(down->kind, "disconnected");
  EXPECT_EQ(down->conn_id, up->conn_id);
  EXPECT_EQ(down->seq, up->seq + 1);
  EXPECT_FALSE(host_b->conn_remote_id(up->conn_id).has_value());
  EXPECT_TRUE(host_b->conn_remote_addr(up->conn_id).is_null());

  // Re-subscribing from the start replays both.
  ASSERT_TRUE(b->send("net-presence-subscribe", json::encode(NetPresenceSubscribeReq{0})).has_value());
  auto again = next_presence(*b);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->kind, "connected");
  EXPECT_EQ(again->remote_id_hex, c_hex);
}

TEST_F(TwoNodes, OperationIdsAnswerTheFirstResultOnRetry) {
  NetDialed first = dial_b(7);
  EXPECT_TRUE(first.applied_now);
  NetDialed retry = dial_b(7);
  EXPECT_FALSE(retry.applied_now);
  EXPECT_EQ(retry.conn_id, first.conn_id);
  EXPECT_EQ(status(*a).conn_count, 1u);

  const uint64_t s1 = open(*a, first.conn_id, 8);
  const uint64_t s2 = open(*a, first.conn_id, 8);
  EXPECT_EQ(s1, s2);
  size_t local = 0;
  for (const auto& s : streams_of(*a)) local += s.initiated_locally ? 1 : 0;
  EXPECT_EQ(local, 1u);
}

TEST_F(TwoNodes, LoopbackConnectionThroughTheBroker) {
  auto env = a->request("net-dial-loopback", nullptr, "net-dialed");
  ASSERT_EQ(env.kind, "net-dialed") << err_text(env);
  auto self = json::decode<NetDialed>(env.payload).value();
  EXPECT_EQ(self.remote_id_hex, host_a->node_id_hex());
  EXPECT_TRUE(self.remote_addr.is_null());
  const uint64_t near = open(*a, self.conn_id);
  ASSERT_TRUE(a->send("net-stream-subscribe", json::encode(NetStreamSubscribeReq{near - 1, 0})).has_value());
  ASSERT_TRUE(a->send("net-stream-send", send_payload(near, "to myself", true)).has_value());
  Received r = read_stream(*a, near - 1);
  EXPECT_EQ(r.bytes, "to myself");
  EXPECT_EQ(r.eof_next_seq, 1u);
}

TEST_F(TwoNodes, UnresponsivePeerFailsAtTheBound) {
  const testing::SilentPeer dead = testing::silent_peer();
  ASSERT_TRUE(dead.addr.has_transport());
  json::Value silent = EndpointAddr::json_encode(dead.addr);
  host_a->set_op_bound_for_testing(300ms);
  NetDialReq req;
  req.addr = silent;
  const auto t0 = std::chrono::steady_clock::now();
  auto env = a->request("net-dial", json::encode(req), "net-dialed");
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(err_text(env),
            "broker QUIC op exceeded the 300ms bound (peer unresponsive) — failing as an ordinary per-peer error");
  EXPECT_LT(took, 3s);
  EXPECT_EQ(status(*a).conn_count, 0u);
}

TEST_F(TwoNodes, APresenceSubscriberThatNeverReadsHoldsUpNoConnection) {
  // b's presence subscriber is a client whose socket is full and who never reads.
  auto stalled = testing::stalled_client(true);
  host_b->subscribe_presence(stalled.writer, 0);

  // Connections come to b and go, more of them than b has runtime threads: each one is a
  // presence event that the client cannot take.
  ASSERT_NO_FATAL_FAILURE(dial_and_leave(*host_b, 3));

  // b is still reached, and still dials, and bytes still move on its connections.
  auto far = send_to_b("still moving");
  ASSERT_TRUE(far.has_value());
  ASSERT_TRUE(b->send("net-stream-subscribe", json::encode(NetStreamSubscribeReq{far->stream_id, 0})).has_value());
  EXPECT_EQ(read_stream(*b, far->stream_id).bytes, "still moving");
  auto a_addr = host_b->decode_addr(host_a->local_addr());
  ASSERT_TRUE(a_addr.has_value());
  auto out = host_b->dial(**a_addr);
  ASSERT_TRUE(out.has_value()) << out.error().text;

  // The log kept every event: once the stalled client has gone, a client subscribing from
  // the start gets them all, in order. Each visitor that b admitted came and went (one that
  // closed before b had admitted it leaves no trace, as on a loaded machine), then a and b
  // dialled each other, and those two connections, both with a's id, stay.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (host_b->conn_count() != 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(host_b->conn_count(), 2u);
  { LocalStream gone = std::move(stalled.far); }
  ASSERT_TRUE(b->send("net-presence-subscribe", json::encode(NetPresenceSubscribeReq{0})).has_value());
  const std::string a_id = host_a->node_id_hex();
  std::vector<NetPresenceEvent> events;
  std::map<uint64_t, std::string> last_kind;
  auto settled = [&] {
    size_t open_to_a = 0;
    for (const auto& ev : events) {
      if (ev.remote_id_hex == a_id && last_kind[ev.conn_id] == "connected" && ev.kind == "connected") ++open_to_a;
    }
    return open_to_a == 2 && std::all_of(events.begin(), events.end(), [&](const NetPresenceEvent& ev) {
             return ev.remote_id_hex == a_id || last_kind[ev.conn_id] == "disconnected";
           });
  };
  std::string seen;
  while (!settled()) {
    auto ev = next_presence(*b);
    if (!ev) break;
    seen += fmt::format(" {}:{}:{}", ev->seq, ev->kind, ev->conn_id);
    auto& last = last_kind[ev->conn_id];
    EXPECT_EQ(last, ev->kind == "connected" ? "" : "connected") << "conn " << ev->conn_id;
    EXPECT_EQ(ev->seq, events.size()) << "events" << seen;
    last = ev->kind;
    events.push_back(*ev);
  }
  ASSERT_TRUE(settled()) << "events" << seen;
  EXPECT_LE(last_kind.size(), 5u) << "events" << seen;
}

// A subscription's writer thread is started by the subscribe call itself, on the broker's
// thread: when it cannot start, the client hears an "error" naming the failure, nothing is
// subscribed, and no runtime thread of the host ever writes to the client instead. The
// second presence subscriber refused never reads its full socket, so a write to it on a
// runtime thread would stall the host for good.
TEST_F(TwoNodes, AFeedWriterThatCannotStartFailsItsSubscription) {
  const std::string refusal = "could not start the feed writer thread: Resource temporarily unavailable";
  threads::fail_next_starts_for_testing("feed writer", 1000);
  Envelope env = b->request("net-presence-subscribe", json::encode(NetPresenceSubscribeReq{0}), "net-presence-event");
  EXPECT_EQ(err_text(env), refusal);
  auto stalled = testing::stalled_client(true);
  auto refused = host_b->subscribe_presence(stalled.writer, 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, refusal);

  // Connections come to b and go, more of them than b has runtime threads, each one a
  // presence event.
  ASSERT_NO_FATAL_FAILURE(dial_and_leave(*host_b, 3));

  // b still serves: a reaches it and sends on a stream, whose subscription is refused the
  // same way while writers cannot start and served once they can.
  auto far = send_to_b("still moving");
  ASSERT_TRUE(far.has_value());
  env = b->request("net-stream-subscribe", json::encode(NetStreamSubscribeReq{far->stream_id, 0}), "net-stream-data");
  EXPECT_EQ(err_text(env), refusal);
  threads::fail_next_starts_for_testing("feed writer", 0);
  ASSERT_TRUE(b->send("net-stream-subscribe", json::encode(NetStreamSubscribeReq{far->stream_id, 0})).has_value());
  EXPECT_EQ(read_stream(*b, far->stream_id).bytes, "still moving");
  // Nothing reached the refused client: its socket holds the filler alone.
  RawClient client(std::move(stalled.far));
  while (auto got = client.next(300ms)) ASSERT_EQ(got->kind, testing::kFillerKind);
}

// Bytes that are one stream's: its id and its number in the test, repeated.
std::string stream_bytes(size_t size, uint64_t tag) {
  std::string s;
  while (s.size() < size) s += fmt::format("{}:", tag);
  s.resize(size);
  return s;
}

// Subscribes a fresh client to the stream from the start and returns the data it is sent:
// up to the end of the stream, or, for a stream still open, `want` bytes (or what came).
std::string replay(NetHost& host, uint64_t stream_id, size_t want = SIZE_MAX) {
  auto sub = testing::writer_and_client();
  EXPECT_TRUE(host.subscribe_stream(stream_id, sub.writer, 0).has_value());
  std::string got;
  while (got.size() < want) {
    // Every stream ends in "net-stream-eof"; the wait only bounds a busy machine's delay.
    auto env = sub.client->next(30s);
    if (!env || env->kind == "net-stream-eof") break;
    if (env->kind != "net-stream-data") continue;
    auto raw = base64::decode(json::decode<NetStreamData>(env->payload)->data_b64);
    got.append(raw->begin(), raw->end());
  }
  return got;
}

TEST_F(TwoNodes, FinishedStreamsFromAPeerKeepABoundedAmountBuffered) {
  auto b_addr = host_a->decode_addr(host_b->local_addr());
  ASSERT_TRUE(b_addr.has_value());
  auto conn = host_a->dial(**b_addr);
  ASSERT_TRUE(conn.has_value()) << conn.error().text;
  auto send = [&](uint64_t stream, const std::string& data, bool finish) {
    auto st = host_a->send(stream, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()), finish);
    EXPECT_TRUE(st.has_value()) << st.error().text;
  };
  // Waits until b lists `n` streams from a, every one but the live one finished.
  auto wait_listed = [&](size_t n) -> std::vector<NetStreamInfo> {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      auto rows = host_b->list_streams();
      size_t finished = 0;
      for (const auto& r : rows) finished += r.finished ? 1 : 0;
      if ((rows.size() == n && finished + 1 == n) || std::chrono::steady_clock::now() > deadline) return rows;
      std::this_thread::sleep_for(5ms);
    }
  };

  // A stream that stays open, then finished streams of 1 MiB each, half as much again as a
  // connection may keep buffered (each holds at least its megabyte); b's client reads every
  // other one as it ends.
  auto live = host_a->open_stream(conn->conn_id);
  ASSERT_TRUE(live.has_value());
  const std::string live_data = stream_bytes(100'000, 0);
  send(*live, live_data, false);
  ASSERT_EQ(wait_listed(1).size(), 1u);
  constexpr size_t kStreams = 24;
  constexpr size_t kSize = size_t{1} << 20;
  for (size_t i = 1; i <= kStreams; ++i) {
    auto s = host_a->open_stream(conn->conn_id);
    ASSERT_TRUE(s.has_value());
    send(*s, stream_bytes(kSize, i), true);
    auto rows = wait_listed(i + 1);
    ASSERT_EQ(rows.size(), i + 1);
    if (i % 2 == 1) {
      uint64_t newest = 0;
      for (const auto& r : rows) newest = std::max(newest, r.stream_id);
      EXPECT_EQ(replay(*host_b, newest), stream_bytes(kSize, i)) << "stream " << i;
    }
  }

  // Every row is still listed as it was; what b still holds for replay is bounded, the
  // open stream's data and the newest stream's are whole.
  auto rows = host_b->list_streams();
  ASSERT_EQ(rows.size(), kStreams + 1);
  std::sort(rows.begin(), rows.end(), [](const auto& x, const auto& y) { return x.stream_id < y.stream_id; });
  size_t held = 0;
  for (const auto& r : rows) {
    EXPECT_EQ(r.conn_id, conn->conn_id);
    EXPECT_FALSE(r.initiated_locally);
    EXPECT_GE(r.next_seq, 1u);
    const bool is_live = r.stream_id == rows.front().stream_id;
    EXPECT_EQ(r.finished, !is_live);
    const std::string data = is_live ? replay(*host_b, r.stream_id, live_data.size()) : replay(*host_b, r.stream_id);
    if (is_live) {
      EXPECT_EQ(data, live_data);
    }
    if (r.stream_id == rows.back().stream_id) {
      EXPECT_EQ(data, stream_bytes(kSize, kStreams));
    }
    held += data.size();
  }
  EXPECT_LE(held, size_t{16} << 20);
}

}  // namespace
}  // namespace kov
