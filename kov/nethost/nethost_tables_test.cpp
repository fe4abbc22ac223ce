#include "kov/nethost/nethost_tables.hpp"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kov/base/base64.hpp"
#include "kov/base/chunk_arena.hpp"
#include "kov/base/threads.hpp"
#include "kov/proto/testing/raw_client.hpp"
#include "kov/proto/testing/stalled_client.hpp"
#include "kov/proto/testing/streams.hpp"
#include "kov/runtime/runtime.hpp"

namespace kov {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;
using testing::writer_and_client;

std::span<const uint8_t> bytes(const std::string& s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// What a client received: "d<seq>:<data>" per data event, "eof<next>" per end, until
// nothing more comes within a short wait. Stream events are written by the buffer's own
// thread, so the first may take a while on a loaded machine: it is waited for up to
// `first` (give a short one where nothing should come). So is each event while fewer than
// `at_least` have come: a writer thread held back between events does not cut the list short.
std::vector<std::string> drain(RawClient& c, std::chrono::milliseconds first = 3000ms,
                               std::chrono::milliseconds quiet = 150ms, size_t at_least = 0) {
  std::vector<std::string> out;
  for (std::chrono::milliseconds wait = first;; wait = out.size() < at_least ? first : quiet) {
    auto env = c.next(wait);
    if (!env) break;
    if (env->kind == "net-stream-data") {
      auto d = json::decode<NetStreamData>(env->payload);
      auto raw = base64::decode(d->data_b64);
      out.push_back("d" + std::to_string(d->seq) + ":" + std::string(raw->begin(), raw->end()));
    } else if (env->kind == "net-stream-eof") {
      out.push_back("eof" + std::to_string(json::decode<NetStreamEof>(env->payload)->next_seq));
    } else if (env->kind == "net-presence-event") {
      auto p = json::decode<NetPresenceEvent>(env->payload);
      out.push_back(p->kind + std::to_string(p->seq) + "/" + std::to_string(p->conn_id));
    } else {
      out.push_back("?" + env->kind);
    }
  }
  return out;
}

TEST(StreamBuffer, ReplayFromEachPointOfAnEndedStream) {
  StreamBuffer buf(7);
  for (int i = 0; i < 10; ++i) buf.push(bytes(std::to_string(i)));
  buf.finish();
  buf.finish();  // announced once

  struct Case {
    uint64_t from;
    std::vector<std::string> want;
  };
  std::vector<std::string> all;
  for (int i = 0; i < 10; ++i) all.push_back("d" + std::to_string(i) + ":" + std::to_string(i));
  all.push_back("eof10");
  const Case cases[] = {{0, all}, {8, {"d8:8", "d9:9", "eof10"}}, {10, {"eof10"}}, {20, {"eof10"}}};
  for (const auto& c : cases) {
    auto sub = writer_and_client();
    buf.subscribe(sub.writer, c.from);
    EXPECT_EQ(drain(*sub.client, 3000ms, 150ms, c.want.size()), c.want) << "from " << c.from;
  }
  EXPECT_EQ(buf.snapshot().next_seq, 10u);
  EXPECT_TRUE(buf.snapshot().finished);
}

TEST(StreamBuffer, KeepsTheNewestChunksBeyondCapacity) {
  StreamBuffer buf(1);
  for (int i = 0; i < 4100; ++i) buf.push(bytes("x"));
  auto held = buf.held_seqs_for_testing();
  ASSERT_FALSE(held.empty());
  EXPECT_EQ(held.front(), 4u);
  EXPECT_EQ(held.back(), 4099u);

  auto sub = writer_and_client();
  buf.subscribe(sub.writer, 0);
  auto first = sub.client->next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(json::decode<NetStreamData>(first->payload)->seq, 4u);
}

// A stream that has ended keeps what a replay needs and little more: its chunks and the
// buffer's own state, not room kept for chunks or events that can no longer come. (A host
// keeps thousands of such rows.) Its replay and a later one are whole.
TEST(StreamBuffer, AnEndedStreamKeepsLittleBesidesItsChunks) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitizer's allocator keeps its own books";
#endif
  constexpr size_t kBuffers = 2000;
  // Cases: chunks pushed before the end, and whether a client followed the stream (and has
  // let go of it) before it ended.
  struct Case {
    int chunks;
    bool followed;
  };
  for (const Case c : {Case{1, false}, Case{3, false}, Case{1, true}}) {
    std::vector<std::unique_ptr<StreamBuffer>> ended;
    ended.reserve(kBuffers);
    auto follower = writer_and_client();
    const size_t before = mallinfo2().uordblks;
    for (size_t i = 0; i < kBuffers; ++i) {
      ended.push_back(std::make_unique<StreamBuffer>(i + 1));
      if (c.followed) {
        ASSERT_TRUE(ended.back()->subscribe(follower.writer, 0).has_value());
      }
      for (int k = 0; k < c.chunks; ++k) ended.back()->push(bytes("x"));
      ended.back()->finish();
      if (c.followed) {
        ASSERT_EQ(drain(*follower.client, 3000ms, 0ms, c.chunks + 1).size(), size_t(c.chunks + 1));
        ended.back()->unsubscribe(follower.writer);
      }
    }
    const size_t after = mallinfo2().uordblks;
    const size_t each = (after - std::min(after, before)) / kBuffers;
    // The buffer's state, and per chunk its record and its one byte's allocation.
    EXPECT_LE(each, 512 + 96 * static_cast<size_t>(c.chunks)) << c.chunks << " chunks, followed " << c.followed;

    for (int replay = 0; replay < 2; ++replay) {
      auto sub = writer_and_client();
      ASSERT_TRUE(ended.back()->subscribe(sub.writer, 0).has_value());
      std::vector<std::string> want;
      for (int k = 0; k < c.chunks; ++k) want.push_back("d" + std::to_string(k) + ":x");
      want.push_back("eof" + std::to_string(c.chunks));
      EXPECT_EQ(drain(*sub.client), want);
    }
  }
}

TEST(StreamBuffer, LiveChunksFollowTheReplayAndGoToTheLatestSubscriberOnly) {
  StreamBuffer buf(3);
  buf.push(bytes("a"));
  auto first = writer_and_client();
  buf.subscribe(first.writer, 0);
  buf.push(bytes("b"));
  EXPECT_EQ(drain(*first.client), (std::vector<std::string>{"d0:a", "d1:b"}));

  auto second = writer_and_client();
  buf.subscribe(second.writer, 2);
  buf.unsubscribe(first.writer);  // not the subscriber any more: no effect
  buf.push(bytes("c"));
  buf.finish();
  EXPECT_EQ(drain(*second.client), (std::vector<std::string>{"d2:c", "eof3"}));
  EXPECT_TRUE(drain(*first.client, 50ms).empty());

  buf.unsubscribe(second.writer);
  buf.push(bytes("d"));
  EXPECT_TRUE(drain(*second.client, 50ms).empty());
}

TEST(StreamBuffer, AGoneSubscriberKeepsItsSubscriptionAndTheData) {
  StreamBuffer buf(4);
  auto gone = writer_and_client();
  buf.subscribe(gone.writer, 0);
  gone.client->close();
  gone.client.reset();
  buf.push(bytes("a"));  // the write fails and is ignored
  buf.push(bytes("b"));
  EXPECT_EQ(buf.snapshot().next_seq, 2u);
  auto next = writer_and_client();
  buf.subscribe(next.writer, 0);
  EXPECT_EQ(drain(*next.client), (std::vector<std::string>{"d0:a", "d1:b"}));
}

// A subscriber that does not read (its socket empty: 64 KiB chunks soon fill it).
testing::StalledClient stalled_subscriber() { return testing::stalled_client(false); }

std::string tagged_chunk(size_t i) {
  std::string s(65536, 'x');
  const std::string tag = std::to_string(i) + ":";
  s.replace(0, tag.size(), tag);
  return s;
}

// Pushes 64 KiB chunks until the buffer says its subscriber's queue is full.
size_t push_until_full(StreamBuffer& buf, size_t first = 0) {
  size_t n = first;
  while (buf.has_room() && n < 4000) buf.push(bytes(tagged_chunk(n++)));
  return n - first;
}

// After push_until_full (`first` chunks): keeps the queue full until its writer waits on
// the client, since a writer thread that starts only once the queue is full takes a whole
// batch off it first. The chunks pushed here.
size_t push_until_stuck(StreamBuffer& buf, size_t first) {
  size_t n = 0;
  for (int i = 0; i < 50 && first + n < 4000; ++i) {
    std::this_thread::sleep_for(100ms);
    if (!buf.has_room()) break;
    n += push_until_full(buf, first + n);
  }
  return n;
}

// The sequence numbers of the data events and "eof<n>" for the end, checking each data
// event's bytes are the chunk pushed with that number.
std::vector<std::string> seqs_of(RawClient& c, size_t expect) {
  std::vector<std::string> out;
  while (out.size() < expect) {
    auto env = c.next(5000ms);
    if (!env) break;
    if (env->kind == "net-stream-eof") {
      out.push_back("eof" + std::to_string(json::decode<NetStreamEof>(env->payload)->next_seq));
      continue;
    }
    auto d = json::decode<NetStreamData>(env->payload);
    auto raw = base64::decode(d->data_b64);
    EXPECT_EQ(std::string(raw->begin(), raw->end()), tagged_chunk(d->seq)) << "seq " << d->seq;
    out.push_back(std::to_string(d->seq));
  }
  return out;
}

std::vector<std::string> numbers(size_t from, size_t to) {
  std::vector<std::string> out;
  for (size_t i = from; i < to; ++i) out.push_back(std::to_string(i));
  return out;
}

TEST(StreamBuffer, ASubscriberThatStopsReadingHoldsBackThePumpNeverThePusher) {
  StreamBuffer buf(8);
  auto sub = stalled_subscriber();
  buf.subscribe(sub.writer, 0);
  const auto t0 = std::chrono::steady_clock::now();
  size_t pushed = push_until_full(buf);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s) << "a push waited for the client";
  pushed += push_until_stuck(buf, pushed);
  EXPECT_LT(pushed, 4000u) << "the queue never filled";

