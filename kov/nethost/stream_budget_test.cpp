#include "kov/nethost/stream_budget.hpp"

#include <malloc.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kov/base/chunk_arena.hpp"
#include "kov/nethost/stream_buffer.hpp"
#include "kov/nethost/testing/table_client.hpp"
#include "kov/proto/testing/raw_client.hpp"
#include "kov/proto/testing/streams.hpp"

namespace kov {
namespace {

using namespace std::chrono_literals;
using testing::bytes;
using testing::drain;
using testing::RawClient;
using testing::writer_and_client;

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
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitizer's allocator keeps its own books";
#endif
  // What malloc has handed out, in its heap and in blocks it mapped apart alike: where a
  // large block goes depends on what earlier tests in this process freed (glibc raises its
  // mapping threshold the first time a mapped block is freed), what it takes does not.
  auto in_use = [] {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
  };
  constexpr size_t kConnBound = size_t{1} << 20;
  auto budget = std::make_shared<StreamBudget>(64 * kConnBound, kConnBound);
  // Ten unread open streams of 4096 one-byte chunks each: 40 KiB of data.
  const size_t heap_before = in_use();
  std::vector<std::unique_ptr<StreamBuffer>> tiny;
  for (uint64_t id = 1; id <= 10; ++id) {
    tiny.push_back(std::make_unique<StreamBuffer>(id, 1, budget));
    for (int i = 0; i < 4096; ++i) tiny.back()->push(bytes("x"));
  }
  const size_t heap_after = in_use();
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

}  // namespace
}  // namespace kov
