#include "kov/base/chunk_arena.hpp"

#include <cstring>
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

}  // namespace
}  // namespace kov
