#include "kov/quic/block_pool.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kov::quic {
namespace {

// A block taken is empty and holds kChunk bytes without moving; only full-sized blocks are
// kept, at most kMaxSpare of them, and a kept block is the next one taken.
TEST(BlockPoolTest, KeepsFullSizedBlocksUpToItsSpareAndHandsThemOutAgain) {
  BlockPool pool;
  auto b = pool.take();
  EXPECT_TRUE(b.empty());
  EXPECT_GE(b.capacity(), kChunk);
  b.assign(kChunk, 7);
  const uint8_t* memory = b.data();
  pool.give(std::move(b));
  EXPECT_EQ(pool.spare(), 1u);
  auto again = pool.take();
  EXPECT_EQ(again.data(), memory);
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(pool.spare(), 0u);

  std::vector<uint8_t> small;
  small.reserve(kChunk / 2);
  pool.give(std::move(small));
  EXPECT_EQ(pool.spare(), 0u);

  for (size_t i = 0; i < BlockPool::kMaxSpare + 10; ++i) pool.give(std::vector<uint8_t>(kChunk));
  EXPECT_EQ(pool.spare(), BlockPool::kMaxSpare);
}

}  // namespace
}  // namespace kov::quic
