/*
 * Checks which source computer_name takes its text from, and what the trimming and the UTF-8 check
 * leave of it. The tests change the process environment and ask gethostname directly for the name
 * to compare with or rule out.
 */
#include "kov/store/computername.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "kov/base/env.hpp"
#include "kov/base/hex.hpp"

namespace kov {
namespace {

TEST(PeerAddrs, ComputerName) {
  env::ScopedVar cn("COMPUTERNAME", " \tbox-1\r\n");
  EXPECT_EQ(computer_name(), "box-1");
  env::set("COMPUTERNAME", "  \n");
  EXPECT_EQ(computer_name(), std::nullopt);
  env::unset("COMPUTERNAME");
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  // An empty host name makes computer_name give none; value_or("") keeps the two sides equal then.
  EXPECT_EQ(computer_name().value_or(""), std::string(host));
}

TEST(PeerAddrs, ComputerNameSetNeverFallsBackToHostName) {
  // A set variable decides alone, whatever it holds; only an unset one lets the host
  // name stand in.
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  // With an empty host name a wrong fallback would also give none, and the cases below could not
  // show it.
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
    EXPECT_EQ(computer_name(), c.name) << hex::encode(c.value);
  }
}

}  // namespace
}  // namespace kov
