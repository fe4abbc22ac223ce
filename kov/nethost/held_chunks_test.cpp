// HeldChunks: the last `capacity` chunks of a stream, numbered in arrival order, whatever
// mix of pushes, releases of the oldest and seal they have seen.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>
#include <utility>
#include <vector>

#include "kov/nethost/held_chunks.hpp"

namespace kov::nethost_feed {
namespace {

// A chunk whose one byte and size tell which push it came from.
Chunk chunk_of(uint64_t seq) {
  std::shared_ptr<uint8_t[]> data(new uint8_t[1]{static_cast<uint8_t>(seq)});
  return Chunk{std::move(data), static_cast<size_t>(seq) + 1, {}};
}

uint64_t seq_of(const Chunk& c) { return c.size - 1; }

// Checks every view of `h` against the numbers it should hold, oldest first.
void expect_holds(const HeldChunks& h, const std::deque<uint64_t>& want, uint64_t next) {
  ASSERT_EQ(h.next_seq(), next);
  ASSERT_EQ(h.size(), want.size());
  ASSERT_EQ(h.empty(), want.empty());
  ASSERT_EQ(h.first_seq(), next - want.size());
  // From before the first, from the first, one past it, the middle, the last, the next.
  const uint64_t first = h.first_seq();
  for (uint64_t from : {uint64_t{0}, first == 0 ? 0 : first - 1, first, first + 1, first + want.size() / 2,
                        next == 0 ? 0 : next - 1, next}) {
    std::vector<uint64_t> got;
    h.for_each_from(from, [&](uint64_t seq, const Chunk& c) {
      EXPECT_EQ(seq, seq_of(c)) << "a chunk under another's number";
      EXPECT_EQ(c.bytes()[0], static_cast<uint8_t>(seq));
      got.push_back(seq);
    });
    std::vector<uint64_t> expect;
    for (uint64_t s : want)
      if (s >= from) expect.push_back(s);
    ASSERT_EQ(got, expect) << "from " << from;
  }
}

TEST(HeldChunks, KeepsTheLastCapacityChunksAndHandsTheRestOnOldestFirst) {
  for (size_t capacity : {size_t{1}, size_t{5}, size_t{40}}) {
    SCOPED_TRACE(capacity);
    HeldChunks h(capacity);
    std::deque<uint64_t> want;
    std::vector<uint64_t> left;
    expect_holds(h, want, 0);
    for (uint64_t i = 0; i < 150; ++i) {
      ASSERT_EQ(h.push(chunk_of(i), [&](Chunk&& c) { left.push_back(seq_of(c)); }), i);
      want.push_back(i);
      if (want.size() > capacity) want.pop_front();
      expect_holds(h, want, i + 1);
    }
    ASSERT_EQ(left.size(), 150 - capacity);
    for (size_t i = 0; i < left.size(); ++i) EXPECT_EQ(left[i], i);
  }
}

// Pushes, takings of the oldest (as a budget does across buffers) and a seal, mixed at
// random, against a plain deque; the spent front is cut off along the way, at every count.
TEST(HeldChunks, AgreesWithAQueueThroughCutsTakesAndSeal) {
  std::mt19937 rng(7);
  for (int run = 0; run < 40; ++run) {
    SCOPED_TRACE(run);
    const size_t capacity = 1 + rng() % 200;
    HeldChunks h(capacity);
    std::deque<uint64_t> want;
    uint64_t next = 0;
    const int seal_at = static_cast<int>(rng() % 600);
    for (int step = 0; step < 600; ++step) {
      if (step == seal_at) {
        h.seal();
        expect_holds(h, want, next);
      }
      // Mostly pushes; now and then a run of takings that empties most of the buffer.
      const unsigned r = rng() % 10;
      if (r < 7 || want.empty()) {
        h.push(chunk_of(next), [&](Chunk&& c) {
          ASSERT_FALSE(want.empty());
          EXPECT_EQ(seq_of(c), want.front());
          want.pop_front();
        });
        want.push_back(next++);
        if (want.size() > capacity) FAIL() << "more than the capacity held";
      } else {
        size_t n = r == 9 ? want.size() - want.size() / 8 : 1;
        while (n-- > 0) {
          Chunk c = h.pop_oldest();
          ASSERT_EQ(seq_of(c), want.front());
          want.pop_front();
        }
      }
      expect_holds(h, want, next);
    }
  }
}

}  // namespace
}  // namespace kov::nethost_feed