  // The pump's wait ends once the client reads again, and everything arrives in order.
  auto started = Runtime::start(1, "kov-test-rt");
  ASSERT_TRUE(started);
  auto& rt = *started;
  auto waited = std::async(std::launch::async, [&] { return rt->block_on_void(buf.wait_for_room(), 5000ms); });
  EXPECT_EQ(waited.wait_for(100ms), std::future_status::timeout);
  RawClient client(std::move(sub.far));
  EXPECT_TRUE(waited.get());
  buf.finish();
  auto want = numbers(0, pushed);
  want.push_back("eof" + std::to_string(pushed));
  EXPECT_EQ(seqs_of(client, want.size()), want);
}

TEST(StreamBuffer, EventsQueuedBeforeAResubscriptionComeBeforeItsReplay) {
  StreamBuffer buf(9);
  auto sub = stalled_subscriber();
  buf.subscribe(sub.writer, 0);
  const size_t pushed = push_until_full(buf);
  buf.subscribe(sub.writer, pushed - 3);  // the same client again, from a later point
  buf.push(bytes(tagged_chunk(pushed)));
  RawClient client(std::move(sub.far));
  auto want = numbers(0, pushed);
  for (auto& n : numbers(pushed - 3, pushed + 1)) want.push_back(n);
  EXPECT_EQ(seqs_of(client, want.size()), want);
  EXPECT_FALSE(client.next(100ms).has_value());
}

