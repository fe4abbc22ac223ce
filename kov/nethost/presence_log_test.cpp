#include "kov/nethost/presence_log.hpp"

#include <algorithm>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
