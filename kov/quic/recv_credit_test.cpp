#include "kov/quic/recv_credit.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace kov::quic {
namespace {

constexpr uint64_t kKiB = 1024, kMiB = 1024 * 1024;
constexpr uint64_t kMs = 1'000'000;

// One connection as its peer sees it: the credit it was given, and what it sent.
struct Conn {
  explicit Conn(uint64_t base, uint64_t max) : credit(base, max), given(base) {}
  RecvCredit credit;
  uint64_t given;          // base plus every give
  uint64_t sent = 0;       // delivered in order so far
  uint64_t gone = 0;       // consumed or discarded so far
  uint64_t unread() const { return sent - gone; }
};

// Whatever the peers send (within their credit) and however the readers lag, no connection
// can be made to hold more than its base and its pool share, the shares add up to what the
// pool counts, the pool never goes past its limit, and a connection whose readers have
// consumed everything always has its base window of credit to send on.
TEST(RecvCredit, WhatPeersCanMakeTheEndpointHoldStaysWithinTheBasesAndThePool) {
  constexpr uint64_t kBase = 64 * kKiB, kMax = 4 * kMiB, kLimit = 6 * kMiB;
  std::mt19937_64 rng(7);
  for (int round = 0; round < 20; ++round) {
    RecvPool pool{kLimit};
    std::vector<Conn> conns(8, Conn(kBase, kMax));
    uint64_t now = kMs;
    for (int step = 0; step < 20000; ++step) {
      now += rng() % 3 == 0 ? 5 * kMs : 20'000;  // mostly fast, now and then a pause
      Conn& c = conns[rng() % conns.size()];
      const uint64_t rtt = 100'000 + rng() % (2 * kMs);
      switch (rng() % 4) {
        case 0:
        case 1: {  // the peer sends up to what it may
          const uint64_t may = c.given - c.sent;
          if (may == 0) break;
          const uint64_t n = 1 + rng() % may;
          c.sent += n;
          c.given += c.credit.delivered(n, now, rtt, pool);
          break;
        }
        case 2: {  // a reader consumes some
          if (c.unread() == 0) break;
          const uint64_t n = 1 + rng() % c.unread();
          c.gone += n;
          c.given += c.credit.consumed(n, now, rtt, pool);
          break;
        }
        case 3: {  // bytes for a stream nobody reads
          const uint64_t may = c.given - c.sent;
          if (may == 0) break;
          const uint64_t n = 1 + rng() % may;
          c.sent += n;
          c.gone += n;
          c.given += c.credit.discarded(n, now, rtt, pool);
          break;
        }
      }
      uint64_t shares = 0;
      for (const Conn& k : conns) {
        // What the peer may send now, plus what is held unread.
        ASSERT_LE(k.given - k.gone, kBase + k.credit.charged()) << "round " << round << " step " << step;
        ASSERT_EQ(k.credit.held(), k.unread());
        if (k.unread() == 0) {
          ASSERT_GT(k.given - k.sent, kBase - kBase / 4) << "an emptied connection was left without credit";
        }
        shares += k.credit.charged();
      }
      ASSERT_EQ(shares, pool.used);
      ASSERT_LE(pool.used, pool.limit);
    }
    for (Conn& k : conns) k.credit.release(pool);
    EXPECT_EQ(pool.used, 0u);
  }
}

// A reader that keeps up with a sender held back by its window: the window doubles up to
// its bound, as far as the pool lets it, and halves back to the base once the sender slows.
TEST(RecvCredit, AWindowGrowsWhileTheSenderIsHeldBackAndShrinksWhenItIsNot) {
  struct Case {
    const char* name;
    uint64_t limit;
    uint64_t gap;     // ns between deliveries of a quarter window
    uint64_t window;  // the window after 64 deliveries
  };
  constexpr uint64_t kBase = 64 * kKiB, kMax = 16 * kMiB, kRtt = 2 * kMs;
  const Case cases[] = {
      {"fast, pool to spare", 64 * kMiB, 100'000, kMax},
      {"fast, small pool", kMiB, 100'000, kMax},  // the wish grows; the pool caps the credit
      {"slow", 64 * kMiB, 20 * kRtt, kBase},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    RecvPool pool{k.limit};
    Conn c(kBase, kMax);
    uint64_t now = kMs;
    for (int i = 0; i < 64; ++i) {
      now += k.gap;
      const uint64_t n = std::min(c.given - c.sent, c.credit.window() / 4);
      ASSERT_GT(n, 0u) << "the sender was left without credit";
      c.sent += n;
      c.given += c.credit.delivered(n, now, kRtt, pool);
      c.gone += n;
      c.given += c.credit.consumed(n, now, kRtt, pool);
    }
    EXPECT_EQ(c.credit.window(), k.window);
    EXPECT_LE(c.given - c.gone, kBase + k.limit);
    if (k.window == kMax) {
      EXPECT_EQ(c.given - c.gone, std::min(kMax, kBase + k.limit));
    }
  }
}

// Bytes a reader holds are credited at once while the pool has room for them, so a stream
// whose reader has stopped does not hold up its connection's others; once the pool is
// spent, they are credited only as they are consumed, and what a closed connection held
// goes back to the pool for the others.
TEST(RecvCredit, HeldBytesAreCreditedWhileThePoolHasRoom) {
  constexpr uint64_t kBase = 64 * kKiB;
  RecvPool pool{256 * kKiB};
  Conn a(kBase, kBase), b(kBase, kBase);
  const uint64_t now = kMs, rtt = kMs;
  // a's reader holds 256 KiB unread: the pool takes it, and a's peer keeps its base.
  for (int i = 0; i < 4; ++i) {
    a.sent += kBase;
    a.given += a.credit.delivered(kBase, now, rtt, pool);
  }
  EXPECT_EQ(a.given - a.sent, kBase);
  EXPECT_EQ(pool.used, 256 * kKiB);
  // b's reader holds its bytes too, with the pool spent: b's peer is held back...
  b.sent += kBase;
  EXPECT_EQ(b.credit.delivered(kBase, now, rtt, pool), 0u);
  EXPECT_EQ(b.given - b.sent, 0u);
  // ...until they are consumed.
  b.gone += kBase;
  b.given += b.credit.consumed(kBase, now, rtt, pool);
  EXPECT_EQ(b.given - b.sent, kBase);
  // a goes: b's next held bytes are credited at once.
  a.credit.release(pool);
  EXPECT_EQ(pool.used, 0u);
  b.sent += kBase;
  EXPECT_EQ(b.credit.delivered(kBase, now, rtt, pool), kBase);
}

// No peer takes more of the pool than its share, however many of its connections grow or
// hold bytes: another peer's connection still grows beside it. A window held below what it
// would grow to says by how much (short_by), and a connection that goes gives its peer's
// share back with the pool's.
TEST(RecvCredit, APeersConnectionsTakeAtMostItsShareAndLeaveTheOthersRoom) {
  constexpr uint64_t kBase = 64 * kKiB, kMax = 4 * kMiB, kRtt = 2 * kMs;
  RecvPool pool{8 * kMiB};
  pool.peer_limit = 4 * kMiB;
  PeerShare a_share, b_share;
  // Drives `c` as a fast reader that keeps up with a sender its window holds back.
  auto run = [&](Conn& c, uint64_t& now, int rounds) {
    for (int i = 0; i < rounds; ++i) {
      now += 100'000;
      const uint64_t n = std::min(c.given - c.sent, c.credit.window() / 4);
      if (n == 0) continue;
      c.sent += n;
      c.given += c.credit.delivered(n, now, kRtt, pool);
      c.gone += n;
      c.given += c.credit.consumed(n, now, kRtt, pool);
    }
  };
  uint64_t now = kMs;
  std::vector<Conn> a(4, Conn(kBase, kMax));
  for (Conn& c : a) c.credit.set_share(&a_share);
  for (Conn& c : a) run(c, now, 64);
  EXPECT_LE(a_share.used, pool.peer_limit);
  EXPECT_EQ(a_share.used, pool.used);
  EXPECT_GT(a.back().credit.short_by(), 0u) << "a's last connection could not grow to its window";
  EXPECT_TRUE(pool.peer_bound(&a_share));

  // A connection whose charge came before its peer was known brings it into the share.
  Conn b(kBase, kMax);
  run(b, now, 64);
  const uint64_t before = b.credit.charged();
  EXPECT_GT(before, kBase) << "b grew beside a's connections";
  b.credit.set_share(&b_share);
  EXPECT_EQ(b_share.used, before);
  EXPECT_EQ(b.credit.short_by(), 0u);
  EXPECT_LE(b.given - b.gone, kBase + pool.peer_limit);

  // A held back: its peer's share is spent, not the pool.
  for (Conn& c : a) c.credit.release(pool);
  EXPECT_EQ(a_share.used, 0u);
  EXPECT_EQ(pool.used, b_share.used);
  b.credit.release(pool);
  EXPECT_EQ(pool.used, 0u);
  EXPECT_EQ(b_share.used, 0u);
}

}  // namespace
}  // namespace kov::quic