TEST(StreamBuffer, UnsubscribingDropsWhatIsQueuedForTheWriterAndFreesThePump) {
  StreamBuffer buf(10);
  auto sub = stalled_subscriber();
  buf.subscribe(sub.writer, 0);
  push_until_stuck(buf, push_until_full(buf));
  EXPECT_FALSE(buf.has_room());
  buf.unsubscribe(sub.writer);
  EXPECT_TRUE(buf.has_room());
  auto started = Runtime::start(1, "kov-test-rt");
  ASSERT_TRUE(started);
  auto& rt = *started;
  EXPECT_TRUE(rt->block_on_void(buf.wait_for_room(), 2000ms));
}

// A subscriber that stopped reading and was then replaced (a brain that hung, and the one
// that took over the stream) holds up nothing for the subscriber that replaced it.
TEST(StreamBuffer, AReplacedSubscriberThatStoppedReadingHoldsUpNoneOfTheNext) {
  StreamBuffer buf(11);
  auto stuck = testing::stalled_client(true);
  buf.subscribe(stuck.writer, 0);
  buf.push(bytes("a"));  // its writer now waits on the full socket
  buf.push(bytes("b"));
  auto next = writer_and_client();
  buf.subscribe(next.writer, 0);
  buf.push(bytes("c"));
  EXPECT_EQ(drain(*next.client), (std::vector<std::string>{"d0:a", "d1:b", "d2:c"}));
}

