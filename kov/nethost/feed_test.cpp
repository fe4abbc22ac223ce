#include "kov/nethost/feed.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kov/base/lockmarks.hpp"
#include "kov/base/mutex.hpp"
#include "kov/base/threads.hpp"
#include "kov/netapi/nethost_api.hpp"
#include "kov/nethost/presence_log.hpp"
#include "kov/nethost/stream_buffer.hpp"
#include "kov/nethost/testing/table_client.hpp"
#include "kov/proto/connwriter.hpp"
#include "kov/proto/testing/raw_client.hpp"
#include "kov/proto/testing/stalled_client.hpp"
#include "kov/proto/testing/streams.hpp"

namespace kov {
namespace {

using namespace std::chrono_literals;
using testing::bytes;
using testing::drain;
using testing::RawClient;
using testing::writer_and_client;

// ---- the feed driven directly, through a core of the test's own

// One event: a "net-stream-data" frame of stream 1 numbered `seq`, which drain() shows as
// "d<seq>:<data>".
struct TestEvent {
  uint64_t seq = 0;
  std::string data;
};

// A table's core as small as the feed allows: its events are frames of their own, no bulk
// limits a batch, and the feed ends (its writer gives its thread back once the queue is
// empty) when the test says so.
struct TestCore : nethost_feed::Feed<TestEvent> {
  FramePtr encode(const TestEvent& ev) const {
    return connwriter::data_event_frame(NetStreamData::wire_kind, "stream_id", 1, ev.seq, bytes(ev.data));
  }
  static size_t weight(const TestEvent&) { return 0; }
  size_t room_below() const { return 4; }
  bool ended() const KOV_REQUIRES(mu) { return end; }

  bool end KOV_GUARDED_BY(mu) = false;
};

using CorePtr = std::shared_ptr<TestCore>;

// The feed's writer state, read under its lock.
struct State {
  bool subscribed = false;
  bool writer_running = false;
  uint64_t writer_gen = 0;
  const ConnWriter* writing_to = nullptr;
  const ConnWriter* adopt = nullptr;
  std::vector<const ConnWriter*> behind;
  size_t queued = 0;
};

State state(TestCore& c) {
  MutexLock lk(c.mu);
  return {c.subscriber != nullptr, c.writer_running, c.writer_gen, c.writing_to, c.adopt, c.behind, c.queue.size()};
}

// Polls the feed's state until `pred` holds, for up to a generous deadline (writer threads
// on a loaded machine take their time); whether it came to hold.
bool wait_for(TestCore& c, const std::function<bool(const State&)>& pred) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    if (pred(state(c))) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred(state(c));
}

// Queues an event for the subscriber, if any, and kicks its writer: a table's push.
void push(TestCore& c, uint64_t seq, std::string data = "x") {
  MutexLock lk(c.mu);
  if (!c.subscriber) return;
  c.queue.push_back({c.subscriber, {seq, std::move(data)}});
  nethost_feed::kick(c);
}

// A table's subscribe: takes `writer` as the subscriber, then queues `replay` for it.
Status subscribe(const CorePtr& c, ConnWriterPtr writer, const std::vector<uint64_t>& replay = {}) {
  Result<ConnWriterPtr> replaced;  // released after the lock
  MutexLock lk(c->mu);
  replaced = nethost_feed::take_subscriber(c, writer);
  if (!replaced) return std::unexpected(std::move(replaced.error()));
  if (!c->subscriber) return {};
  for (uint64_t seq : replay) c->queue.push_back({c->subscriber, {seq, "r"}});
  if (!c->queue.empty()) nethost_feed::kick(*c);
  return {};
}

// The frames a client receives but the filler its socket was stuffed with, as drain() has
// them, until `want` came or nothing came for a while.
std::vector<std::string> received(RawClient& c, size_t want) {
  std::vector<std::string> out;
  while (out.size() < want) {
    auto got = drain(c, 5000ms, 0ms, 1);
    if (got.empty()) break;
    for (auto& g : got) {
      if (g != "?" + std::string(testing::kFillerKind)) out.push_back(std::move(g));
    }
  }
  return out;
}

// A client whose socket is full, its writer's next write blocked until the test reads it.
struct HeldClient {
  testing::StalledClient stalled = testing::stalled_client(true);
  std::unique_ptr<RawClient> reader;  // once released

