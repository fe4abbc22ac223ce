/*
 * Checks the limiter mostly through scripted steps: run plays a list of begin and report calls
 * against one fresh limiter and compares each begin with the wanted answer. Later tests look at
 * entries directly, feed fail with counts and times near the integer limits, and pin down the
 * backoff values and refusal texts. Time is a plain number in each step, so no test waits.
 */
#include "kov/pairing/ratelimit.hpp"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kov {
namespace {

// Far enough above zero that T - 100 does not wrap.
constexpr uint64_t T = 1'000'000;

// One call on the limiter and, for begin, what it must answer.
struct Step {
  // The two reports return nothing, so want is read for Begin alone.
  enum Op { Begin, Fail, Succeed } op;
  std::string subnet;
  uint64_t now;
  // For Begin: -1 admits, -2 is Busy, n >= 0 is RetryAfter(n).
  int64_t want = -1;
};
constexpr int64_t kAdmit = -1;
constexpr int64_t kBusy = -2;

// Each call builds its own limiter, so no state passes between tests; within one call the steps
// depend on those before them.
void run(const std::vector<Step>& steps) {
  RateLimiter lim;
  int i = 0;
  for (const auto& s : steps) {
    // Names the failing step, as the expectations below are shared by the whole list.
    SCOPED_TRACE(testing::Message() << "step " << i++ << " at " << s.now);
    switch (s.op) {
      case Step::Begin: {
        auto r = lim.begin(s.subnet, s.now);
        if (s.want == kAdmit) {
          // The streamed text is evaluated only if the expectation fails, so error() is not called
          // on an admitted result.
          EXPECT_TRUE(r.has_value()) << r.error().message();
        } else if (s.want == kBusy) {
          // A failed ASSERT returns from run, which skips the remaining steps but not the rest of
          // the calling test.
          ASSERT_FALSE(r.has_value());
          EXPECT_EQ(r.error(), RateLimitRefusal::busy());
        } else {
          ASSERT_FALSE(r.has_value());
          EXPECT_EQ(r.error(), RateLimitRefusal::retry_after(static_cast<uint64_t>(s.want)));
        }
        break;
      }
      case Step::Fail:
        lim.record_failure(s.subnet, s.now);
        break;
      case Step::Succeed:
        lim.record_success(s.subnet);
        break;
    }
  }
}

TEST(RateLimiter, BusyWindowAndAbandonedCeremony) {
  run({
      {Step::Begin, "s", T, kAdmit},
      {Step::Begin, "s", T, kBusy},
      {Step::Begin, "s", T + 59, kBusy},
      // At 60 s the unreported ceremony counts as failed: locked until T+61.
      {Step::Begin, "s", T + 60, 1},
      {Step::Begin, "s", T + 61, kAdmit},
      // A clock that went back below active_since reads as no time elapsed.
      {Step::Begin, "s", T - 100, kBusy},
  });
}

TEST(RateLimiter, DoublingLockOutWithCapAndReset) {
  std::vector<Step> steps;
  uint64_t now = T;
  // Lock n is 2^(n-1) seconds up to the twelfth, 2048. The thirteenth would be 4096 and is cut to
  // 3600, and two more rounds show that it stays there.
  const uint64_t locks[] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 3600, 3600, 3600};
  for (uint64_t lock : locks) {
    steps.push_back({Step::Begin, "s", now, kAdmit});
    steps.push_back({Step::Fail, "s", now});
    steps.push_back({Step::Begin, "s", now, static_cast<int64_t>(lock)});
    // One second before the lock ends, exactly 1 is left. It also shows that the refused begin
    // just before did not lengthen the lock.
    steps.push_back({Step::Begin, "s", now + lock - 1, 1});
    // Moves to the first second at which begin admits again, since the lock excludes its own end.
    now += lock;
  }
  // Success clears the count: the next failure locks for one second again.
  steps.push_back({Step::Begin, "s", now, kAdmit});
  steps.push_back({Step::Succeed, "s", now});
  steps.push_back({Step::Begin, "s", now, kAdmit});
  steps.push_back({Step::Fail, "s", now});
  steps.push_back({Step::Begin, "s", now, 1});
  steps.push_back({Step::Begin, "s", now + 1, kAdmit});
  run(steps);
}

