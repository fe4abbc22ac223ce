// take_batch: how much of a queue's front one batch takes.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "kov/base/batch.hpp"

namespace kov {
namespace {

// Sizes become strings of that length, so size_of is just the length, and a leading '-' marks a
// value that does not belong.
TEST(TakeBatch, StopsAtTheItemBoundTheByteBoundOrTheFirstOneThatDoesNotBelong) {
  struct Case {
    const char* name;
    std::vector<int> queue;  // each value's size in bytes; a negative one does not belong
    size_t already;          // values in `out` before the call
    BatchLimit limit;
    // Sizes 4, 4, 4 with a byte bound of 5: the count stands at 0 and then 4, both below 5, so two
    // values go; at 8 the loop ends.
    size_t taken;
  } cases[] = {
      {"all of a short queue", {1, 2, 3}, 0, {10, 100}, 3},
      {"the item bound", {1, 1, 1, 1, 1}, 0, {3, 100}, 3},
      {"the item bound counts what out held", {1, 1, 1, 1, 1}, 2, {3, 100}, 1},
      {"out already full takes none", {1, 1}, 3, {3, 100}, 0},
      {"bytes: the one that reaches the bound is taken whole", {4, 4, 4}, 0, {10, 5}, 2},
      {"bytes: exactly at the bound ends the batch", {5, 5, 1}, 0, {10, 10}, 2},
      {"bytes count only this call's values", {4, 4}, 5, {10, 5}, 2},
      {"a value larger than the bound goes alone", {50, 1}, 0, {10, 5}, 1},
      {"stops at one that does not belong", {1, 1, -1, 1}, 0, {10, 100}, 2},
      {"a first that does not belong takes none", {-1, 1}, 0, {10, 100}, 0},
      {"an empty queue", {}, 0, {10, 100}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::deque<std::string> from;
    for (size_t i = 0; i < c.queue.size(); ++i) {
      const int n = c.queue[i];
      // Each value that belongs gets a letter from its index, so values of equal size still differ
      // and a wrong order shows.
      from.push_back(std::string(static_cast<size_t>(n < 0 ? -n : n), n < 0 ? '-' : char('a' + i)));
    }
    // Copied first, because take_batch moves values out of the queue and pops them.
    const std::deque<std::string> before = from;
    std::vector<std::string> out(c.already, "held");
    const size_t got = take_batch(
        from, out, c.limit, [](const std::string& s) { return s.size(); },
        [](const std::string& s) { return s[0] != '-'; });
    EXPECT_EQ(got, c.taken);
    // These two checks end the test on a mismatch, since the loops below index by the expected
    // counts.
    ASSERT_EQ(out.size(), c.already + c.taken);
    ASSERT_EQ(from.size(), before.size() - c.taken);
    for (size_t i = 0; i < c.taken; ++i) EXPECT_EQ(out[c.already + i], before[i]) << "oldest first, appended";
    for (size_t i = 0; i < from.size(); ++i) EXPECT_EQ(from[i], before[c.taken + i]) << "the rest stay in order";
  }
}

}  // namespace
}  // namespace kov
