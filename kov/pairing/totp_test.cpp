/*
 * Checks codes against the published HOTP values, and steps and window at their edges.
 */
#include "kov/pairing/totp.hpp"

#include <cstring>

#include <gtest/gtest.h>

namespace kov::totp {
namespace {

TEST(Totp, CodesAreTheRfc4226Values) {
  Seed secret;
  // Copies 20 characters and leaves out the literal's terminating zero.
  std::memcpy(secret.data(), "12345678901234567890", secret.size());
  const uint32_t want[] = {755224, 287082, 359152, 969429, 338314,
                           254676, 287922, 162583, 399871, 520489};
  for (uint64_t counter = 0; counter < 10; ++counter) {
    EXPECT_EQ(code(secret, counter, 6), want[counter]) << "counter " << counter;
  }
  // Fewer digits keep the low ones; ten or more leave the 31-bit value whole.
  EXPECT_EQ(code(secret, 0, 4), 5224u);
  EXPECT_EQ(code(secret, 0, 10), code(secret, 0, 12));
  // The whole value must still end in the six digits of the first entry, tying it to the table.
  EXPECT_EQ(code(secret, 0, 10) % 1000000, 755224u);
}

TEST(Totp, StepsAndWindow) {
  struct StepCase {
    uint64_t secs;
    StepAt want;
  };
  // For example 1700000000 = 56666666 * 30 + 20, so the step is 56666666 with 20 seconds spent.
  const StepCase steps[] = {
      {0, {0, 0}}, {29, {0, 29}}, {30, {1, 0}}, {59, {1, 29}}, {60, {2, 0}},
      {1'700'000'000, {56'666'666, 20}},
      {UINT64_MAX, {UINT64_MAX / 30, UINT64_MAX % 30}},
  };
  for (const auto& c : steps) EXPECT_EQ(step(c.secs), c.want) << c.secs;

  struct WindowCase {
    uint64_t a, b;
    bool within;
  };
  // The pairs of 0 and UINT64_MAX guard against wrap-around, where the two would look one apart.
  const WindowCase windows[] = {
      {10, 9, true},  {10, 10, true}, {10, 11, true}, {10, 8, false}, {10, 12, false},
      {0, 0, true},   {0, 1, true},   {1, 0, true},   {0, 2, false},  {0, UINT64_MAX, false},
      {UINT64_MAX, 0, false}, {UINT64_MAX, UINT64_MAX - 1, true},
  };
  for (const auto& c : windows) EXPECT_EQ(within_window(c.a, c.b), c.within) << c.a << " " << c.b;
}

}  // namespace
}  // namespace kov::totp
