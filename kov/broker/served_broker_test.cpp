#include "kov/broker/served_broker.hpp"

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kov/base/mutex.hpp"
#include "kov/base/threads.hpp"
#include "kov/base/testing/eventually.hpp"
#include "kov/broker/broker_sessions.hpp"
#include "kov/broker/testing/broker_harness.hpp"
#include "kov/proto/testing/raw_client.hpp"

namespace kov {
namespace {

using testing::eventually;

using namespace std::chrono_literals;
using testing::RawClient;

// A stop ends within milliseconds; the bound only keeps a fault from hanging the test.
constexpr auto kStopBound = 20s;

// The broker ended the connection: what it sent before is taken, then the stream ends.
bool ended_by_broker(RawClient& c) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (c.next(100ms)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
  return c.closed_without_frame(10s);
}

const json::Value kLongProgram = {
    {"program", "/bin/sh"}, {"args", {"-c", "echo up; exec sleep 1000"}}, {"rows", 24}, {"cols", 80}};

class ServedBrokerTest : public ::testing::Test {
 protected:
  // Binds a broker called `name` on a home of the same name, without network.
  Result<ServedBroker> bind(const std::string& name) {
    return ServedBroker::bind(name, harness.journal_path(name), nullptr);
  }
  // The harness gives the socket directory and the homes; it serves no broker here.
  testing::BrokerHarness harness;
};

// A stop ends every connection the broker serves (a controller and a viewer of a live
// session, and a client that never said hello), closes the listener and drops the broker
// on the stopping thread; the session's program runs on.
TEST_F(ServedBrokerTest, StopEndsLiveConnectionsAndLeavesSessionsRunning) {
  auto served = bind("live");
  ASSERT_TRUE(served);
  ASSERT_TRUE(served->serve());
  const std::string path = *served->socket_path();
  const std::weak_ptr<Broker> weak = served->broker();

  auto controller = harness.client("live");
  ASSERT_TRUE(controller);
  const Envelope spawned = controller->request("spawn", kLongProgram, "spawned");
  ASSERT_EQ(spawned.kind, "spawned");
  const uint64_t id = spawned.payload["session_id"].get<uint64_t>();
  const pid_t pid = spawned.payload["pid"].get<pid_t>();
  // Accepted before the viewer, whose answer thus shows that its thread waits for a hello.
  auto silent = RawClient::connect("live");
  ASSERT_TRUE(silent);
  auto viewer = harness.client("live");
  ASSERT_TRUE(viewer);
  ASSERT_EQ(viewer->request("subscribe", {{"session_id", id}, {"from_seq", 0}, {"intent", "viewer"}}, "subscribed")
                .kind,
            "subscribed");

  ASSERT_TRUE(served->stop(std::chrono::steady_clock::now() + kStopBound));
  EXPECT_EQ(served->broker(), nullptr);
  EXPECT_TRUE(weak.expired()) << "the broker is dropped by the stop";
  EXPECT_FALSE(std::filesystem::exists(path)) << "the listener is closed";
  EXPECT_TRUE(ended_by_broker(*controller));
  EXPECT_TRUE(ended_by_broker(*viewer));
  EXPECT_TRUE(ended_by_broker(**silent));
  EXPECT_EQ(::kill(pid, 0), 0) << "the session's program runs on";
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(bind("live")) << "the name is free again";
}

// Ending the accept loop takes no new client and keeps serving the ones connected; the
// stop then ends them.
TEST_F(ServedBrokerTest, EndAcceptingKeepsConnectionsUntilTheStop) {
  auto served = bind("ending");
  ASSERT_TRUE(served);
  ASSERT_TRUE(served->serve());
  auto c = harness.client("ending");
  ASSERT_TRUE(c);
  // Answered, so accepted: a client still in the listener's backlog is cut off with it.
  ASSERT_EQ(c->request("brain-restart", nullptr, "brain-restarted").kind, "brain-restarted");

  ASSERT_TRUE(served->end_accepting());
  EXPECT_FALSE(RawClient::connect("ending")) << "nothing is accepted any more";
  EXPECT_EQ(c->request("brain-restart", nullptr, "brain-restarted").kind, "brain-restarted");
  EXPECT_NE(served->broker(), nullptr);

  ASSERT_TRUE(served->stop(std::chrono::steady_clock::now() + kStopBound));
  EXPECT_TRUE(ended_by_broker(*c));
}

// A connection whose thread cannot end (its "sessions" waits for the table, which the
// test holds) outlasts the stop's deadline: the stop says so and lets the broker go, and
// the broker ends with that thread once it can end.
TEST_F(ServedBrokerTest, AStopWhoseDeadlinePassesLeavesTheBrokerToItsThreads) {
  auto served = bind("held");
  ASSERT_TRUE(served);
  ASSERT_TRUE(served->serve());
  const std::string path = *served->socket_path();
  const std::weak_ptr<Broker> weak = served->broker();
  const std::shared_ptr<SessionsTable> table = served->broker()->sessions();
  auto c = harness.client("held");
  ASSERT_TRUE(c);
  ASSERT_EQ(c->request("brain-restart", nullptr, "brain-restarted").kind, "brain-restarted");  // accepted
  {
    MutexLock hold(table->mu);
    ASSERT_TRUE(c->send("sessions"));
    auto stopped = served->stop(std::chrono::steady_clock::now() + 300ms);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, IoKind::TimedOut);
    EXPECT_EQ(stopped.error().text, "the broker at " + path + " is still held after its clients went");
    EXPECT_EQ(served->broker(), nullptr);
    EXPECT_FALSE(weak.expired()) << "the connection's thread holds it";
  }
  EXPECT_TRUE(eventually([&] { return weak.expired(); })) << "the broker ends with its last thread";
  EXPECT_TRUE(ended_by_broker(*c));
}

// A serving thread the system refuses is serve()'s error; the broker stays bound, can be
// served again, and drops cleanly when it is not.
TEST_F(ServedBrokerTest, ARefusedServingThreadIsAnErrorOfServe) {
  {
    auto served = bind("refused");
    ASSERT_TRUE(served);
    threads::fail_next_starts_for_testing("serving", 1);
    auto st = served->serve();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind, IoKind::ResourceExhausted);
    EXPECT_EQ(st.error().text, "could not start the serving thread: Resource temporarily unavailable");
    ASSERT_NE(served->broker(), nullptr);

    ASSERT_TRUE(served->serve());
    auto c = harness.client("refused");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->request("brain-restart", nullptr, "brain-restarted").kind, "brain-restarted");
    EXPECT_TRUE(served->stop(std::chrono::steady_clock::now() + kStopBound));
  }
  std::weak_ptr<Broker> weak;
  {
    auto served = bind("refused");
    ASSERT_TRUE(served) << "the stopped broker's name is free";
    weak = served->broker();
    threads::fail_next_starts_for_testing("serving", 1);
    ASSERT_FALSE(served->serve());
  }
  EXPECT_TRUE(weak.expired()) << "an unserved broker drops with its value";
  EXPECT_TRUE(bind("refused")) << "and frees its name";
}

// A kept broker serves on once its value is gone, and is never dropped.
TEST_F(ServedBrokerTest, AKeptBrokerServesUntilTheProcessEnds) {
  std::weak_ptr<Broker> weak;
  std::string path;
  {
    auto served = bind("kept");
    ASSERT_TRUE(served);
    ASSERT_TRUE(served->serve());
    path = *served->socket_path();
    weak = served->keep_serving();
    EXPECT_EQ(served->broker(), nullptr);
    EXPECT_TRUE(served->end_accepting()) << "a kept value has nothing to end";
    EXPECT_TRUE(served->stop(std::chrono::steady_clock::now()));
  }
  EXPECT_FALSE(weak.expired());
  auto c = harness.client("kept");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->request("brain-restart", nullptr, "brain-restarted").kind, "brain-restarted");
  std::filesystem::remove(path);  // the process's part, as a kept broker's owner does
}

}  // namespace
}  // namespace kov
