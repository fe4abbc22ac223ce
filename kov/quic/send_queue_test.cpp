#include "kov/quic/send_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace kov::quic {
namespace {

// Writer `w`'s `seq`th piece, `n` >= 8 bytes: the writer and the sequence number, then a
// filler that depends on both.
std::vector<uint8_t> piece(uint32_t w, uint32_t seq, size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 8; i < n; ++i) v[i] = static_cast<uint8_t>(w * 31 + seq * 7 + i);
  std::memcpy(v.data(), &w, 4);
  std::memcpy(v.data() + 4, &seq, 4);
  return v;
}

// What the queue holds, as one run of bytes; its blocks must lie end to end.
std::vector<uint8_t> queued(const SendQueue& q) {
  std::vector<uint8_t> out;
  uint64_t at = q.chunks.empty() ? q.queued_end : q.chunks.front().off;
  for (const auto& ch : q.chunks) {
    EXPECT_EQ(ch.off, at) << "chunks leave a gap or overlap";
    out.insert(out.end(), ch.data.begin(), ch.data.end());
    at += ch.data.size();
  }
  EXPECT_EQ(at, q.queued_end);
  return out;
}

// Writers on several threads stage at once while the owner takes up, under its lock,
// whenever a stage asks for it, as the engine does. Every byte ends up queued, each
// writer's pieces in the order written and whole, at contiguous offsets: no stage is left
// waiting for a take-up that nobody was asked to run.
TEST(SendQueueTest, StagingFromSeveralThreadsQueuesEveryByteInEachWritersOrder) {
  constexpr uint32_t kWriters = 4, kPieces = 300;
  const size_t sizes[] = {8, 100, kChunk - 1, kChunk, kChunk + 1, 3 * kChunk + 5, 17};
  BlockPool pool;
  SendQueue q;
  std::mutex owner;  // stands for the endpoint's lock
  std::atomic<int> asked{0};
  std::atomic<int> writing{kWriters};
  std::thread taker([&] {
    int taken = 0;
    while (writing.load() > 0 || taken < asked.load()) {
      if (taken < asked.load()) {
        std::lock_guard lk(owner);
        q.take_staged(pool, true);
        ++taken;
      } else {
        std::this_thread::yield();
      }
    }
  });
  std::vector<std::thread> writers;
  uint64_t total = 0;
  for (uint32_t w = 0; w < kWriters; ++w) {
    for (uint32_t i = 0; i < kPieces; ++i) total += sizes[(i + w) % std::size(sizes)];
    writers.emplace_back([&, w] {
      for (uint32_t i = 0; i < kPieces; ++i) {
        const auto p = piece(w, i, sizes[(i + w) % std::size(sizes)]);
        if (q.stage(SendQueue::copy_into_blocks(pool, p))) asked.fetch_add(1);
      }
      writing.fetch_sub(1);
    });
  }
  for (auto& t : writers) t.join();
  taker.join();

  std::lock_guard lk(owner);
  EXPECT_EQ(q.staged_bytes(), 0u) << "bytes were left staged";
  EXPECT_EQ(q.queued_end, total);
  EXPECT_EQ(q.held_seen(), total);
  EXPECT_EQ(q.held(), total);
  // A stage hands a piece over whole, so the queue holds the pieces one after another.
  const auto all = queued(q);
  std::vector<uint32_t> next(kWriters, 0);
  for (size_t at = 0; at < all.size();) {
    uint32_t w, seq;
    ASSERT_LE(at + 8, all.size());
    std::memcpy(&w, all.data() + at, 4);
    std::memcpy(&seq, all.data() + at + 4, 4);
    ASSERT_LT(w, kWriters) << "no piece starts at " << at;
    ASSERT_EQ(seq, next[w]) << "writer " << w << "'s pieces out of order at " << at;
    const auto want = piece(w, seq, sizes[(seq + w) % std::size(sizes)]);
    ASSERT_LE(at + want.size(), all.size());
    ASSERT_TRUE(std::equal(want.begin(), want.end(), all.begin() + static_cast<ptrdiff_t>(at)))
        << "writer " << w << "'s piece " << seq << " is not whole";
    ++next[w];
    at += want.size();
  }
  for (uint32_t w = 0; w < kWriters; ++w) EXPECT_EQ(next[w], kPieces) << "writer " << w;
}

// A stage asks for a take-up only when none is on its way: the first after each take-up.
TEST(SendQueueTest, AStageAsksForATakeUpOnlyWhenNoneIsOnItsWay) {
  BlockPool pool;
  SendQueue q;
  const auto p = piece(0, 0, 10);
  EXPECT_TRUE(q.stage(SendQueue::copy_into_blocks(pool, p)));
  EXPECT_FALSE(q.stage(SendQueue::copy_into_blocks(pool, p)));
  EXPECT_EQ(q.staged_bytes(), 20u);
  EXPECT_TRUE(q.take_staged(pool, true));
  EXPECT_FALSE(q.take_staged(pool, true));  // nothing staged since
  EXPECT_TRUE(q.stage(SendQueue::copy_into_blocks(pool, p)));
}