// The same after the stalled subscriber unsubscribed, before its writer's write returned:
// the next subscriber is not served by the writer still blocked on the one that went.
TEST(StreamBuffer, AnUnsubscribedSubscriberThatStoppedReadingHoldsUpNoneOfTheNext) {
  StreamBuffer buf(12);
  auto stuck = stalled_subscriber();
  ASSERT_TRUE(buf.subscribe(stuck.writer, 0));
  size_t pushed = push_until_full(buf);
  pushed += push_until_stuck(buf, pushed);  // its writer now waits on the client
  buf.unsubscribe(stuck.writer);
  auto next = writer_and_client();
  ASSERT_TRUE(buf.subscribe(next.writer, pushed));
  buf.push(bytes(tagged_chunk(pushed)));
  EXPECT_EQ(seqs_of(*next.client, 1), numbers(pushed, pushed + 1));
}

// A stalled client that got its left-behind writer handed back, then replaced by a fresh
// client: the fresh one gets a writer of its own, and the stalled one's writer, once its
// write fails, takes nothing up, so the fresh client gets every chunk once, in order.
TEST(StreamBuffer, AHandedBackSubscriberReplacedByAFreshOneLeavesItsWriterNothing) {
  StreamBuffer buf(13);
  auto stuck = testing::stalled_client(true);
  ASSERT_TRUE(buf.subscribe(stuck.writer, 0));
  buf.push(bytes(tagged_chunk(0)));
  std::this_thread::sleep_for(200ms);  // most often its writer now waits on the full socket
  auto mid = writer_and_client();
  ASSERT_TRUE(buf.subscribe(mid.writer, 1));  // the stalled writer is left behind
  ASSERT_TRUE(buf.subscribe(stuck.writer, 1));  // and handed the queue back
  auto fresh = writer_and_client();
  ASSERT_TRUE(buf.subscribe(fresh.writer, 1));
  for (size_t i = 1; i < 20; ++i) buf.push(bytes(tagged_chunk(i)));
  { auto gone = std::move(stuck.far); }  // the stalled write fails and its writer returns
  for (size_t i = 20; i < 40; ++i) buf.push(bytes(tagged_chunk(i)));
  EXPECT_EQ(seqs_of(*fresh.client, 39), numbers(1, 40));
  EXPECT_TRUE(drain(*fresh.client, 200ms).empty());
}

// The writer threads of the tables that run in this process now.
size_t feed_threads() {
  size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "kov-net-feed") ++n;
  }
  return n;
}

// Waits (on a loaded machine threads take a while to end) until at most `want` writer
// threads more than `before` run; how many more run then.
size_t feed_threads_settle(size_t before, size_t want) {
  size_t left = 0;
  for (int i = 0; i < 200; ++i) {
    const size_t now = feed_threads();
    left = now > before ? now - before : 0;
    if (left <= want) break;
    std::this_thread::sleep_for(50ms);
  }
  return left;
}

