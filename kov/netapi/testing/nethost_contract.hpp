// What every NetHost must do for the broker, as a typed test suite that needs no peer
// (the node's loopback connection only). A host's test file instantiates it with a
// factory type whose `static std::shared_ptr<NetHost> make()` gives a fresh idle host:
//
//   struct MemFactory { static std::shared_ptr<NetHost> make() { ... } };
//   INSTANTIATE_TYPED_TEST_SUITE_P(Mem, NetHostContract, MemFactory);
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "kov/base/base64.hpp"
#include "kov/netapi/nethost_api.hpp"
#include "kov/proto/msg.hpp"
#include "kov/proto/testing/raw_client.hpp"

namespace kov::testing {

// Each test runs on a fixture of its own and so takes a new host from the factory. Because the
// base class depends on the template parameter, the test bodies must reach its members through
// this->.
template <class Factory>
class NetHostContract : public ::testing::Test {
 protected:
  std::shared_ptr<NetHost> host = Factory::make();

  static std::span<const uint8_t> bytes(std::string_view s) {
    return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }

  // The next frame must be "net-stream-data" for stream/seq carrying `data`.
  static void expect_data(RawClient& c, uint64_t stream, uint64_t seq, std::string_view data) {
    // Takes exactly one frame, so an unexpected frame in between fails the check. A failed ASSERT
    // returns from this helper only; the calling test carries on.
    auto env = c.next();
    ASSERT_TRUE(env.has_value()) << "no net-stream-data";
    ASSERT_EQ(env->kind, "net-stream-data");
    auto d = json::decode<NetStreamData>(env->payload);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->stream_id, stream);
    EXPECT_EQ(d->seq, seq);
    EXPECT_EQ(d->data_b64, base64::encode(data));
  }
  // next_seq is the number the next chunk would have had, which equals the count of chunks: 2
  // after seq 0 and 1.
  static void expect_eof(RawClient& c, uint64_t stream, uint64_t next_seq) {
    auto env = c.next();
    ASSERT_TRUE(env.has_value()) << "no net-stream-eof";
    ASSERT_EQ(env->kind, "net-stream-eof");
    auto e = json::decode<NetStreamEof>(env->payload);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->stream_id, stream);
    EXPECT_EQ(e->next_seq, next_seq);
  }
};

// Declares the suite without types; each host's test file supplies its factory later.
TYPED_TEST_SUITE_P(NetHostContract);

TYPED_TEST_P(NetHostContract, LoopbackConnectionIsMadeOnce) {
  auto& h = *this->host;
  // Growth is measured from the starting count, so the test does not assume that the table begins
  // empty.
  const uint64_t before = h.conn_count();
  NetConn first = h.dial_loopback();
  EXPECT_EQ(h.conn_count(), before + 1);
  NetConn second = h.dial_loopback();
  EXPECT_EQ(second, first);
  EXPECT_EQ(h.conn_count(), before + 1);
  EXPECT_EQ(first.remote_id_hex, h.node_id_hex());
  EXPECT_EQ(h.node_id_hex().size(), 64u);
  EXPECT_EQ(h.conn_remote_id(first.conn_id), h.node_id_hex());
  EXPECT_TRUE(h.conn_remote_addr(first.conn_id).is_null());
}

TYPED_TEST_P(NetHostContract, LoopbackStreamPairCarriesBytesAndEnd) {
  auto& h = *this->host;
  NetConn self = h.dial_loopback();
  auto near = h.open_stream(self.conn_id);
  ASSERT_TRUE(near.has_value()) << near.error().text;
  // The far end must be registered immediately before the near one, so its id is one lower: near 2
  // means far 1. The other stream tests use the same rule.
  const uint64_t far = *near - 1;
  bool saw_near = false, saw_far = false;
  for (const auto& s : h.list_streams()) {
    if (s.stream_id == *near) {
      saw_near = true;
      EXPECT_TRUE(s.initiated_locally);
    } else if (s.stream_id == far) {
      saw_far = true;
      EXPECT_FALSE(s.initiated_locally);
    } else {
      // Rows of other streams are skipped, so a host may list more than this pair.
      continue;
    }
    EXPECT_EQ(s.conn_id, self.conn_id);
    EXPECT_EQ(s.remote_id_hex, h.node_id_hex());
  }
  EXPECT_TRUE(saw_near && saw_far);

  // One subscriber live, then a later one replaying from seq 1.
  auto live = writer_and_client();
  // Subscribed before anything is sent, so the frames below arrive live and not by replay.
  ASSERT_TRUE(h.subscribe_stream(far, live.writer, 0).has_value());
  ASSERT_TRUE(h.send(*near, this->bytes("abc"), false).has_value());
  this->expect_data(*live.client, far, 0, "abc");
  // One send carries both data and the end: the chunk must come first as seq 1, then the end with
  // next_seq 2.
  ASSERT_TRUE(h.send(*near, this->bytes("de"), true).has_value());
  this->expect_data(*live.client, far, 1, "de");
  this->expect_eof(*live.client, far, 2);

  auto late = writer_and_client();
  // The stream has already ended here, so both frames come from the replay: from_seq 1 leaves out
  // "abc" at seq 0, and the end is still announced.
  ASSERT_TRUE(h.subscribe_stream(far, late.writer, 1).has_value());
  this->expect_data(*late.client, far, 1, "de");
  this->expect_eof(*late.client, far, 2);
  for (const auto& s : h.list_streams()) {
    if (s.stream_id != far) continue;
    EXPECT_EQ(s.next_seq, 2u);
    EXPECT_TRUE(s.finished);
  }
}