// The bytes offered to ngtcp2 start at what it has taken, even inside a block, as at most
// the vectors given; the end goes with them only when they reach it. Blocks go back to the
// pool once every byte in them is acknowledged, and an acknowledgement below one already
// seen changes nothing.
TEST(SendQueueTest, OffersTheUnsentBytesAndReturnsBlocksOnceAcknowledged) {
  BlockPool pool;
  SendQueue q;
  std::vector<uint8_t> data(3 * kChunk + 100);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13);
  q.queue(SendQueue::copy_into_blocks(pool, data));
  ASSERT_EQ(q.chunks.size(), 4u);
  EXPECT_EQ(queued(q), data);
  q.fin_requested = true;

  ngtcp2_vec vec[2];
  auto u = q.unsent(vec);
  EXPECT_EQ(u.nvec, 2u);
  EXPECT_EQ(u.bytes, 2 * kChunk);
  EXPECT_FALSE(u.fin);  // more bytes follow the vectors given
  q.mark_sent(kChunk + 100, u.fin);
  u = q.unsent(vec);
  ASSERT_EQ(u.nvec, 2u);
  EXPECT_EQ(vec[0].base, q.chunks[1].data.data() + 100);
  EXPECT_EQ(vec[0].len, kChunk - 100);
  EXPECT_EQ(vec[1].base, q.chunks[2].data.data());

  ngtcp2_vec all[8];
  u = q.unsent(all);
  EXPECT_EQ(u.nvec, 3u);
  EXPECT_EQ(u.bytes, data.size() - kChunk - 100);
  EXPECT_TRUE(u.fin);
  q.mark_sent(u.bytes - 1, u.fin);  // ngtcp2 took all but a byte: the end stays behind
  EXPECT_FALSE(q.fin_sent);
  EXPECT_TRUE(q.has_unsent());
  u = q.unsent(all);
  EXPECT_EQ(u.bytes, 1u);
  q.mark_sent(1, u.fin);
  EXPECT_TRUE(q.fin_sent);
  EXPECT_FALSE(q.has_unsent());

  const size_t spare = pool.spare();
  q.ack(pool, kChunk - 1);
  EXPECT_EQ(pool.spare(), spare);
  EXPECT_EQ(q.held_seen(), data.size() - (kChunk - 1));
  q.ack(pool, 2 * kChunk);
  EXPECT_EQ(pool.spare(), spare + 2);
  q.ack(pool, 10);  // already acknowledged
  EXPECT_EQ(q.acked, 2 * kChunk);
  EXPECT_EQ(q.held(), data.size() - 2 * kChunk);
  EXPECT_EQ(q.queued_bytes(), data.size() - 2 * kChunk);
  q.ack(pool, data.size());
  EXPECT_TRUE(q.chunks.empty());
  EXPECT_EQ(pool.spare(), spare + 4);
  EXPECT_EQ(q.held_seen(), 0u);
}

// Staged bytes that cannot go out go back to the pool: when the stream can no longer send
// or has failed, they still count as written (an acknowledgement wait sees them lost);
// after the end was asked for they were never part of the stream. Queued bytes go back
// when the stream is dropped.
TEST(SendQueueTest, BytesThatCannotGoOutGoBackToThePool) {
  enum class State { Open, CannotSend, Failed, Finished };
  const struct {
    State state;
    bool queued;
    uint64_t queued_end;
  } cases[] = {
      {State::Open, true, 2 * kChunk},
      {State::CannotSend, false, 2 * kChunk},
      {State::Failed, false, 2 * kChunk},
      {State::Finished, false, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(static_cast<int>(k.state));
    BlockPool pool;
    SendQueue q;
    q.stage(SendQueue::copy_into_blocks(pool, std::vector<uint8_t>(2 * kChunk, 1)));
    if (k.state == State::Failed) q.send_error = IoError{IoKind::Closed, "stream reset"};
    if (k.state == State::Finished) q.fin_requested = true;
    EXPECT_EQ(q.take_staged(pool, k.state != State::CannotSend), k.queued);
    EXPECT_EQ(q.queued_end, k.queued_end);
    EXPECT_EQ(q.staged_bytes(), 0u);
    EXPECT_EQ(pool.spare(), k.queued ? 0u : 2u);
    EXPECT_EQ(q.chunks.size(), k.queued ? 2u : 0u);
    q.drop_queued(pool);
    EXPECT_TRUE(q.chunks.empty());
    EXPECT_EQ(pool.spare(), 2u);
  }
}

// The budget gives what the connection has left, a stream's own room when that is more,
// and never more than asked for; its peak is the most ever held.
TEST(SendBudgetTest, GivesWhatIsLeftOrTheStreamsOwnRoom) {
  const struct {
    uint64_t held, want, own, got;
  } cases[] = {
      {0, 40, 0, 40},     // room enough
      {80, 40, 0, 20},    // what is left
      {100, 40, 0, 0},    // full
      {100, 40, 10, 10},  // full, but the stream's own room
      {150, 40, 10, 10},  // beyond the limit by others' own room
      {80, 40, 30, 30},   // own room larger than what is left
      {0, 5, 30, 5},      // never more than asked for
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.held * 1000 + k.want);
    SendBudget b(100);
    if (k.held > 0) {
      ASSERT_EQ(b.take(k.held, k.held), k.held);
    }
    EXPECT_EQ(b.take(k.want, k.own), k.got);
    EXPECT_EQ(b.held(), k.held + k.got);
    EXPECT_EQ(b.peak(), k.held + k.got);
    b.give(k.held + k.got);
    EXPECT_EQ(b.held(), 0u);
    EXPECT_EQ(b.peak(), k.held + k.got);
  }
}