  const ConnWriterPtr& writer() const { return stalled.writer; }
  // The blocked write goes through: the client reads again.
  RawClient& release() {
    if (!reader) reader = std::make_unique<RawClient>(std::move(stalled.far));
    return *reader;
  }
};

// The feed's writer is mid-write to `client` (held there until it is released).
bool writing_to(TestCore& c, const HeldClient& client) {
  return wait_for(c, [&](const State& s) { return s.writing_to == client.writer().get(); });
}

bool idle(const State& s) { return !s.writer_running && !s.adopt && !s.writing_to && s.queued == 0; }

TEST(Feed, ASubscriptionIsServedByAWriterOfItsOwnUntilTheFeedEnds) {
  auto c = std::make_shared<TestCore>();
  EXPECT_TRUE(idle(state(*c)));
  auto a = writer_and_client();
  ASSERT_TRUE(subscribe(c, a.writer, {0}).has_value());
  EXPECT_TRUE(state(*c).writer_running);  // serving, with no thread started by a push
  EXPECT_EQ(state(*c).adopt, nullptr);
  for (uint64_t i = 1; i < 5; ++i) push(*c, i);  // each kicks the waiting writer
  EXPECT_EQ(drain(*a.client, 5000ms, 150ms, 5), (std::vector<std::string>{"d0:r", "d1:x", "d2:x", "d3:x", "d4:x"}));
  // Between batches the writer writes to no one.
  EXPECT_TRUE(wait_for(*c, [](const State& s) { return s.writer_running && !s.writing_to && s.queued == 0; }));
  {
    MutexLock lk(c->mu);
    c->end = true;
    c->queue.push_back({c->subscriber, {5, "end"}});
    nethost_feed::kick(*c);
  }
  EXPECT_EQ(drain(*a.client, 5000ms, 150ms, 1), (std::vector<std::string>{"d5:end"}));
  // An ended feed gives its writer back once the queue is written: idle, still subscribed.
  EXPECT_TRUE(wait_for(*c, idle));
  EXPECT_TRUE(state(*c).subscribed);
  EXPECT_TRUE(state(*c).behind.empty());
  EXPECT_EQ(state(*c).writer_gen, 0u);
}

// A writer that is mid-write to a client that stopped reading is left behind when another
// client subscribes: the new one is served at once by a writer of its own, what was queued
// for the old one is dropped, and the old client is listed in `behind` until that write
// returns.
TEST(Feed, AReplacedSubscriberLeavesItsWriterBehindMidWrite) {
  auto c = std::make_shared<TestCore>();
  HeldClient a;
  ASSERT_TRUE(subscribe(c, a.writer(), {0}).has_value());
  ASSERT_TRUE(writing_to(*c, a));
  push(*c, 1);  // queued behind the held write, dropped when `a` is replaced
  auto b = writer_and_client();
  ASSERT_TRUE(subscribe(c, b.writer, {2}).has_value());
  State s = state(*c);
  EXPECT_EQ(s.writer_gen, 1u);
  EXPECT_EQ(s.behind, std::vector<const ConnWriter*>{a.writer().get()});
  EXPECT_EQ(s.adopt, nullptr);
  push(*c, 3);
  EXPECT_EQ(drain(*b.client, 5000ms, 150ms, 2), (std::vector<std::string>{"d2:r", "d3:x"}));
  // The held write returns: the left-behind writer finishes it alone, and its entry goes.
  EXPECT_EQ(received(a.release(), 1), std::vector<std::string>{"d0:r"});
  EXPECT_TRUE(wait_for(*c, [](const State& s) { return s.behind.empty(); }));
  EXPECT_TRUE(drain(*a.reader, 200ms).empty());
  push(*c, 4);
  EXPECT_EQ(drain(*b.client, 5000ms, 150ms, 1), (std::vector<std::string>{"d4:x"}));
}

// A left-behind writer whose client caught up is gone from `behind`; the same client that
// subscribes again must get a writer (its replay and live events), not wait for a writer
// that has long returned.
TEST(Feed, AClientWhoseLeftBehindWriterReturnedIsServedWhenItSubscribesAgain) {
  auto c = std::make_shared<TestCore>();
  HeldClient a;
  ASSERT_TRUE(subscribe(c, a.writer(), {0}).has_value());
  ASSERT_TRUE(writing_to(*c, a));
  auto b = writer_and_client();
  ASSERT_TRUE(subscribe(c, b.writer, {1}).has_value());
  EXPECT_EQ(drain(*b.client, 5000ms, 150ms, 1), (std::vector<std::string>{"d1:r"}));
  RawClient& a_client = a.release();
  EXPECT_EQ(received(a_client, 1), std::vector<std::string>{"d0:r"});
  EXPECT_TRUE(wait_for(*c, [](const State& s) { return s.behind.empty(); }))
      << "a writer whose write returned is still listed as left behind";

  ASSERT_TRUE(subscribe(c, a.writer(), {2}).has_value());
  push(*c, 3);
  EXPECT_EQ(received(a_client, 2), (std::vector<std::string>{"d2:r", "d3:x"}));
  State s = state(*c);
  EXPECT_TRUE(s.writer_running);
  EXPECT_EQ(s.adopt, nullptr);
}

// A client whose writer was left behind on it subscribes again while that write is still
// blocked: the queue is handed back to that writer (no second thread queues up on the
// client), which takes it up once its write returns.
TEST(Feed, ALeftBehindClientThatSubscribesAgainGetsTheQueueHandedBack) {
  auto c = std::make_shared<TestCore>();
  HeldClient a;
  ASSERT_TRUE(subscribe(c, a.writer(), {0}).has_value());
  ASSERT_TRUE(writing_to(*c, a));
  auto b = writer_and_client();
  ASSERT_TRUE(subscribe(c, b.writer).has_value());
  // No thread may start now: the hand-back needs none.
  threads::fail_next_starts_for_testing("feed writer", 1);
  ASSERT_TRUE(subscribe(c, a.writer(), {1}).has_value());
  threads::fail_next_starts_for_testing("feed writer", 0);
  State s = state(*c);
  EXPECT_TRUE(s.writer_running);
  EXPECT_EQ(s.adopt, a.writer().get());  // handed back
  EXPECT_EQ(s.writing_to, nullptr);
  EXPECT_EQ(s.behind, std::vector<const ConnWriter*>{a.writer().get()});
  EXPECT_EQ(s.writer_gen, 2u);  // b's writer was current in between
  push(*c, 2);
  EXPECT_TRUE(drain(*b.client, 200ms).empty());

  EXPECT_EQ(received(a.release(), 3), (std::vector<std::string>{"d0:r", "d1:r", "d2:x"}));
  // The adopting writer took the generation: it is the current writer, serving `a`.
  EXPECT_TRUE(wait_for(*c, [](const State& s) { return s.behind.empty() && !s.adopt && s.writer_running; }));
  EXPECT_EQ(state(*c).writer_gen, 2u);
  push(*c, 3);
  EXPECT_EQ(received(*a.reader, 1), std::vector<std::string>{"d3:x"});
}

// What ends a hand-back before the left-behind writer's write returns: the subscriber
// going (nothing is left to hand), another subscriber (which gets a writer of its own), or
// the feed closing. The left-behind writer, once its write returns, takes nothing up.
TEST(Feed, AHandBackEndsWithItsSubscriptionOrTheFeed) {
  enum class End { Unsubscribe, Replace, Close };
  for (End end : {End::Unsubscribe, End::Replace, End::Close}) {
    SCOPED_TRACE(static_cast<int>(end));
    auto c = std::make_shared<TestCore>();
    HeldClient a;
    ASSERT_TRUE(subscribe(c, a.writer(), {0}).has_value());
    ASSERT_TRUE(writing_to(*c, a));
    auto b = writer_and_client();
    ASSERT_TRUE(subscribe(c, b.writer).has_value());
    ASSERT_TRUE(subscribe(c, a.writer(), {1}).has_value());
    ASSERT_EQ(state(*c).adopt, a.writer().get());
    auto fresh = writer_and_client();
    switch (end) {
      case End::Unsubscribe:
        nethost_feed::remove_subscriber(*c, a.writer());
        EXPECT_TRUE(idle(state(*c)));
        break;
      case End::Replace: {
        ASSERT_TRUE(subscribe(c, fresh.writer, {5}).has_value());
        State s = state(*c);
        EXPECT_EQ(s.adopt, nullptr);
        EXPECT_TRUE(s.writer_running);  // a new writer, for `fresh`
        break;
      }
      case End::Close:
        nethost_feed::close_feed(*c);
        EXPECT_FALSE(state(*c).subscribed);
        EXPECT_EQ(state(*c).queued, 0u);
        break;
    }
    EXPECT_EQ(state(*c).behind, std::vector<const ConnWriter*>{a.writer().get()});
    EXPECT_EQ(received(a.release(), 1), std::vector<std::string>{"d0:r"});
    EXPECT_TRUE(drain(*a.reader, 200ms).empty());  // the held write alone
    EXPECT_TRUE(wait_for(*c, [&](const State& s) {
      return s.behind.empty() && (end == End::Replace ? s.writer_running : !s.writer_running);
    }));
    if (end == End::Replace) {
      push(*c, 6);
      EXPECT_EQ(drain(*fresh.client, 5000ms, 150ms, 2), (std::vector<std::string>{"d5:r", "d6:x"}));
    }
  }
}

// The last subscriber went while its writer was still writing to it: a new subscriber gets
// a writer of its own at once, the old one left to finish that write alone.
TEST(Feed, ASubscriberAfterOneThatWentMidWriteGetsAWriterOfItsOwn) {
  auto c = std::make_shared<TestCore>();
  HeldClient a;
  ASSERT_TRUE(subscribe(c, a.writer(), {0}).has_value());
  ASSERT_TRUE(writing_to(*c, a));
  nethost_feed::remove_subscriber(*c, a.writer());
  State gone = state(*c);
  EXPECT_FALSE(gone.subscribed);
  EXPECT_EQ(gone.writing_to, a.writer().get());  // serving the one that just unsubscribed
  auto b = writer_and_client();
  ASSERT_TRUE(subscribe(c, b.writer, {1}).has_value());
  State s = state(*c);
  EXPECT_EQ(s.writer_gen, 1u);
  EXPECT_EQ(s.behind, std::vector<const ConnWriter*>{a.writer().get()});
  EXPECT_EQ(drain(*b.client, 5000ms, 150ms, 1), (std::vector<std::string>{"d1:r"}));
  EXPECT_EQ(received(a.release(), 1), std::vector<std::string>{"d0:r"});
  EXPECT_TRUE(wait_for(*c, [](const State& s) { return s.behind.empty() && s.writer_running; }));
}

// take_subscriber starts a thread only for a subscriber that no writer serves: when that
// start fails, nothing changes. One already served needs none.
TEST(Feed, AFailedThreadStartChangesNothing) {
  auto c = std::make_shared<TestCore>();
  auto a = writer_and_client();
  ASSERT_TRUE(subscribe(c, a.writer).has_value());
  const State before = state(*c);
  threads::fail_next_starts_for_testing("feed writer", 2);
  auto b = writer_and_client();
  Status st = subscribe(c, b.writer, {0});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text, "could not start the feed writer thread: Resource temporarily unavailable");
  const State after = state(*c);
  EXPECT_TRUE(after.subscribed && after.writer_running && after.queued == 0);
  EXPECT_EQ(after.writer_gen, before.writer_gen);
  EXPECT_TRUE(subscribe(c, a.writer, {1}).has_value());  // served already: no start
  threads::fail_next_starts_for_testing("feed writer", 0);
  EXPECT_EQ(drain(*a.client, 5000ms, 150ms, 1), (std::vector<std::string>{"d1:r"}));
  EXPECT_TRUE(drain(*b.client, 200ms).empty());
}

