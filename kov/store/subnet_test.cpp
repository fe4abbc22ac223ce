/*
 * Checks the subnet store through real files: records are added, saved and loaded again, and the
 * bytes on disk are compared with literal JSON. The fixture gives each test a fresh temporary
 * home, so the store, which resolves its path at each call, and the test's own reads and writes
 * meet at the same file. The last test needs no file and covers the conversion between seeds and
 * hex digits.
 */
#include "kov/store/subnet.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "kov/base/diag.hpp"
#include "kov/base/fd.hpp"
#include "kov/store/perch.hpp"
#include "kov/store/testing/home.hpp"

namespace kov {
namespace {
namespace fs = std::filesystem;

class SubnetFile : public ::testing::Test {
 protected:
  // Must stay declared before path: members are built in order, and KOV_HOME has to be set by the
  // time subnet_path() runs.
  testing::TempHome home{"subnet"};
  fs::path path = perch::subnet_path();

  void put(std::string_view text) { testing::put_file(path, text); }
  std::string got() { return fdio::read_file(path).value(); }
};

// Bytes count up from `first` and wrap past 255: 0xf0 gives f0 to ff, then 00 to 03.
SubnetSeed seed_of(uint8_t first) {
  SubnetSeed s{};
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(first + i);
  return s;
}

TEST_F(SubnetFile, AddJoinedWritesTheRecordOwnerOnly) {
  SubnetStore s;
  auto before = std::stoll(subnet::created_now());
  auto rec = s.add_joined("home", seed_of(0xf0), 7);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->seed_hex, "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff00010203");
  // The time is bracketed by two clock readings, so a second that ticks over during the test does
  // no harm.
  EXPECT_GE(std::stoll(rec->created), before);
  EXPECT_LE(std::stoll(rec->created), std::stoll(subnet::created_now()));
  ASSERT_TRUE(s.save().has_value());
  // prev_seed_hex and user are unset and must be absent from the text, while hide_new_endpoints is
  // written even when false.
  EXPECT_EQ(got(), fmt::format(R"({{
  "subnets": [
    {{
      "name": "home",
      "seed_hex": "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff00010203",
      "epoch": 7,
      "created": "{}",
      "hide_new_endpoints": false
    }}
  ]
}})",
                               rec->created));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  struct stat dst{};
  ASSERT_EQ(::stat(path.parent_path().c_str(), &dst), 0);
  EXPECT_EQ(dst.st_mode & 0777, 0700u);
  // Equality takes in load_error too, so this also shows that the load ended without one.
  EXPECT_EQ(SubnetStore::load(), s);

  // The seed and epoch differ from the first call's, so a refused add that still overwrote the
  // record would show below.
  auto again = s.add_joined("home", seed_of(1), 9);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), SubnetError::already_exists("home"));
  EXPECT_EQ(again.error().message(), "subnet already exists: home");
  EXPECT_EQ(s.subnets.size(), 1u);
  EXPECT_EQ(s.find("home")->seed(), seed_of(0xf0));
  EXPECT_EQ(s.find("home")->epoch, 7u);
  EXPECT_EQ(s.find("Home"), nullptr);
}

TEST_F(SubnetFile, LoadsAndKeepsOptionalFields) {
  // With no file yet the result equals a default store, hence load_error is unset: a missing file
  // is no error.
  EXPECT_EQ(SubnetStore::load(), SubnetStore());
  put("{}");
  EXPECT_TRUE(SubnetStore::load().subnets.empty());
  ASSERT_TRUE(SubnetStore::load().save().has_value());
  EXPECT_EQ(got(), "{\n  \"subnets\": []\n}");

  // Keys in any order, prev_seed_hex and user kept and written in table order.
  put(R"({"subnets":[{"user":"u","created":"5","prev_seed_hex":"ab","epoch":1,"seed_hex":"x","name":"a","hide_new_endpoints":true},
                     {"name":"b","seed_hex":"y","epoch":2,"created":"6","prev_seed_hex":null}]})");
  // "x" and "y" are no valid seeds, yet both records load: seed_hex is kept as text and decoded
  // only by seed().
  auto s = SubnetStore::load();
  ASSERT_EQ(s.subnets.size(), 2u);
  // A null reads as none, and the save below then leaves the key out instead of writing null back.
  EXPECT_EQ(s.subnets[1].prev_seed_hex, std::nullopt);
  EXPECT_FALSE(s.subnets[1].hide_new_endpoints);
  ASSERT_TRUE(s.save().has_value());
  EXPECT_EQ(got(), R"({
  "subnets": [
    {
      "name": "a",
      "seed_hex": "x",
      "epoch": 1,
      "prev_seed_hex": "ab",
      "user": "u",
      "created": "5",
      "hide_new_endpoints": true
    },
    {
      "name": "b",
      "seed_hex": "y",
      "epoch": 2,
      "created": "6",
      "hide_new_endpoints": false
    }
  ]
})");
}

TEST_F(SubnetFile, UnparsableFilesLoadEmptyAndSurvive) {
  diag::set_capture([](std::string_view) {});
  // The first four each lack one required key; then come a negative epoch, a number where created
  // needs a string, a repeated key, and a second value after the first.
  const std::string_view bad[] = {
      R"({"subnets":[{"seed_hex":"x","epoch":1,"created":"1"}]})",
      R"({"subnets":[{"name":"a","epoch":1,"created":"1"}]})",
      R"({"subnets":[{"name":"a","seed_hex":"x","created":"1"}]})",
      R"({"subnets":[{"name":"a","seed_hex":"x","epoch":1}]})",
      R"({"subnets":[{"name":"a","seed_hex":"x","epoch":-1,"created":"1"}]})",
      R"({"subnets":[{"name":"a","seed_hex":"x","epoch":1,"created":1}]})",
      R"({"subnets":[{"name":"a","name":"b","seed_hex":"x","epoch":1,"created":"1"}]})",
      R"({"subnets":[]}{})",
  };
  for (size_t i = 0; i < std::size(bad); ++i) {
    put(bad[i]);
    EXPECT_TRUE(SubnetStore::load().subnets.empty()) << bad[i];
    // Each new content gets a copy of its own: ".corrupt", then ".corrupt.1", ...
    auto kept = path.string() + (i == 0 ? ".corrupt" : fmt::format(".corrupt.{}", i));
    EXPECT_EQ(fdio::read_file(kept).value(), bad[i]);
  }
  diag::clear_capture();
}

TEST(Subnet, SeedHex) {
  SubnetSeed s{};
  s[0] = 10;
  s[1] = 255;
  EXPECT_EQ(subnet::seed_to_hex(s).substr(0, 4), "0aff");
  auto upper = subnet::decode_seed_hex("0AFF000000000000000000000000000000000000");
  EXPECT_EQ(upper, s);
  SubnetRecord r;
  r.seed_hex = "0aff000000000000000000000000000000000000";
  EXPECT_EQ(r.seed(), s);
  // One digit short, one too many, a letter past f, and a two-byte UTF-8 character standing where
  // the last two digits would be.
  for (std::string_view bad :
       {"0aff00000000000000000000000000000000000", "0aff0000000000000000000000000000000000000",
        "0aff00000000000000000000000000000000000g", "0aff0000000000000000000000000000000000\xc3\xa9",
        ""}) {
    EXPECT_EQ(subnet::decode_seed_hex(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace kov
