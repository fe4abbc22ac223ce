#include "kov/store/peeraddrs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kov/base/env.hpp"
#include "kov/base/fd.hpp"
#include "kov/base/hex.hpp"
#include "kov/store/perch.hpp"
#include "kov/store/testing/home.hpp"

namespace kov {
namespace {
namespace fs = std::filesystem;

json::Value J(std::string_view t) { return json::parse(t).value(); }

struct timespec mtime(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mtim;
}

TEST(PeerAddrs, RecordWritesSortedAndOnlyOnChange) {
  testing::TempHome home("peers");
  fs::path path = peeraddrs::peer_addrs_path();
  EXPECT_EQ(path, home.path() / "identity" / "peer-addrs.json");

  ASSERT_TRUE(PeerAddrStore::record(path, "bb", J(R"({"id":"bb","addrs":["127.0.0.1:5"]})")).has_value());
  ASSERT_TRUE(PeerAddrStore::record(path, "aa", J(R"([1,"x"])")).has_value());
  const std::string want = R"({
  "addrs": {
    "aa": [
      1,
      "x"
    ],
    "bb": {
      "id": "bb",
      "addrs": [
        "127.0.0.1:5"
      ]
    }
  }
})";
  EXPECT_EQ(fdio::read_file(path).value(), want);

  // The same address, with its members in another order, is no change: the file is
  // not rewritten.
  struct timespec old{1, 0};
  struct timespec times[2] = {old, old};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  ASSERT_TRUE(PeerAddrStore::record(path, "bb", J(R"({"addrs":["127.0.0.1:5"],"id":"bb"})")).has_value());
  EXPECT_EQ(mtime(path).tv_sec, 1);
  EXPECT_EQ(fdio::read_file(path).value(), want);

  ASSERT_TRUE(PeerAddrStore::record(path, "bb", J(R"({"id":"bb","addrs":["127.0.0.1:6"]})")).has_value());
  EXPECT_NE(mtime(path).tv_sec, 1);
  EXPECT_EQ(PeerAddrStore::load_from(path).addrs.at("bb")["addrs"][0], "127.0.0.1:6");

  ASSERT_TRUE(PeerAddrStore().save_to(path).has_value());
  EXPECT_EQ(fdio::read_file(path).value(), "{\n  \"addrs\": {}\n}");

  // Byte order of the UTF-8 text: a non-ASCII id sorts after every ASCII one.
  PeerAddrStore s;
  s.set("\xc3\xa9", json::Value(1));
  s.set("z", json::Value(2));
  s.set("Z", json::Value(3));
  ASSERT_TRUE(s.save_to(path).has_value());
  EXPECT_EQ(fdio::read_file(path).value(), "{\n  \"addrs\": {\n    \"Z\": 3,\n    \"z\": 2,\n    \"\xc3\xa9\": 1\n  }\n}");
}

TEST(PeerAddrs, ValueEquality) {
  struct Case {
    std::string_view a, b;
    bool same;
  } cases[] = {
      {R"({"a":1,"b":[1,2]})", R"({"b":[1,2],"a":1})", true},
      {R"([1,2])", R"([2,1])", false},
      {R"({"a":1})", R"({"a":1,"b":2})", false},
      {"1", "1.0", false},
      {"-1", "-1", true},
      {"18446744073709551615", "-1", false},
      {"null", "false", false},
      {R"("1")", "1", false},
      {R"({"a":{"x":null,"y":"z"}})", R"({"a":{"y":"z","x":null}})", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(peeraddrs::same_value(J(c.a), J(c.b)), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(peeraddrs::same_value(J(c.b), J(c.a)), c.same) << c.b << " vs " << c.a;
  }
  // Built values (signed integers) equal parsed ones (unsigned).
  EXPECT_TRUE(peeraddrs::same_value(json::Value(int64_t{5}), J("5")));
}

TEST(PeerAddrs, ComputerName) {
  env::ScopedVar cn("COMPUTERNAME", " \tbox-1\r\n");
  EXPECT_EQ(peeraddrs::computer_name(), "box-1");
  env::set("COMPUTERNAME", "  \n");
  EXPECT_EQ(peeraddrs::computer_name(), std::nullopt);
  env::unset("COMPUTERNAME");
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(peeraddrs::computer_name().value_or(""), std::string(host));
}

TEST(PeerAddrs, ComputerNameSetNeverFallsBackToHostName) {
  // A set variable decides alone, whatever it holds; only an unset one lets the host
  // name stand in.
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  ASSERT_NE(std::string(host), "");
  struct Case {
    std::string_view value;
    std::optional<std::string> name;
  } cases[] = {
      {"", std::nullopt},
      {" \t", std::nullopt},
      {"\x85", std::nullopt},
      {"box\xC2", std::nullopt},
      {"\xC0\xAF", std::nullopt},        // overlong
      {"\xED\xA0\x80", std::nullopt},   // a surrogate
      {" caf\xC3\xA9 ", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    env::ScopedVar cn("COMPUTERNAME", std::string(c.value));
    EXPECT_EQ(peeraddrs::computer_name(), c.name) << hex::encode(c.value);
  }
}

TEST(EpochFile, ReadsOneDecimalNumberOrZero) {
  testing::TempHome home("epoch");
  fs::path path = perch::epoch_path();
  EXPECT_EQ(EpochFile::load().epoch(), 0u);  // missing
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
