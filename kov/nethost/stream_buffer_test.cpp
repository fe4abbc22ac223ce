#include "kov/nethost/stream_buffer.hpp"

#include <malloc.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kov/base/base64.hpp"
#include "kov/nethost/testing/table_client.hpp"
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

}  // namespace
}  // namespace kov
