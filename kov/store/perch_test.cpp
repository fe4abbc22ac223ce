#include "kov/store/perch.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "kov/base/env.hpp"
#include "kov/base/tempdir.hpp"
#include "kov/store/testing/home.hpp"

namespace kov {
namespace {
namespace fs = std::filesystem;

TEST(Perch, HomeFromKovHomeThenXdgThenHome) {
  env::ScopedVar xdg("XDG_DATA_HOME", "/x/data");
  env::ScopedVar home("HOME", "/u");
  {
    env::ScopedVar kov("KOV_HOME", "rel/home ");  // unchanged: relative, not trimmed
    EXPECT_EQ(perch::home_dir(), fs::path("rel/home "));
    EXPECT_EQ(perch::identity_dir(), fs::path("rel/home ") / "identity");
  }
  for (std::optional<std::string> v : {std::optional<std::string>(), std::optional<std::string>(""),
                                       std::optional<std::string>("\xff")}) {
    env::ScopedVar kov("KOV_HOME", v);
    EXPECT_EQ(perch::home_dir(), fs::path("/x/data/kov-core"));
  }
  env::ScopedVar kov("KOV_HOME", std::nullopt);
  {
    env::ScopedVar x2("XDG_DATA_HOME", "");
    EXPECT_EQ(perch::home_dir(), fs::path("/u/.local/share/kov-core"));
    env::ScopedVar h2("HOME", "");
    EXPECT_EQ(perch::home_dir(), fs::path(".local/share/kov-core"));
  }
}

TEST(Perch, FixedPathsFollowKovHomeAtEachCall) {
  env::ScopedVar kov("KOV_HOME", "/h1");
  EXPECT_EQ(perch::epoch_path(), fs::path("/h1/identity/epoch"));
  EXPECT_EQ(perch::roster_path(), fs::path("/h1/identity/roster.json"));
  EXPECT_EQ(perch::subnet_path(), fs::path("/h1/identity/subnet.json"));
  EXPECT_EQ(perch::owlery_dir(), fs::path("/h1/owlery"));
  env::set("KOV_HOME", "/h2");
  EXPECT_EQ(perch::roster_path(), fs::path("/h2/identity/roster.json"));
  EXPECT_EQ(perch::instance_dir("x-psyche"), fs::path("/h2/owlery/x/nested/x-psyche"));
}

TEST(Perch, NameKindsBasesAndDirectories) {
  using K = InstanceKind;
  struct Case {
    std::string_view name;
    K kind;
    std::optional<std::string> base;
    fs::path dir;
  } cases[] = {
      {"main", K::Plain, {}, "main"},
      {"x-psyche", K::Psyche, "x", "x/nested/x-psyche"},
      {"-psyche", K::Plain, {}, "-psyche"},
      {"build-w12", K::Worker, "build", "build/nested/build-w12"},
      {"build-w0", K::Worker, "build", "build/nested/build-w0"},
      {"-w3", K::Plain, {}, "-w3"},
      {"a-w", K::Plain, {}, "a-w"},
      {"a-w3x", K::Plain, {}, "a-w3x"},
      {"a-W3", K::Plain, {}, "a-W3"},
      {"a-w1-w2", K::Worker, "a-w1", "a-w1/nested/a-w1-w2"},
      {"a-w1-wx", K::Plain, {}, "a-w1-wx"},
      {"a-psyche-w2", K::Worker, "a-psyche", "a-psyche/nested/a-psyche-w2"},
      {"a-w2-psyche", K::Psyche, "a-w2", "a-w2/nested/a-w2-psyche"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(perch::instance_kind(c.name), c.kind) << c.name;
    EXPECT_EQ(perch::is_worker_name(c.name), c.kind == K::Worker) << c.name;
    EXPECT_EQ(perch::parent_instance_name(c.name, c.kind), c.base) << c.name;
    EXPECT_EQ(perch::instance_dir_in("/o", c.name), fs::path("/o") / c.dir) << c.name;
  }
  EXPECT_EQ(perch::instance_dir_in("/o", "x-psyche", "p"), fs::path("/o/p/nested/x-psyche"));
  EXPECT_EQ(perch::instance_dir_in("/o", "main", "p"), fs::path("/o/main"));
}

// A name that is not one path component, or whose parent is not, names no directory:
// nothing may resolve outside owlery.
TEST(Perch, RefusesNamesThatLeaveOwlery) {
  const std::string_view bads[] = {"", ".", "..", "a/b", "a\\b", "C:x", std::string_view("a\0b", 3),
                                   "..-psyche", ".-w1", "../x-psyche"};
  for (std::string_view bad : bads) {
    EXPECT_FALSE(perch::instance_dir_in("/o", bad).has_value()) << bad;
  }
  EXPECT_FALSE(perch::instance_dir_in("/o", "x-psyche", "..").has_value());
  EXPECT_FALSE(perch::instance_dir_in("/o", "x-w1", "a/b").has_value());
  EXPECT_TRUE(perch::is_valid_instance_name("..."));
  EXPECT_TRUE(perch::instance_dir_in("/o", "...-psyche").has_value());
}

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

// Sets the process's umask for the life of the value.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// Every directory made is its owner's alone, whatever the umask; what existed stays as it
// was.
TEST(PerchDirs, NewDirectoriesAreOwnerOnlyWhateverTheUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{0277}}) {
    SCOPED_TRACE(fmt::format("umask {:03o}", mask));
    TempDir root("perch-dirs");
    ::chmod(root.path().c_str(), 0755);
    const fs::path home = root.path() / "a" / "b" / "home";
    {
      ScopedUmask u(mask);
      ASSERT_TRUE(perch::make_private_dirs(home / "identity").has_value());
      ASSERT_TRUE(perch::make_private_dirs(home / "identity").has_value());  // exists: success
    }
    for (const fs::path& made : {root.path() / "a", root.path() / "a" / "b", home, home / "identity"}) {
      EXPECT_EQ(mode_of(made), 0700u) << made;
    }
    EXPECT_EQ(mode_of(root.path()), 0755u);
  }
}

TEST(PerchDirs, AFileInTheWayFailsNamingItsLevel) {
  TempDir root("perch-dirs");
  testing::put_file(root.path() / "f", "x");
  auto r = perch::make_private_dirs(root.path() / "f" / "home");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().os_code, ENOTDIR);
  EXPECT_NE(r.error().text.find((root.path() / "f").string()), std::string::npos) << r.error().text;
}

}  // namespace
}  // namespace kov