// Two clients that both stopped reading take a stream from each other again and again:
// each replaced writer stays blocked on its client, and no more writer threads pile up on
// those two clients than one each (and the current one), however often they alternate.
TEST(StreamBuffer, SubscribersThatStoppedReadingAndAlternateDoNotPileUpWriterThreads) {
  const size_t before = feed_threads();
  StreamBuffer buf(12);
  auto a = testing::stalled_client(true);
  auto b = testing::stalled_client(true);
  for (int round = 0; round < 100; ++round) {
    buf.subscribe(round % 2 == 0 ? a.writer : b.writer, 0);
    buf.push(bytes("chunk " + std::to_string(round)));
    // Most turns' writers get to their blocked write before the next turn (a writer that
    // does not is simply not needed); the bound below holds however many do.
    std::this_thread::sleep_for(10ms);
  }
  // A writer thread that starts only after its turn has passed ends at once; on a loaded
  // machine such threads take a while to start and end, so the count is given time to settle.
  EXPECT_LE(feed_threads_settle(before, 3), 3u);
  // Both clients go away: every blocked write fails and the threads end.
}

// A subscription gives its writer thread back once it has delivered the end of its stream,
// and once another subscription replaced it: one client that takes one ended stream after
// another keeps no thread per stream, and a stream that is still open keeps one writer.
TEST(StreamBuffer, WriterThreadsEndWithTheirStreamOrSubscription) {
  const size_t before = feed_threads();
  auto sub = writer_and_client();
  std::vector<std::unique_ptr<StreamBuffer>> ended;
  for (uint64_t id = 1; id <= 100; ++id) {
    auto buf = std::make_unique<StreamBuffer>(id);
    buf->push(bytes("x"));
    buf->finish();
    buf->subscribe(sub.writer, 0);
    ASSERT_EQ(drain(*sub.client, 3000ms, 0ms, 2), (std::vector<std::string>{"d0:x", "eof1"})) << "stream " << id;
    ended.push_back(std::move(buf));
  }
  StreamBuffer open(200);
  for (int turn = 0; turn < 20; ++turn) {
    auto next = writer_and_client();
    open.subscribe(next.writer, 0);
    open.push(bytes(std::to_string(turn)));
    ASSERT_EQ(drain(*next.client, 3000ms, 0ms, turn + 1).size(), size_t(turn + 1)) << "turn " << turn;
  }
  EXPECT_LE(feed_threads_settle(before, 1), 1u);

  // A later subscription to an ended stream is still served.
  ended.front()->subscribe(sub.writer, 0);
  EXPECT_EQ(drain(*sub.client, 3000ms, 150ms, 2), (std::vector<std::string>{"d0:x", "eof1"}));
}

// A subscription replaced right after a push (a brain taking a stream over while data flows)
// often comes before the writer thread that push started has run: that thread must not
// become a second writer of the new subscriber's events, which would then arrive out of order.
TEST(StreamBuffer, ASubscriberThatTakesOverRightAfterAPushGetsEveryEventOnceInOrder) {
  for (int round = 0; round < 30; ++round) {
    StreamBuffer buf(13);
    auto first = writer_and_client();
    auto next = writer_and_client();
    buf.subscribe(first.writer, 0);
    buf.push(bytes("0"));
    buf.subscribe(next.writer, 0);
    std::vector<std::string> want{"d0:0"};
    for (int i = 1; i < 300; ++i) {
      buf.push(bytes(std::to_string(i)));
      want.push_back("d" + std::to_string(i) + ":" + std::to_string(i));
    }
    ASSERT_EQ(drain(*next.client, 3000ms, 150ms, want.size()), want) << "round " << round;
  }
}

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

// ---- the budget of held memory

