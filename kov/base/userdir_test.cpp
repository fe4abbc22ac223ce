/*
 * Checks the runtime path against values of XDG_RUNTIME_DIR, and ensure_private against real
 * entries made in a temporary directory. A table covers accepted and refused states, each row
 * building its own entry after the last one is removed. Two further tests repeat the creation
 * under each umask of a shared list and, when run as root, hand a directory to another uid.
 */
#include "kov/base/userdir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kov/base/env.hpp"
#include "kov/base/tempdir.hpp"
#include "kov/base/testing/umask.hpp"

namespace kov {
namespace {

namespace fs = std::filesystem;
using Kind = userdir::Fault::Kind;

TEST(UserDir, RuntimeDirFromTheVariableOrTmp) {
  const std::string tmp = fmt::format("/tmp/kov-core-{}", ::geteuid());
  struct Case {
    std::optional<std::string> xdg;
    std::string want;
  };
  // An empty value gives the same /tmp path as an unset one, and a relative path is ignored too.
  for (const auto& c : {Case{"/run/user/7", "/run/user/7/kov-core"}, Case{"/run/user/7//", "/run/user/7/kov-core"},
                        Case{"/", "/kov-core"}, Case{"relative/dir", tmp}, Case{"", tmp}, Case{std::nullopt, tmp}}) {
    env::ScopedVar v("XDG_RUNTIME_DIR", c.xdg);
    EXPECT_EQ(userdir::runtime_dir(), c.want) << c.xdg.value_or("(unset)");
  }
}

TEST(UserDir, OnlyOurOwnClosedDirectoryPasses) {
  TempDir tmp("kov-userdir");
  const fs::path d = tmp.path() / "d";
  struct Case {
    const char* name;
    std::function<void()> make;
    bool create;
    std::optional<Kind> fault;  // nothing: accepted, and then a 0700 directory
    int err = 0;
    mode_t mode = 0;
    // Joined to the temporary directory. With "gone/d" the lstat and the creation both meet
    // ENOENT, and since create is true the fault is CreateFailed.
    const char* path = "d";
  };
  // The chmod after mkdir fixes the bits, since the umask can clear some of those given to mkdir.
  // The fault carries the whole mode, so 0750 is expected and not just the offending 050.
  const Case cases[] = {
      {"missing, created", [] {}, true, std::nullopt},
      {"missing, not created", [] {}, false, Kind::StatFailed, ENOENT},
      {"parent missing", [] {}, true, Kind::CreateFailed, ENOENT, 0, "gone/d"},
      {"ours", [&] { ::mkdir(d.c_str(), 0700); }, false, std::nullopt},
      {"group may read", [&] { ::mkdir(d.c_str(), 0700), ::chmod(d.c_str(), 0750); }, true, Kind::OpenToOthers, 0,
       0750},
      {"others may enter", [&] { ::mkdir(d.c_str(), 0700), ::chmod(d.c_str(), 0701); }, true, Kind::OpenToOthers, 0,
       0701},
      {"a file", [&] { std::fclose(std::fopen(d.c_str(), "w")); }, true, Kind::NotDirectory},
      {"a link to our directory",
       [&] {
         ::mkdir((tmp.path() / "real").c_str(), 0700);
         fs::create_directory_symlink(tmp.path() / "real", d);
       },
       true, Kind::NotDirectory},
  };
  for (const auto& c : cases) {
    // remove_all deletes a symbolic link and not its target, so "real" needs a removal of its own.
    fs::remove_all(d);
    fs::remove_all(tmp.path() / "real");
    c.make();
    const std::string dir = (tmp.path() / c.path).string();
    auto r = userdir::ensure_private(dir, c.create);
    if (!c.fault) {
      EXPECT_TRUE(r.has_value()) << c.name;
      struct stat st{};
      ASSERT_EQ(::lstat(dir.c_str(), &st), 0) << c.name;
      EXPECT_EQ(st.st_mode & 07777, 0700u) << c.name;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, *c.fault) << c.name;
    EXPECT_EQ(r.error().err, c.err) << c.name;
    EXPECT_EQ(r.error().mode, c.mode) << c.name;
  }
}

// The directory made for the local sockets is its owner's to use under any umask: 0700,
// so that the owner can bind sockets in it, and it passes its own check again.
TEST(UserDir, ACreatedDirectoryIsPrivateAndUsableWhateverTheUmask) {
  for (mode_t mask : testing::kTestedUmasks) {
    SCOPED_TRACE(fmt::format("umask {:04o}", mask));
    TempDir tmp("kov-userdir");
    const std::string dir = (tmp.path() / "kov-core").string();
    {
      // Entered after TempDir is constructed, so the mask cannot touch the mode of the parent
      // directory.
      testing::ScopedUmask umask(mask);
      auto r = userdir::ensure_private(dir, /*create=*/true);
      EXPECT_TRUE(r.has_value()) << static_cast<int>(r.error().kind);
    }
    EXPECT_EQ(testing::mode_of(dir.c_str()), "0700");
    EXPECT_TRUE(userdir::ensure_private(dir, /*create=*/false).has_value());
  }
}

TEST(UserDir, AnotherUsersDirectoryIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to give a directory away";
  TempDir tmp("kov-userdir");
  const fs::path d = tmp.path() / "d";
  // Mode 0700 leaves the owner as the only thing wrong, so the fault can only come from the uid
  // test.
  ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
  ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
  auto r = userdir::ensure_private(d.string(), true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::ForeignOwner);
  EXPECT_EQ(r.error().owner, 65534u);
}

}  // namespace
}  // namespace kov