TEST(RateLimiter, SubnetsAreSeparateAndReportsNeedAnEntry) {
  run({
      // Reports for a subnet never begun change nothing.
      {Step::Fail, "never", T},
      {Step::Succeed, "never", T},
      {Step::Begin, "never", T, kAdmit},
      // Names are compared exactly: letter case makes another subnet.
      {Step::Begin, "Home", T, kAdmit},
      {Step::Begin, "home", T, kAdmit},
      {Step::Fail, "Home", T},
      {Step::Begin, "Home", T, 1},
      {Step::Begin, "home", T, kBusy},
  });
  // A limiter of its own, because run does not expose the entries it leaves behind.
  RateLimiter lim;
  lim.record_failure("x", T);
  lim.record_success("x");
  EXPECT_EQ(lim.entry("x"), nullptr);
  ASSERT_TRUE(lim.begin("x", T));
  ASSERT_NE(lim.entry("x"), nullptr);
  // Admission alone sets only active_since; the lock and the count stay zero until a failure.
  EXPECT_EQ(*lim.entry("x"), (RateLimitEntry{T, 0, 0}));
  lim.record_failure("x", T);
  EXPECT_EQ(*lim.entry("x"), (RateLimitEntry{std::nullopt, T + 1, 1}));
}

TEST(RateLimiter, Saturation) {
  constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();
  constexpr uint32_t kMax32 = std::numeric_limits<uint32_t>::max();
  struct Case {
    RateLimitEntry before;
    uint64_t now;
    RateLimitEntry after;
  };
  // Calls fail directly, since such counts cannot practically be reached through begin. A count
  // going from 63 to 64 takes the early return in backoff_secs, and kMax64 - 10 plus 3600 would
  // wrap without the saturation.
  const Case cases[] = {
      {{T, 0, 0}, T, {std::nullopt, T + 1, 1}},
      {{std::nullopt, 0, 63}, T, {std::nullopt, T + 3600, 64}},
      {{std::nullopt, 0, kMax32 - 1}, T, {std::nullopt, T + 3600, kMax32}},
      {{std::nullopt, 0, kMax32}, T, {std::nullopt, T + 3600, kMax32}},
      {{std::nullopt, 0, 20}, kMax64 - 10, {std::nullopt, kMax64, 21}},
      {{std::nullopt, 0, 0}, kMax64, {std::nullopt, kMax64, 1}},
  };
  for (const auto& c : cases) {
    RateLimitEntry e = c.before;
    e.fail(c.now);
    EXPECT_EQ(e, c.after) << c.before.failures << " at " << c.now;
  }
}

TEST(RateLimiter, BackoffAndTexts) {
  // Covers both sides of each change of rule: 12 gives 2^11 = 2048, 13 is the first capped count,
  // and 63 and 64 lie on either side of the early return.
  const std::pair<uint32_t, uint64_t> backoffs[] = {
      {0, 0}, {1, 1}, {2, 2}, {12, 2048}, {13, 3600}, {63, 3600}, {64, 3600}, {UINT32_MAX, 3600}};
  for (auto [n, secs] : backoffs) EXPECT_EQ(ratelimit::backoff_secs(n), secs) << n;

  EXPECT_EQ(RateLimitRefusal::busy().message(), "a pairing ceremony is already active for this subnet");
  EXPECT_EQ(RateLimitRefusal::retry_after(8).message(), "pairing rate-limited \xE2\x80\x94 retry in 8s");
}

}  // namespace
}  // namespace kov