constexpr size_t kUnit = 1000;  // the size of every chunk below
constexpr size_t kCost = kUnit + StreamBuffer::kChunkRecord;  // the memory each takes

TEST(StreamBudget, ReleasesInOrderOfStandingAndKeepsEveryRow) {
  auto budget = std::make_shared<StreamBudget>(100 * kCost, 6 * kCost);
  const std::string unit(kUnit, 'u');
  // One connection's streams, oldest first: ended and delivered, ended and never
  // delivered, open and delivered, open and never delivered.
  StreamBuffer ended_read(1, 7, budget), ended_unread(2, 7, budget), open_read(3, 7, budget), open_unread(4, 7, budget);
  auto reader = writer_and_client();
  auto later = writer_and_client();
  for (int i = 0; i < 2; ++i) ended_read.push(bytes(unit));
  ended_read.subscribe(reader.writer, 0);
  ended_read.finish();
  for (int i = 0; i < 2; ++i) ended_unread.push(bytes(unit));
  ended_unread.finish();
  open_read.subscribe(later.writer, 0);
  open_read.push(bytes(unit));
  open_unread.push(bytes(unit));
  EXPECT_EQ(budget->held_by_conn_for_testing(7), 6 * kCost);

  // Each step pushes onto the open, unread stream and leaves the streams holding this
  // many chunks.
  struct Step {
    int pushes;
    std::array<size_t, 4> held;
  };
  const Step steps[] = {
      {1, {0, 2, 1, 2}},  // the ended, delivered stream goes whole
      {2, {0, 2, 0, 4}},  // then the oldest delivered chunk of an open stream
      {1, {0, 0, 0, 5}},  // then the ended stream nobody read, whole
      {2, {0, 0, 0, 6}},  // then the oldest chunk of the stream itself
  };
  StreamBuffer* const all[] = {&ended_read, &ended_unread, &open_read, &open_unread};
  for (const auto& step : steps) {
    for (int i = 0; i < step.pushes; ++i) open_unread.push(bytes(unit));
    size_t total = 0;
    for (size_t k = 0; k < 4; ++k) {
      EXPECT_EQ(all[k]->held_memory(), step.held[k] * kCost) << "stream " << k + 1;
      total += step.held[k] * kCost;
    }
    EXPECT_EQ(budget->held_by_conn_for_testing(7), total);
    EXPECT_EQ(budget->held(), total);
  }
  EXPECT_EQ(open_unread.held_seqs_for_testing(), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));

  // The rows are as they were; a replay of released data gives what is held, then the end.
  const std::pair<uint64_t, bool> rows[] = {{2, true}, {2, true}, {1, false}, {7, false}};
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(all[k]->snapshot().next_seq, rows[k].first) << "stream " << k + 1;
    EXPECT_EQ(all[k]->snapshot().finished, rows[k].second) << "stream " << k + 1;
  }
  auto replay = writer_and_client();
  ended_unread.subscribe(replay.writer, 0);
  EXPECT_EQ(drain(*replay.client), (std::vector<std::string>{"eof2"}));
}

TEST(StreamBudget, TheHostBoundReleasesAcrossConnections) {
  auto budget = std::make_shared<StreamBudget>(4 * kCost, 3 * kCost);
  const std::string unit(kUnit, 'u');
  auto ended = std::make_unique<StreamBuffer>(1, 1, budget);
  StreamBuffer open(2, 2, budget);
  ended->push(bytes(unit));
  ended->push(bytes(unit));
  ended->finish();
  open.push(bytes(unit));
  open.push(bytes(unit));
  EXPECT_EQ(budget->held(), 4 * kCost);
  open.push(bytes(unit));  // the other connection's ended stream makes room
  EXPECT_EQ(ended->held_memory(), 0u);
  EXPECT_EQ(open.held_memory(), 3 * kCost);
  EXPECT_EQ(budget->held_by_conn_for_testing(1), 0u);
  EXPECT_EQ(budget->held(), 3 * kCost);

  // A buffer that goes leaves the budget.
  auto gone = std::make_unique<StreamBuffer>(3, 1, budget);
  gone->push(bytes(unit));
  EXPECT_EQ(budget->held(), 4 * kCost);
  gone.reset();
  EXPECT_EQ(budget->held(), 3 * kCost);
}

