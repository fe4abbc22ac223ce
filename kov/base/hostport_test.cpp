/*
 * Runs one table of texts through split() and compares host and port for the accepted ones, or
 * just the refusal for the rest.
 */
#include "kov/base/hostport.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kov::hostport {
namespace {

TEST(HostPort, SplitsAtTheLastColon) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> host;  // none: refused
    uint16_t port = 0;
  };
  // The rows with a NUL pass their length, since a view made from a plain literal would end at the
  // NUL, lose the colon and be refused for that instead.
  const Case cases[] = {
      {"127.0.0.1:4433", "127.0.0.1", 4433},
      {"[::1]:9", "::1", 9},
      {"[fe80::1%eth0]:123", "fe80::1%eth0", 123},
      {"time.example:123", "time.example", 123},
      {"h:0", "h", 0},
      {"h:65535", "h", 65535},
      {"h:0000123", "h", 123},
      {"h:65536", std::nullopt},
      {"h:99999999999", std::nullopt},
      {"h:", std::nullopt},
      {"h:x1", std::nullopt},
      {"h:1x", std::nullopt},
      {"h:-1", std::nullopt},
      {"h", std::nullopt},
      {"", std::nullopt},
      {":123", std::nullopt},
      {"[]:123", std::nullopt},
      {"::1:123", std::nullopt},
      {"[::1]x:123", std::nullopt},
      // A NUL would end the host for the C-string readers beneath: refused wherever it is.
      {std::string_view("127.0.0.1\0:9", 12), std::nullopt},
      {std::string_view("127.0.0.1\0x:9", 13), std::nullopt},
      {std::string_view("[::1\0]:9", 8), std::nullopt},
      {std::string_view("\0:9", 3), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = split(c.text);
    if (!c.host) {
      EXPECT_FALSE(got.has_value()) << c.text;
      continue;
    }
    // Stops the test here because reading an empty optional is undefined; the EXPECT checks let
    // later rows run.
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(got->host, *c.host) << c.text;
    EXPECT_EQ(got->port, c.port) << c.text;
  }
}

}  // namespace
}  // namespace kov::hostport
