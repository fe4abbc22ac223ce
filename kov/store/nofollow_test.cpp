#include "kov/store/nofollow.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "kov/base/tempdir.hpp"
#include "kov/store/testing/home.hpp"

namespace kov {
namespace {
namespace fs = std::filesystem;

// A link at the name itself is said in words; a loop of links above the name is the
// system's own error; a regular file opens.
TEST(NoFollow, ALinkAtTheNameIsSaidInWords) {
  TempDir dir("nofollow");
  testing::put_file(dir.path() / "file", "x");
  fs::create_symlink(dir.path() / "file", dir.path() / "to-file");
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  fs::create_symlink("loop", dir.path() / "loop");
  struct Case {
    std::string name;
    bool opens;
    std::string text;  // the error's text when it does not open
  } cases[] = {
      {"file", true, ""},
      {"to-file", false, (dir.path() / "to-file").string() + " is a symbolic link"},
      {"dangling", false, (dir.path() / "dangling").string() + " is a symbolic link"},
      {"loop/x", false, (dir.path() / "loop/x").string() + ": " + std::strerror(ELOOP)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = nofollow::open(dir.path() / c.name, O_WRONLY | O_CREAT, 0600);
    ASSERT_EQ(opened.has_value(), c.opens);
    if (c.opens) continue;
    EXPECT_EQ(opened.error().os_code, ELOOP);
    EXPECT_EQ(opened.error().text, c.text);
  }
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
  EXPECT_TRUE(nofollow::is_link(dir.path() / "dangling"));
  EXPECT_FALSE(nofollow::is_link(dir.path() / "file"));
}

}  // namespace
}  // namespace kov