TYPED_TEST_P(NetHostContract, EmptySendWithFinishEndsTheStream) {
  auto& h = *this->host;
  auto near = h.open_stream(h.dial_loopback().conn_id);
  ASSERT_TRUE(near.has_value());
  auto sub = writer_and_client();
  ASSERT_TRUE(h.subscribe_stream(*near - 1, sub.writer, 0).has_value());
  // With no bytes there must be no data frame. The first frame is the end, and its next_seq is 0
  // because no chunk was stored.
  ASSERT_TRUE(h.send(*near, {}, true).has_value());
  this->expect_eof(*sub.client, *near - 1, 0);
}

TYPED_TEST_P(NetHostContract, UnknownIdsAreNotFound) {
  auto& h = *this->host;
  // No connection has been made on this host, so the id 42 cannot be in its table.
  auto open = h.open_stream(42);
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error().text, "no such conn 42");
  EXPECT_EQ(open.error().kind, IoKind::NotFound);
  auto send = h.send(4242, this->bytes("x"), false);
  ASSERT_FALSE(send.has_value());
  EXPECT_EQ(send.error().text, "no such stream 4242");
  EXPECT_EQ(send.error().kind, IoKind::NotFound);
  auto sub = writer_and_client();
  auto subscribe = h.subscribe_stream(4242, sub.writer, 0);
  ASSERT_FALSE(subscribe.has_value());
  EXPECT_EQ(subscribe.error().text, "no such stream 4242");
  h.unsubscribe_streams(4242, sub.writer);  // ignored
  EXPECT_FALSE(h.conn_remote_id(42).has_value());
  EXPECT_TRUE(h.conn_remote_addr(42).is_null());
}

TYPED_TEST_P(NetHostContract, OperationMapsKeepTheLastRecord) {
  auto& h = *this->host;
  EXPECT_FALSE(h.dial_op_conn(1).has_value());
  EXPECT_FALSE(h.stream_op_stream(1).has_value());
  h.record_dial_op(1, 5);
  h.record_dial_op(1, 6);
  // Uses the same operation id as the dial records, which shows that the two maps are separate: 1
  // gives connection 6 in one and stream 9 in the other.
  h.record_stream_op(1, 9);
  EXPECT_EQ(h.dial_op_conn(1), 6u);
  EXPECT_EQ(h.stream_op_stream(1), 9u);
  EXPECT_FALSE(h.dial_op_conn(2).has_value());
}

// Unsubscribing removes only the given connection's own subscription.
TYPED_TEST_P(NetHostContract, UnsubscribeIsByWriterIdentity) {
  using namespace std::chrono_literals;
  auto& h = *this->host;
  auto near = h.open_stream(h.dial_loopback().conn_id);
  ASSERT_TRUE(near.has_value());
  const uint64_t far = *near - 1;
  auto a = writer_and_client();
  auto b = writer_and_client();
  ASSERT_TRUE(h.subscribe_stream(far, a.writer, 0).has_value());
  // The loopback dial logs no presence event, so this adds no frame ahead of the stream data
  // expected below.
  h.subscribe_presence(a.writer, 0);
  // b never subscribed, so these two calls must leave a in place; the data frame that a receives
  // next proves it for the stream.
  h.unsubscribe_streams(far, b.writer);
  h.unsubscribe_presence(b.writer);
  ASSERT_TRUE(h.send(*near, this->bytes("1"), false).has_value());
  this->expect_data(*a.client, far, 0, "1");

  h.unsubscribe_streams(far, a.writer);
  // The chunk is stored as seq 1 although nobody is subscribed, which is why the next one is seq
  // 2.
  ASSERT_TRUE(h.send(*near, this->bytes("2"), false).has_value());
  EXPECT_FALSE(a.client->next(200ms).has_value());

  // A later subscriber replaces the earlier one, which then hears nothing more.
  ASSERT_TRUE(h.subscribe_stream(far, a.writer, 2).has_value());
  // Starting at 2 skips the held chunks "1" and "2", so neither subscription replays anything and
  // the first frame b sees is "3".
  ASSERT_TRUE(h.subscribe_stream(far, b.writer, 2).has_value());
  ASSERT_TRUE(h.send(*near, this->bytes("3"), false).has_value());
  this->expect_data(*b.client, far, 2, "3");
  // a was replaced without unsubscribing, so silence here shows that the stream has one subscriber
  // at most.
  EXPECT_FALSE(a.client->next(200ms).has_value());
}

// gtest needs every test of the suite named here and reports an error for one left out, so a new
// test must be added to this list too.
REGISTER_TYPED_TEST_SUITE_P(NetHostContract, LoopbackConnectionIsMadeOnce, LoopbackStreamPairCarriesBytesAndEnd,
                            EmptySendWithFinishEndsTheStream, UnknownIdsAreNotFound, OperationMapsKeepTheLastRecord,
                            UnsubscribeIsByWriterIdentity);

}  // namespace kov::testing
