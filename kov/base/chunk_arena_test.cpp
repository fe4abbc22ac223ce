#include "kov/base/chunk_arena.hpp"

#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kov {
namespace {

struct Held {
  std::shared_ptr<const uint8_t[]> p;
  size_t n;
  uint8_t fill;
};

// Writes `n` bytes of `fill` through a reservation and commits them.
Held put(ChunkArena& a, size_t reserve, size_t n, uint8_t fill) {
  auto room = a.reserve(reserve);
  EXPECT_EQ(room.size(), reserve);
  std::memset(room.data(), fill, n);
  return {a.commit(n), n, fill};
}

void expect_intact(const std::vector<Held>& held) {
  for (size_t i = 0; i < held.size(); ++i) {
    const auto& h = held[i];
    for (size_t j = 0; j < h.n; ++j) {
      if (h.p[j] != h.fill) {
        ADD_FAILURE() << "chunk " << i << " byte " << j;
        return;
      }
    }
  }
}

TEST(ChunkArena, ChunksKeepTheirBytesAcrossBlocksTrimsAndTheArenasEnd) {
  std::vector<Held> held;
  {
    ChunkArena a;
    // Full and short reads mixed, so that chunks cross into new blocks at odd offsets; a
    // reservation is often longer than what is committed.
    for (int i = 0; i < 200; ++i) {
      const size_t n = (i % 3 == 0) ? 65536 : static_cast<size_t>(1 + (i * 7919) % 40000);
      held.push_back(put(a, 65536, n, static_cast<uint8_t>(i)));
    }
    a.trim();  // the free end goes back; the chunks stay
    held.push_back(put(a, 100, 1, 0xee));
    held.push_back(put(a, ChunkArena::kBlockSize, ChunkArena::kBlockSize, 0xab));  // a whole block
    held.push_back(put(a, 1, 1, 0xcd));  // no room left: a new block
    // A reservation that is not committed leaves the next one where it was.
    auto room = a.reserve(64);
    std::memset(room.data(), 0x11, 64);
    held.push_back(put(a, 64, 64, 0x22));
  }
  expect_intact(held);  // every chunk outlives the arena

  // Chunks never overlap: distinct fills side by side stay distinct.
  for (size_t i = 1; i < held.size(); ++i) EXPECT_NE(held[i].p.get(), held[i - 1].p.get());
}

// A producer whose old chunks age out (released on another thread, as a replay buffer's
// readers do) reuses the memory of a released block for its next block, and what it
// writes there is what its new chunks hold; a block with chunks still held is never
// handed out again.
TEST(ChunkArena, AReleasedBlockServesTheNextOne) {
  ChunkArena a;
  std::vector<Held> first;
  for (int i = 0; i < 32; ++i) first.push_back(put(a, 65536, 65536, 1));  // one block, full
  const uint8_t* old_block = first.front().p.get();
  std::vector<Held> second{put(a, 65536, 65536, 2)};  // the arena moves on to a new block
  const uint8_t* second_block = second.front().p.get();
  std::thread([held = std::move(first)]() mutable { held.clear(); }).join();

  for (int i = 1; i < 32; ++i) second.push_back(put(a, 65536, 65536, 2));
  // The released block again, faulted in already: it still holds the bytes of its old
  // chunks (fresh memory from the system would read as zero).
  auto room = a.reserve(65536);
  EXPECT_EQ(room.data(), old_block);
  EXPECT_EQ(room[100], 1);
  std::memset(room.data(), 3, 1000);
  std::vector<Held> third{{a.commit(1000), 1000, 3}};
  for (int i = 1; i < 40; ++i) third.push_back(put(a, 65536, 65536, 3));
  // The second block's chunks are all still held: its memory is never written over.
  for (const auto& h : third) {
    EXPECT_FALSE(h.p.get() >= second_block && h.p.get() < second_block + ChunkArena::kBlockSize);
  }
  expect_intact(second);
  expect_intact(third);
}

// A bounded replay's span drifts by a block as its chunks' sizes vary, so that two blocks
// may be released before the arena needs its next one: both serve the next blocks,
// faulted in already, and neither while a chunk of it is held.
TEST(ChunkArena, TwoBlocksReleasedTogetherBothServeTheNextOnes) {
  ChunkArena a;
  std::vector<Held> old;
  for (int i = 0; i < 64; ++i) old.push_back(put(a, 65536, 65536, static_cast<uint8_t>(1 + i / 32)));
  const uint8_t* const first = old.front().p.get();
  const uint8_t* const second = old[32].p.get();
  ASSERT_NE(first, second);
  std::vector<Held> live{put(a, 65536, 65536, 3)};  // a third block
  std::thread([held = std::move(old)]() mutable { held.clear(); }).join();
  for (int i = 1; i < 32; ++i) live.push_back(put(a, 65536, 65536, 3));

  std::vector<const uint8_t*> next;
  for (uint8_t fill = 4; fill < 6; ++fill) {
    auto room = a.reserve(65536);  // the start of a new block
    next.push_back(room.data());
    // Memory from the system would read as zero; a released block holds its old bytes.
    EXPECT_TRUE(room[100] == 1 || room[100] == 2) << int{room[100]};
    std::memset(room.data(), fill, 65536);
    live.push_back({a.commit(65536), 65536, fill});
    for (int i = 1; i < 32; ++i) live.push_back(put(a, 65536, 65536, fill));
  }
  EXPECT_TRUE((next[0] == first && next[1] == second) || (next[0] == second && next[1] == first));
  expect_intact(live);
}

// Only chunks keep a block: once every chunk of an arena's current block is released, the
// block goes to the pool at once (a producer that waits between chunks pins none), and the
// arena's next reservation starts a new block. A pool that arenas share keeps at most its
// number of blocks for all of them, and an arena's trim leaves it.
TEST(ChunkArena, OnlyChunksKeepABlockAndASharedPoolKeepsItsNumber) {
  auto pool = std::make_shared<ChunkArena::Pool>(1);
  ChunkArena a(pool), b(pool);
  Held ha = put(a, 64, 64, 1);
  Held hb = put(b, 64, 64, 2);
  ASSERT_NE(a.block(), b.block());
  const uint8_t* const a_base = ha.p.get();
  ha.p.reset();
  EXPECT_EQ(pool->kept(), 1u);
  hb.p.reset();  // the pool is full: this block goes back to the system
  EXPECT_EQ(pool->kept(), 1u);
  std::vector<Held> again{put(b, 64, 64, 3)};  // b's block is gone: a new one, from the pool
  EXPECT_EQ(again.front().p.get(), a_base);
  EXPECT_EQ(pool->kept(), 0u);
  again.push_back(put(b, 64, 64, 4));  // while a chunk holds it, the block goes on
  EXPECT_EQ(again.back().p.get(), a_base + 64);
  b.trim();  // gives back the block's unused tail: the chunks in front of it stay whole
  expect_intact(again);
  again.clear();
  EXPECT_EQ(pool->kept(), 1u);
}

}  // namespace
}  // namespace kov
