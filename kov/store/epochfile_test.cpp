/*
 * Writes texts to the epoch file of a temporary home and checks the number each load gives and the
 * path it records.
 */
#include "kov/store/epochfile.hpp"

#include <gtest/gtest.h>

#include "kov/store/perch.hpp"
#include "kov/store/testing/home.hpp"

namespace kov {
namespace {
namespace fs = std::filesystem;

TEST(EpochFile, ReadsOneDecimalNumberOrZero) {
  testing::TempHome home("epoch");
  fs::path path = perch::epoch_path();
  EXPECT_EQ(EpochFile::load().epoch(), 0u);  // missing
  // The largest accepted value is 2^64 - 1, 18446744073709551615; one more overflows and gives 0,
  // not a wrapped number. Leading zeros stay decimal, so "007" is 7.
  struct Case {
    std::string_view text;
    uint64_t epoch;
  } cases[] = {
      {"42\n", 42},
      {"  7  ", 7},
      {"+9", 9},
      {"18446744073709551615", UINT64_MAX},
      {"", 0},
      {"-1", 0},
      {"seven", 0},
      {"18446744073709551616", 0},
      {"4 2", 0},
      {"+", 0},
      {"0x10", 0},
      {"007", 7},
      {"\t+5\r\n", 5},
      {"++5", 0},
      {"+ 5", 0},
      {"\xff" "5", 0},
  };
  for (const auto& c : cases) {
    testing::put_file(path, c.text);
    auto f = EpochFile::load();
    EXPECT_EQ(f.epoch(), c.epoch) << c.text;
    EXPECT_EQ(f.path, path);
  }
}

}  // namespace
}  // namespace kov