// Queues drawing on one connection's budget (64 blocks), and bytes handed to them as a
// writer would: room taken first, then the bytes staged.
struct BudgetedQueues {
  BlockPool pool;
  std::shared_ptr<SendBudget> budget = std::make_shared<SendBudget>(64 * kChunk);
  void hand(SendQueue& q, size_t n) {
    ASSERT_EQ(budget->take(n, 0), n);
    q.stage(SendQueue::copy_into_blocks(pool, std::vector<uint8_t>(n, 3)));
  }
};

// Every block a queue lets go gives its room back to the connection's budget: once
// acknowledged, when staged bytes cannot go out, when queued ones are dropped, and when the
// queue itself goes with bytes still staged.
TEST(SendQueueTest, EveryBlockItLetsGoGivesItsRoomBack) {
  BudgetedQueues t;
  BlockPool& pool = t.pool;
  auto& budget = t.budget;
  auto hand = [&](SendQueue& q, size_t n) { ASSERT_NO_FATAL_FAILURE(t.hand(q, n)); };
  {
    SendQueue q(budget);
    hand(q, 3 * kChunk);
    ASSERT_TRUE(q.take_staged(pool, true));
    q.sent = q.queued_end;
    q.ack(pool, kChunk + 10);  // one block whole, the next in part
    EXPECT_EQ(budget->held(), 2 * kChunk);
    q.drop_queued(pool);
    EXPECT_EQ(budget->held(), 0u);
    hand(q, kChunk);
    EXPECT_FALSE(q.take_staged(pool, false));  // nothing can send them
    EXPECT_EQ(budget->held(), 0u);
    hand(q, 2 * kChunk + 1);
    EXPECT_EQ(budget->held(), 2 * kChunk + 1);
  }
  EXPECT_EQ(budget->held(), 0u) << "the staged bytes of a queue that went";
  EXPECT_EQ(budget->peak(), 3 * kChunk);
}


// A forfeit gives back at once the room of every byte handed over, queued or staged, and of
// those staged after it, while the blocks stay queued until they are let go; letting them
// go, or the queue going, gives nothing back twice.
TEST(SendQueueTest, AForfeitGivesEveryByteItsRoomBackOnce) {
  BudgetedQueues t;
  BlockPool& pool = t.pool;
  auto& budget = t.budget;
  auto hand = [&](SendQueue& q, size_t n) { ASSERT_NO_FATAL_FAILURE(t.hand(q, n)); };
  enum class Then { Ack, Drop, Destroy };
  for (Then then : {Then::Ack, Then::Drop, Then::Destroy}) {
    SCOPED_TRACE(static_cast<int>(then));
    {
      SendQueue q(budget);
      hand(q, 3 * kChunk);
      ASSERT_TRUE(q.take_staged(pool, true));
      q.sent = 2 * kChunk;
      hand(q, kChunk);  // staged, not yet taken up
      q.send_error = IoError{IoKind::Closed, "stream reset"};
      q.forfeit();
      EXPECT_EQ(budget->held(), 0u);
      EXPECT_EQ(q.queued_bytes(), 3 * kChunk) << "ngtcp2 may still point into them";
      hand(q, kChunk);  // a writer that had not yet seen the refusal
      EXPECT_FALSE(q.take_staged(pool, true));
      EXPECT_EQ(budget->held(), 0u);
      if (then == Then::Ack) q.ack(pool, kChunk);
      if (then == Then::Drop) q.drop_queued(pool);
      EXPECT_EQ(budget->held(), 0u);
      hand(q, kChunk);  // staged last, given back by the queue's end
      EXPECT_EQ(budget->held(), kChunk);
    }
    EXPECT_EQ(budget->held(), 0u);
  }
}

}  // namespace
}  // namespace kov::quic
