#include "kov/broker/broker.hpp"

#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kov/base/fd.hpp"
#include "kov/broker/testing/broker_harness.hpp"
#include "kov/netapi/testing/mem_nethost.hpp"
#include "kov/proto/codec.hpp"
#include "kov/proto/msg.hpp"
#include "kov/proto/testing/raw_client.hpp"
#include "kov/proto/testing/streams.hpp"

namespace kov {
namespace {

using namespace std::chrono_literals;
using testing::error_message;
using testing::frame_bytes;

class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override { broker = harness.start(host); }

  // Sends "brain-restart" and expects its reply to be the very next frame: whatever was
  // sent before it answered nothing.
  void expect_next_is_restart_reply(testing::RawClient& c) {
    ASSERT_TRUE(c.send("brain-restart", json::Value{{"ignored", 1}}).has_value());
    auto env = c.next();
    ASSERT_TRUE(env.has_value());
    EXPECT_EQ(env->kind, "brain-restarted");
    EXPECT_EQ(json::dump(env->payload), R"({"honored":false})");
  }

  testing::BrokerHarness harness;
  std::shared_ptr<testing::MemNetHost> host = std::make_shared<testing::MemNetHost>();
  std::shared_ptr<Broker> broker;
};

// A connection whose first frame is not an acceptable hello is closed without a frame.
TEST_F(BrokerTest, BadHelloClosesSilently) {
  const std::string cases[] = {
      frame_bytes(R"({"protocol_version":1,"kind":"spawn","payload":{"program":"sh"}})"),
      frame_bytes(R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":0,"role":"brain"}})"),
      frame_bytes(R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"broker"}})"),
      frame_bytes(R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"Brain"}})"),
      frame_bytes("not json"),
      std::string("\x01\x00\x00\x01", 4),  // 16777217: above the limit
  };
  for (const auto& bytes : cases) {
    auto c = testing::RawClient::connect("broker");
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE((*c)->send_raw(bytes).has_value());
    EXPECT_TRUE((*c)->closed_without_frame()) << bytes;
  }
  // The broker itself carries on.
  auto good = harness.client();
  expect_next_is_restart_reply(*good);
}

TEST_F(BrokerTest, AcceptsAnyHelloVersionFromOne) {
  for (const char* version : {"2", "4294967295"}) {
    auto c = testing::RawClient::connect("broker");
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE((*c)->send("hello", json::parse(fmt::format(R"({{"protocol_version":{},"role":"brain","x":1}})",
                                                           version))
                                          .value())
                    .has_value());
    expect_next_is_restart_reply(**c);
  }
}

// Unknown and failing commands are answered with one "error" each; the connection stays.
TEST_F(BrokerTest, ErrorsKeepTheConnection) {
  auto c = harness.client();
  struct Case {
    std::string kind;
    json::Value payload;
    std::string message;
  };
  const Case cases[] = {
      {"Spawn", nullptr, R"(unknown command kind "Spawn")"},
      {"a\"b\\c\n", nullptr, R"(unknown command kind "a\"b\\c\n")"},
      {"", nullptr, R"(unknown command kind "")"},
      {"net-dial", json::Value::object(), "bad net-dial payload: missing field `addr`"},
      {"net-stream-open", json::Value{{"conn_id", 42}}, "no such conn 42"},
      {"spawn", json::Value{{"program", "sh"}}, "bad spawn payload: missing field `rows`"},
  };
  for (const auto& cs : cases) {
    ASSERT_TRUE(c->send(cs.kind, cs.payload).has_value());
    EXPECT_EQ(error_message(c->next()), cs.message) << cs.kind;
  }
  expect_next_is_restart_reply(*c);
}

// A frame that cannot be read ends the connection without an "error" event.
TEST_F(BrokerTest, UnreadableFrameEndsConnectionSilently) {
  const std::string cases[] = {
      std::string("\x01\x00\x00\x01", 4),
      frame_bytes(R"({"protocol_version":1,"kind":"sessions","kind":"x"})"),
      frame_bytes(R"({"kind":"sessions"})"),
      frame_bytes(""),
  };
  for (const auto& bytes : cases) {
    auto c = harness.client();
    ASSERT_TRUE(c->send_raw(bytes).has_value());
    EXPECT_TRUE(c->closed_without_frame()) << bytes;
  }
}

