/*
 * Checks the error make returns, the mode of a fresh directory under several umasks, and that
 * ownership moves so that only the last owner removes the directory.
 */
#include "kov/base/tempdir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <utility>

#include "kov/base/env.hpp"
#include "kov/base/testing/umask.hpp"

namespace kov {
namespace {

TEST(TempDir, MakeReportsWhyNoneCouldBeMade) {
  // mkdtemp creates only the last path component, so a missing parent fails with ENOENT, which
  // becomes NotFound.
  env::ScopedVar tmp("TMPDIR", std::optional<std::string>("/nonexistent/kov-tempdir-test"));
  auto made = TempDir::make("x");
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().kind, IoKind::NotFound);
  EXPECT_EQ(made.error().text, "mkdtemp /nonexistent/kov-tempdir-test/x-XXXXXX: No such file or directory");
}

// Whatever the umask, a fresh directory is its owner's alone and usable by its owner.
TEST(TempDir, AFreshDirectoryIsPrivateWhateverTheUmask) {
  for (mode_t mask : testing::kTestedUmasks) {
    SCOPED_TRACE(fmt::format("umask {:04o}", mask));
    // Declared outside the inner scope so that the directory outlives the changed umask: the mode
    // is checked, and the directory removed, with the earlier umask back.
    std::optional<Result<TempDir>> made;
    {
      testing::ScopedUmask umask(mask);
      made.emplace(TempDir::make("kov-tempdir-test"));
    }
    ASSERT_TRUE(made->has_value()) << (*made).error().text;
    EXPECT_EQ(testing::mode_of((*made)->path().c_str()), "0700");
  }
}

TEST(TempDir, AMovedDirectoryIsRemovedOnceByItsLastOwner) {
  auto made = TempDir::make("kov-tempdir-test");
  ASSERT_TRUE(made.has_value()) << made.error().text;
  const auto path = made->path();
  // A file inside shows that removal takes the contents too.
  std::ofstream(path / "f") << "x";
  {
    std::optional<TempDir> first(std::move(*made));
    TempDir moved = std::move(*first);
    EXPECT_TRUE(first->path().empty());
    first.reset();  // the moved-from value removes nothing
    EXPECT_TRUE(std::filesystem::exists(path / "f"));
    EXPECT_EQ(moved.path(), path);
  }
  // The removal came from the destructor of moved at the end of the block; made is still alive
  // here but holds an empty path.
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace kov
