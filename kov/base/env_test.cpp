// The environment door: values set, unset and restored, defaults, and the snapshot that a
// child's environment is built from.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "kov/base/env.hpp"

namespace kov {
namespace {

// Names no other test or tool reads.
constexpr const char* kA = "KOV_ENV_TEST_A";
constexpr const char* kB = "KOV_ENV_TEST_B";

std::optional<std::string> in_snapshot(const std::string& name) {
  for (auto& [k, v] : env::snapshot())
    if (k == name) return v;
  return std::nullopt;
}

TEST(Env, SetUnsetAndDefaults) {
  env::unset(kA);
  EXPECT_EQ(env::get(kA), std::nullopt);
  EXPECT_EQ(env::get_nonempty(kA), std::nullopt);

  env::set(kA, "");
  EXPECT_EQ(env::get(kA), std::optional<std::string>(""));
  EXPECT_EQ(env::get_nonempty(kA), std::nullopt) << "an empty value is no value to get_nonempty";
  EXPECT_FALSE(env::set_default(kA, "x")) << "set to empty is set";
  EXPECT_EQ(env::get(kA), std::optional<std::string>(""));

  env::unset(kA);
  EXPECT_TRUE(env::set_default(kA, "x"));
  EXPECT_FALSE(env::set_default(kA, "y"));
  EXPECT_EQ(env::get_nonempty(kA), std::optional<std::string>("x"));
  env::unset(kA);
}

TEST(Env, SnapshotSplitsEachEntryAtItsFirstEquals) {
  env::ScopedVar a(kA, "k=v=w");
  env::ScopedVar b(kB, "");
  EXPECT_EQ(in_snapshot(kA), std::optional<std::string>("k=v=w"));
  EXPECT_EQ(in_snapshot(kB), std::optional<std::string>(""));
  auto snap = env::snapshot();
  EXPECT_EQ(std::count_if(snap.begin(), snap.end(), [](auto& e) { return e.first == kA; }), 1);
}

// A ScopedVar leaves the variable as it found it: set to its old value, or unset.
TEST(Env, ScopedVarRestoresTheOldStateSetOrUnset) {
  struct Case {
    const char* name;
    std::optional<std::string> before, during;
  } cases[] = {
      {"unset, then set", std::nullopt, "v"},
      {"set, then other", "old", "v"},
      {"set, then unset", "old", std::nullopt},
      {"empty, then unset", "", std::nullopt},
      {"unset, then unset", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) env::set(kA, *c.before);
    else env::unset(kA);
    {
      env::ScopedVar v(kA, c.during);
      EXPECT_EQ(env::get(kA), c.during);
      EXPECT_EQ(in_snapshot(kA), c.during);
    }
    EXPECT_EQ(env::get(kA), c.before);
    EXPECT_EQ(in_snapshot(kA), c.before);
  }
  env::unset(kA);
}

}  // namespace
}  // namespace kov