// Commands that answer nothing on success: the next frame is the following command's reply.
TEST_F(BrokerTest, SilentCommandsAnswerNothing) {
  auto c = harness.client();
  ASSERT_TRUE(c->send("net-dial-loopback").has_value());
  auto dialed = json::decode<NetDialed>(c->next().value_or(Envelope()).payload);
  ASSERT_TRUE(dialed.has_value());
  ASSERT_TRUE(c->send("net-stream-open", json::Value{{"conn_id", dialed->conn_id}}).has_value());
  auto opened = json::decode<NetStreamOpened>(c->next().value_or(Envelope()).payload);
  ASSERT_TRUE(opened.has_value());

  ASSERT_TRUE(c->send("net-stream-subscribe", json::Value{{"stream_id", opened->stream_id}, {"from_seq", 0}}));
  ASSERT_TRUE(c->send("net-presence-subscribe", json::Value{{"from_seq", 0}}));
  ASSERT_TRUE(c->send("net-stream-send", json::Value{{"stream_id", opened->stream_id}, {"data_b64", "aGk="}}));
  expect_next_is_restart_reply(*c);
  EXPECT_EQ(host->list_streams().front().next_seq, 1u);  // the send went out
}

TEST_F(BrokerTest, SessionsAnswersTheTable) {
  auto c = harness.client();
  ASSERT_TRUE(c->send("sessions", json::Value{{"junk", true}}).has_value());
  auto env = c->next();
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->kind, "sessions-reply");
  EXPECT_EQ(json::dump(env->payload), R"({"sessions":[]})");
}

// After a client goes, its stream and presence subscriptions are released; a stream that
// another connection took over keeps that subscriber, and the other connection works on.
TEST_F(BrokerTest, DisconnectReleasesOnlyItsOwnSubscriptions) {
  NetConn self = host->dial_loopback();
  const uint64_t s1 = host->open_stream(self.conn_id).value();
  const uint64_t s2 = host->open_stream(self.conn_id).value();

  auto a = harness.client();
  auto b = harness.client();
  for (uint64_t s : {s1, s2})
    ASSERT_TRUE(a->send("net-stream-subscribe", json::Value{{"stream_id", s}, {"from_seq", 0}}).has_value());
  ASSERT_TRUE(a->send("net-presence-subscribe", json::Value{{"from_seq", 0}}).has_value());
  expect_next_is_restart_reply(*a);
  ASSERT_TRUE(b->send("net-stream-subscribe", json::Value{{"stream_id", s2}, {"from_seq", 0}}).has_value());
  expect_next_is_restart_reply(*b);
  ConnWriterPtr b_writer = host->stream_subscriber(s2);
  ASSERT_TRUE(b_writer);
  ASSERT_TRUE(host->stream_subscriber(s1));
  ASSERT_TRUE(host->presence_subscriber());

  a.reset();  // disconnects
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while ((host->stream_subscriber(s1) || host->presence_subscriber()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(host->stream_subscriber(s1));
  EXPECT_FALSE(host->presence_subscriber());
  EXPECT_EQ(host->stream_subscriber(s2), b_writer);
  expect_next_is_restart_reply(*b);
}

// ------------------------------------------------------------ binding

TEST(BrokerBind, JournalFailureFailsBindingAndFreesTheName) {
  testing::BrokerHarness harness;
  auto not_dir = harness.dir().path() / "file";
  ASSERT_TRUE(fdio::write_all(UniqueFd(::open(not_dir.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)).get(), "x"));
  auto host = std::make_shared<testing::MemNetHost>();
  std::weak_ptr<testing::MemNetHost> weak = host;
  auto b = Broker::bind("bind-test", (not_dir / "effects.log").string(), std::move(host));
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(weak.expired());  // a failed binding drops the host it was given
  // The listener opened on the way was closed again: the name can be bound now.
  auto again = Broker::bind("bind-test", harness.journal_path(), nullptr);
  EXPECT_TRUE(again.has_value()) << (again ? "" : again.error().text);
}

}  // namespace
}  // namespace kov
