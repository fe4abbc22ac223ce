#include "kov/base/tempdir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <utility>

#include "kov/base/env.hpp"

namespace kov {
namespace {

TEST(TempDir, MakeReportsWhyNoneCouldBeMade) {
  env::ScopedVar tmp("TMPDIR", std::optional<std::string>("/nonexistent/kov-tempdir-test"));
  auto made = TempDir::make("x");
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().kind, IoKind::NotFound);
  EXPECT_EQ(made.error().text, "mkdtemp /nonexistent/kov-tempdir-test/x-XXXXXX: No such file or directory");
}

TEST(TempDir, AMovedDirectoryIsRemovedOnceByItsLastOwner) {
  auto made = TempDir::make("kov-tempdir-test");
  ASSERT_TRUE(made.has_value()) << made.error().text;
  const auto path = made->path();
  std::ofstream(path / "f") << "x";
  {
    std::optional<TempDir> first(std::move(*made));
    TempDir moved = std::move(*first);
    EXPECT_TRUE(first->path().empty());
    first.reset();  // the moved-from value removes nothing
    EXPECT_TRUE(std::filesystem::exists(path / "f"));
    EXPECT_EQ(moved.path(), path);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace kov