// What a peer can make the buffers keep is bounded in memory, not in data: one-byte chunks
// cost their records, and chunks carved from arena blocks cost the blocks they pin.
TEST(StreamBudget, BoundsTheMemoryOfTinyChunksAndOfTheBlocksChunksPin) {
  // The heap is measured as a fresh process has it. glibc maps requests of its mapping
  // threshold and more outside the heap that uordblks counts, and raises that threshold,
  // for the rest of the process, the first time it frees such a block: after an earlier
  // test in this process did, the buffers' larger vectors would land in the heap and be
  // counted here, and alone they would not. Setting the threshold to its initial value
  // puts it back and keeps it there (a set threshold no longer rises); no other test
  // depends on where large blocks go.
  ASSERT_EQ(mallopt(M_MMAP_THRESHOLD, 128 * 1024), 1);
  constexpr size_t kConnBound = size_t{1} << 20;
  auto budget = std::make_shared<StreamBudget>(64 * kConnBound, kConnBound);
  // Ten unread open streams of 4096 one-byte chunks each: 40 KiB of data.
  const size_t heap_before = mallinfo2().uordblks;
  std::vector<std::unique_ptr<StreamBuffer>> tiny;
  for (uint64_t id = 1; id <= 10; ++id) {
    tiny.push_back(std::make_unique<StreamBuffer>(id, 1, budget));
    for (int i = 0; i < 4096; ++i) tiny.back()->push(bytes("x"));
  }
  const size_t heap_after = mallinfo2().uordblks;
  EXPECT_LE(budget->held_by_conn_for_testing(1), kConnBound);
  EXPECT_LE(heap_after - std::min(heap_after, heap_before), kConnBound + kConnBound / 4)
      << "what the chunks really take";
  EXPECT_EQ(tiny.back()->snapshot().next_seq, 4096u);
  EXPECT_FALSE(tiny.back()->held_seqs_for_testing().empty());

  // Open streams whose chunks are carved from arenas: a block counts whole while a chunk of
  // it is held, and once its last chunk is released it goes back to the pool.
  auto blocks_budget = std::make_shared<StreamBudget>(64 * kConnBound, 5 * kConnBound);
  auto pool = std::make_shared<ChunkArena::Pool>(1);
  std::vector<std::unique_ptr<StreamBuffer>> bulk;
  std::vector<std::unique_ptr<ChunkArena>> arenas;
  const std::string chunk(1000, 'b');
  for (uint64_t id = 11; id <= 14; ++id) {
    bulk.push_back(std::make_unique<StreamBuffer>(id, 2, blocks_budget));
    arenas.push_back(std::make_unique<ChunkArena>(pool));
    auto room = arenas.back()->reserve(chunk.size());
    std::copy(chunk.begin(), chunk.end(), room.begin());
    auto carved = arenas.back()->commit(chunk.size());
    bulk.back()->push(std::move(carved), chunk.size(), {0, arenas.back()->block()});
    EXPECT_EQ(bulk.back()->held_memory(), StreamBuffer::kChunkRecord + ChunkArena::kBlockSize);
  }
  // Four blocks do not fit the connection's bound: the oldest streams' chunks went, and
  // with them their blocks, kept by the pool as far as it keeps any.
  EXPECT_LE(blocks_budget->held_by_conn_for_testing(2), 5 * kConnBound);
  EXPECT_EQ(bulk[0]->held_memory(), 0u);
  EXPECT_EQ(bulk[1]->held_memory(), 0u);
  EXPECT_EQ(pool->kept(), 1u);
  auto replay = writer_and_client();
  bulk.back()->subscribe(replay.writer, 0);
  EXPECT_EQ(drain(*replay.client, 3000ms, 150ms, 1), (std::vector<std::string>{"d0:" + chunk}));
}

