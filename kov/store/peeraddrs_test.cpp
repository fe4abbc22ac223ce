#include "kov/store/peeraddrs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kov/base/fd.hpp"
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

}  // namespace
}  // namespace kov
