#include "kov/quic/recv_buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "kov/quic/testing/quic_fixture.hpp"

namespace kov::quic {
namespace {

// Reads up to `n` bytes as a reader does: peek into at most four spans, copy, consume.
std::vector<uint8_t> read(RecvBuffer& rb, BlockPool& pool, size_t n) {
  std::array<std::span<const uint8_t>, 4> spans;
  size_t count = 0;
  const size_t got = rb.peek(std::min(n, rb.unread()), spans, count);
  std::vector<uint8_t> out;
  for (size_t i = 0; i < count; ++i) out.insert(out.end(), spans[i].begin(), spans[i].end());
  EXPECT_EQ(out.size(), got);
  rb.consume(pool, got);
  return out;
}

// Bytes appended in pieces of any length and read in reads of any length come out whole
// and in order, across block boundaries.
TEST(RecvBufferTest, ReadsSeeTheBytesWholeAndInOrder) {
  const size_t appends[] = {1, 7, kChunk - 8, kChunk, kChunk + 1, 300000, 3};
  const size_t reads[] = {1, kChunk + 1, 5, 2 * kChunk, kChunk - 1, 100000, 9 * kChunk};
  BlockPool pool;
  RecvBuffer rb;
  std::vector<uint8_t> in, out;
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < std::size(appends); ++i) {
      const auto b = pattern(appends[i], static_cast<uint32_t>(round * 100 + i));
      rb.append(pool, b.data(), b.size());
      in.insert(in.end(), b.begin(), b.end());
      const auto r = read(rb, pool, reads[(i + round) % std::size(reads)]);
      out.insert(out.end(), r.begin(), r.end());
      EXPECT_EQ(rb.unread(), in.size() - out.size());
    }
  }
  while (rb.unread() > 0) {
    const auto r = read(rb, pool, 3 * kChunk);
    ASSERT_FALSE(r.empty());
    out.insert(out.end(), r.begin(), r.end());
  }
  EXPECT_EQ(out, in);
}

// A peek covers at most the spans it is given; the rest waits for the next read.
TEST(RecvBufferTest, APeekCoversAtMostTheSpansGiven) {
  BlockPool pool;
  RecvBuffer rb;
  const auto b = pattern(3 * kChunk, 1);
  rb.append(pool, b.data(), b.size());
  rb.consume(pool, 10);
  std::array<std::span<const uint8_t>, 2> spans;
  size_t count = 0;
  EXPECT_EQ(rb.peek(rb.unread(), spans, count), 2 * kChunk - 10);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(spans[0].size(), kChunk - 10);
  EXPECT_EQ(0, std::memcmp(spans[0].data(), b.data() + 10, spans[0].size()));
  EXPECT_EQ(0, std::memcmp(spans[1].data(), b.data() + kChunk, kChunk));
}

// What a reader has peeked stays where it is while more arrives: the reader copies it
// without the owner's lock, and the owner appends meanwhile, under its lock.
TEST(RecvBufferTest, PeekedBytesStayPutWhileMoreArrive) {
  BlockPool pool;
  RecvBuffer rb;
  std::mutex owner;  // stands for the endpoint's lock
  const auto first = pattern(kChunk / 2 + 3, 2);
  const auto more = pattern(5 * kChunk + 11, 3);
  std::array<std::span<const uint8_t>, 4> spans;
  size_t count = 0;
  size_t got = 0;
  {
    std::lock_guard lk(owner);
    rb.append(pool, first.data(), first.size());
    got = rb.peek(rb.unread(), spans, count);
  }
  ASSERT_EQ(got, first.size());
  std::thread appender([&] {
    for (size_t at = 0; at < more.size(); at += 1000) {
      std::lock_guard lk(owner);
      rb.append(pool, more.data() + at, std::min<size_t>(1000, more.size() - at));
    }
  });
  std::vector<uint8_t> copied;
  for (int pass = 0; pass < 50; ++pass) {  // copy again and again while the appender runs
    copied.clear();
    for (size_t i = 0; i < count; ++i) copied.insert(copied.end(), spans[i].begin(), spans[i].end());
    ASSERT_EQ(copied, first);
  }
  appender.join();
  std::lock_guard lk(owner);
  copied.clear();
  for (size_t i = 0; i < count; ++i) copied.insert(copied.end(), spans[i].begin(), spans[i].end());
  EXPECT_EQ(copied, first);
  rb.consume(pool, got);
  std::vector<uint8_t> rest;
  while (rb.unread() > 0) {
    const auto r = read(rb, pool, rb.unread());
    rest.insert(rest.end(), r.begin(), r.end());
  }
  EXPECT_EQ(rest, more);
}

// A few bytes held in an empty buffer pin what they take, not a block of the pool: a peer
// may hold thousands of streams with a byte or two waiting on each.
TEST(RecvBufferTest, AFewBytesHeldTakeNoBlockOfThePool) {
  BlockPool pool;
  std::vector<RecvBuffer> streams(1000);
  const auto b = pattern(2 * kChunk, 5);
  for (auto& rb : streams) rb.append(pool, b.data(), 3);
  EXPECT_EQ(pool.made(), 0u);
  // More behind them, and bulk, go into the pool's blocks, in order.
  streams[0].append(pool, b.data() + 3, b.size() - 3);
  EXPECT_EQ(pool.made(), 2u);
  EXPECT_EQ(read(streams[0], pool, b.size()), b);
  EXPECT_EQ(read(streams[1], pool, 3), std::vector<uint8_t>(b.begin(), b.begin() + 3));
}

// A block goes back to the pool once every byte in it is consumed, and every block at a
// drop; later bytes are held in blocks taken from the pool again.
TEST(RecvBufferTest, EmptiedBlocksGoBackToThePool) {
  BlockPool pool;
  RecvBuffer rb;
  const auto b = pattern(3 * kChunk + 10, 4);
  rb.append(pool, b.data(), b.size());
  rb.consume(pool, kChunk - 1);
  EXPECT_EQ(pool.spare(), 0u);
  rb.consume(pool, 1);
  EXPECT_EQ(pool.spare(), 1u);
  rb.consume(pool, kChunk + 5);
  EXPECT_EQ(pool.spare(), 2u);
  EXPECT_EQ(rb.unread(), kChunk + 5);
  rb.drop(pool);
  EXPECT_EQ(rb.unread(), 0u);
  EXPECT_EQ(pool.spare(), 4u);
  rb.append(pool, b.data(), 2 * kChunk);
  EXPECT_EQ(pool.spare(), 2u);
  EXPECT_EQ(read(rb, pool, 2 * kChunk), std::vector<uint8_t>(b.begin(), b.begin() + 2 * kChunk));
  EXPECT_EQ(pool.spare(), 4u);
}

}  // namespace
}  // namespace kov::quic