TEST(PresenceLog, ReplaysFromASequenceNumberThenGoesLive) {
  PresenceLog log;
  log.push("connected", 1, "aa");
  log.push("connected", 2, "bb");
  log.push("disconnected", 1, "aa");
  auto sub = writer_and_client();
  log.subscribe(sub.writer, 1);
  log.push("disconnected", 2, "bb");
  EXPECT_EQ(drain(*sub.client), (std::vector<std::string>{"connected1/2", "disconnected2/1", "disconnected3/2"}));

  auto other = writer_and_client();
  log.unsubscribe(other.writer);  // not the subscriber
  log.push("connected", 3, "cc");
  EXPECT_EQ(drain(*sub.client), (std::vector<std::string>{"connected4/3"}));
  log.unsubscribe(sub.writer);
  log.push("connected", 4, "dd");
  EXPECT_TRUE(drain(*sub.client, 50ms).empty());
  EXPECT_EQ(log.next_seq(), 6u);
}

// The sequence numbers of the presence events a client receives (skipping the filler a
// full client's socket was stuffed with) until nothing more comes for a while.
std::vector<uint64_t> presence_seqs(RawClient& c) {
  std::vector<uint64_t> out;
  for (std::chrono::milliseconds wait = 3000ms;; wait = 1000ms) {
    auto env = c.next(wait);
    if (!env) break;
    if (env->kind == "net-presence-event") out.push_back(json::decode<NetPresenceEvent>(env->payload)->seq);
  }
  return out;
}

std::vector<uint64_t> seq_range(uint64_t from, uint64_t to) {
  std::vector<uint64_t> out;
  for (uint64_t i = from; i < to; ++i) out.push_back(i);
  return out;
}

TEST(PresenceLog, ASubscriberThatNeverReadsHoldsUpNoPush) {
  PresenceLog log(8);
  auto sub = testing::stalled_client(true);
  log.subscribe(sub.writer, 0);
  constexpr uint64_t kPushes = 100;
  // Pushed on a thread of its own, so that a push waiting for the client fails the test
  // instead of hanging it.
  auto pushes = std::async(std::launch::async, [&] {
    for (uint64_t i = 0; i < kPushes; ++i) log.push("connected", i + 1, "aa");
  });
  if (pushes.wait_for(10s) != std::future_status::ready) {
    { LocalStream gone = std::move(sub.far); }  // the blocked write fails now
    pushes.wait();
    FAIL() << "a presence push waited for a client that does not read";
  }
  EXPECT_EQ(log.next_seq(), kPushes);

  // Once the client reads, it gets what was queued for it while its queue had room, oldest
  // first and each once; the rest was dropped for it alone (where the gaps fall depends on
  // when its writer took a batch out of the queue). Live events follow again.
  RawClient client(std::move(sub.far));
  auto got = presence_seqs(client);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), 0u);
  EXPECT_TRUE(std::adjacent_find(got.begin(), got.end(), std::greater_equal<>()) == got.end())
      << "out of order or twice";
  EXPECT_LT(got.size(), kPushes);
  log.push("disconnected", 1, "aa");
  EXPECT_EQ(presence_seqs(client), std::vector<uint64_t>{kPushes});

  // The log itself kept its newest events for any later subscriber.
  auto fresh = writer_and_client();
  log.subscribe(fresh.writer, 0);
  EXPECT_EQ(presence_seqs(*fresh.client), seq_range(kPushes - 7, kPushes + 1));
}

TEST(PresenceLog, KeepsTheNewestEventsBeyondCapacity) {
  PresenceLog log(3);
  for (uint64_t i = 1; i <= 5; ++i) log.push("connected", i, "aa");
  auto sub = writer_and_client();
  log.subscribe(sub.writer, 0);
  EXPECT_EQ(drain(*sub.client), (std::vector<std::string>{"connected2/3", "connected3/4", "connected4/5"}));
}

}  // namespace
}  // namespace kov