// ---- the feed under both tables

// A table's writer thread is started by subscribe, on the subscribing thread. When it
// cannot start, subscribe fails with the start's error and changes nothing: the earlier
// subscriber keeps the events pushed afterwards, and neither the pushing nor the
// subscribing thread ever writes to the refused client (whose full socket would hold a
// write there for good).
TEST(FeedWriters, AWriterThatCannotStartFailsTheSubscriptionAndNothingWritesInItsPlace) {
  struct Case {
    const char* name;
    std::function<Status(const ConnWriterPtr&)> subscribe;
    std::function<void(int)> push;
    std::vector<std::string> earlier_gets;
  };
  auto buf = std::make_shared<StreamBuffer>(14);
  auto log = std::make_shared<PresenceLog>();
  const std::vector<Case> cases = {
      {"stream buffer", [buf](const ConnWriterPtr& w) { return buf->subscribe(w, 0); },
       [buf](int i) { buf->push(bytes(std::to_string(i))); }, {"d0:0", "d1:1", "d2:2"}},
      {"presence log", [log](const ConnWriterPtr& w) { return log->subscribe(w, 0); },
       [log](int i) { log->push("connected", uint64_t(i) + 1, "aa"); },
       {"connected0/1", "connected1/2", "connected2/3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto earlier = writer_and_client();
    ASSERT_TRUE(c.subscribe(earlier.writer).has_value());
    c.push(0);
    auto refused = testing::stalled_client(true);
    threads::fail_next_starts_for_testing("feed writer", 1);
    // On a thread of its own, so that a write to the refused client fails the test instead
    // of hanging it.
    auto ran = std::async(std::launch::async, [&] {
      Status st = c.subscribe(refused.writer);
      c.push(1);
      c.push(2);
      return st;
    });
    if (ran.wait_for(10s) != std::future_status::ready) {
      { LocalStream gone = std::move(refused.far); }  // the blocked write fails now
      ran.wait();
      FAIL() << "a thread wrote to the client whose writer did not start";
    }
    threads::fail_next_starts_for_testing("feed writer", 0);
    Status st = ran.get();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text, "could not start the feed writer thread: Resource temporarily unavailable");
    EXPECT_EQ(drain(*earlier.client, 3000ms, 150ms, c.earlier_gets.size()), c.earlier_gets);
    RawClient client(std::move(refused.far));
    while (auto got = client.next(300ms)) ASSERT_EQ(got->kind, testing::kFillerKind);
    // Once writers start again, the refused client subscribes like any other.
    auto later = writer_and_client();
    ASSERT_TRUE(c.subscribe(later.writer).has_value());
    EXPECT_EQ(drain(*later.client, 3000ms, 150ms, c.earlier_gets.size()), c.earlier_gets);
  }
}
}  // namespace
}  // namespace kov
