/*
 * Checks how SeqLog numbers, drops and replays values. Nearly every test pushes the decimal text
 * of the number the value should get, so seqs_from can check each replayed value against its
 * number while it gathers the numbers to compare.
 */
#include "kov/base/seqlog.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kov {
namespace {

std::vector<uint64_t> seqs_from(const SeqLog<std::string>& log, uint64_t from) {
  std::vector<uint64_t> out;
  log.for_each_from(from, [&](uint64_t seq, const std::string& v) {
    EXPECT_EQ(v, std::to_string(seq));
    out.push_back(seq);
  });
  return out;
}

TEST(SeqLog, NumbersFromZeroAndKeepsTheNewestInOrder) {
  SeqLog<std::string> log(3);
  std::vector<std::string> left;
  // With capacity 3, the pushes of 3 and 4 drive out "0" and "1", which leaves first_seq() at 5 -
  // 3 = 2.
  for (uint64_t i = 0; i < 5; ++i)
    EXPECT_EQ(log.push(std::to_string(i), [&](std::string&& v) { left.push_back(std::move(v)); }), i);
  EXPECT_EQ(left, (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(log.size(), 3u);
  EXPECT_EQ(log.first_seq(), 2u);
  EXPECT_EQ(log.next_seq(), 5u);
  EXPECT_EQ(log.oldest(), "2");
}

TEST(SeqLog, ReplaysFromAnyNumber) {
  SeqLog<std::string> log(4);
  for (uint64_t i = 0; i < 10; ++i) log.push(std::to_string(i));
  struct Case {
    uint64_t from;
    std::vector<uint64_t> seen;
  };
  // Ten pushes into four places leave 6 to 9 held. The last two starts are at or past next_seq(),
  // where for_each_from returns before it computes an offset into the deque.
  const std::vector<Case> cases = {
      {0, {6, 7, 8, 9}},  // before the oldest held: all that is held
      {6, {6, 7, 8, 9}}, {8, {8, 9}}, {9, {9}},
      {10, {}},  // the next number: nothing yet
      {UINT64_MAX, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(seqs_from(log, c.from), c.seen) << c.from;
}

TEST(SeqLog, NumbersGoOnAfterTheOldestAreLetGo) {
  SeqLog<std::string> log(8);
  for (uint64_t i = 0; i < 4; ++i) log.push(std::to_string(i));
  EXPECT_EQ(log.pop_oldest(), "0");
  EXPECT_EQ(log.pop_oldest(), "1");
  EXPECT_EQ(seqs_from(log, 0), (std::vector<uint64_t>{2, 3}));
  while (!log.empty()) log.pop_oldest();
  // An empty log has first_seq() equal to next_seq(), here 4 - 0 = 4, so numbering goes on from 4.
  EXPECT_EQ(log.first_seq(), 4u);
  EXPECT_EQ(seqs_from(log, 0), std::vector<uint64_t>{});
  EXPECT_EQ(log.push("4"), 4u);
  EXPECT_EQ(seqs_from(log, 3), (std::vector<uint64_t>{4}));
}

TEST(SeqLog, CapacityZeroNumbersButHoldsNothing) {
  SeqLog<std::string> log(0);
  size_t left = 0;
  // The value is stored and then leaves within the same push, so the callback runs once a push.
  EXPECT_EQ(log.push("0", [&](std::string&&) { ++left; }), 0u);
  EXPECT_EQ(log.push("1", [&](std::string&&) { ++left; }), 1u);
  EXPECT_EQ(left, 2u);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(log.first_seq(), 2u);
  EXPECT_EQ(seqs_from(log, 0), std::vector<uint64_t>{});
}

}  // namespace
}  // namespace kov
