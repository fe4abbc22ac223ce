#include "kov/store/machineid.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "kov/base/digest.hpp"
#include "kov/base/env.hpp"
#include "kov/base/fd.hpp"
#include "kov/base/tempdir.hpp"
#include "kov/store/perch.hpp"

namespace kov {
namespace {
namespace fs = std::filesystem;

class MachineId : public ::testing::Test {
 protected:
  TempDir home{"machineid"};
  env::ScopedVar kov_home{"KOV_HOME", home.str()};
  fs::path file = perch::identity_dir() / "machine-id";
  fs::path none[1] = {home.path() / "no-such-platform-id"};

  void put(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(fdio::write_all(fd.get(), text));
  }
};

TEST_F(MachineId, HashesThePrefixAndTheTrimmedText) {
  EXPECT_EQ(machineid::hash_machine_id("abc"), release::sha256_hex("kov-machine-id:abc"));
  EXPECT_EQ(machineid::hash_machine_id(" \tabc\n"), machineid::hash_machine_id("abc"));
  EXPECT_EQ(machineid::hash_machine_id("abc").size(), 64u);
}

TEST_F(MachineId, PlatformIdComesFirstAndLeavesTheFileAlone) {
  fs::path first = home.path() / "etc-machine-id", second = home.path() / "dbus-machine-id";
  const fs::path sources[] = {first, second};
  put(second, "dbus-id\n");
  EXPECT_EQ(machineid::machine_id_from(sources), machineid::hash_machine_id("dbus-id"));
  for (std::string_view unusable : {"   \n", "uninitialized\n"}) {
    put(first, unusable);
    EXPECT_EQ(machineid::machine_guid_from(sources), "dbus-id");
  }
  put(first, "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
  EXPECT_EQ(machineid::machine_id_from(sources),
            release::sha256_hex("kov-machine-id:3d1219c7c4c5404aaa1f6d2a48adfda4"));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(perch::identity_dir()));
}

TEST_F(MachineId, FallsBackToAFileMadeOnceAndKept) {
  auto a = machineid::machine_id_from(none);
  ASSERT_TRUE(a.has_value());
  std::string text = fdio::read_file(file).value();
  ASSERT_EQ(text.size(), 64u);  // no newline
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(*a, machineid::hash_machine_id(text));
  EXPECT_EQ(machineid::machine_id_from(none), a);
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  put(file, text + "\n");  // a trailing newline reads the same
  EXPECT_EQ(machineid::machine_id_from(none), a);
  put(file, "  my raw id ");  // any other non-empty text is used as it trims
  EXPECT_EQ(machineid::load_or_create_machine_id(), "my raw id");
  EXPECT_EQ(fdio::read_file(file).value(), "  my raw id ");  // not rewritten
}

TEST_F(MachineId, ReplacesOnlyAnUnusableFile) {
  for (std::string_view unusable : {std::string_view(""), std::string_view(" \n\t"), std::string_view("\xff\xfe")}) {
    put(file, unusable);
    auto id = machineid::load_or_create_machine_id();
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->size(), 64u);
    EXPECT_EQ(fdio::read_file(file).value(), *id);
  }
}

// A file that exists but cannot be read gives a fresh id like an unusable one, but is
// never replaced: its content was never seen, and once it reads again it is the id.
// (A directory in its place, or a link to itself, stands for such a file; both fail to
// read for root as well.)
TEST_F(MachineId, GivesAFreshIdButKeepsAFileThatCannotBeRead) {
  const std::string kept = std::string(64, 'a');
  for (bool loop : {false, true}) {
    SCOPED_TRACE(loop ? "symlink loop" : "directory");
    fs::remove_all(file);
    fs::create_directories(file.parent_path());
    if (loop)
      fs::create_symlink(file.filename(), file);
    else
      fs::create_directories(file);
    auto a = machineid::load_or_create_machine_id();
    auto b = machineid::load_or_create_machine_id();
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(b.has_value());
    for (const std::string& id : {*a, *b}) {
      EXPECT_EQ(id.size(), 64u);
      EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    }
    EXPECT_NE(*a, *b);  // nothing was stored
    auto mid = machineid::machine_id_from(none);
    ASSERT_TRUE(mid.has_value());
    EXPECT_EQ(mid->size(), 64u);
    if (loop) {
      EXPECT_TRUE(fs::is_symlink(file));
      EXPECT_EQ(fs::read_symlink(file), file.filename());
    } else {
      EXPECT_TRUE(fs::is_directory(file));
      EXPECT_TRUE(fs::is_empty(file));
    }
    EXPECT_FALSE(fs::exists(fs::path(file.string() + ".tmp")));
  }
  // Readable again: the stored id is back.
  fs::remove_all(file);
  put(file, kept);
  EXPECT_EQ(machineid::load_or_create_machine_id(), kept);
}

TEST(MachineIdWrite, NoneWhenTheFileCannotBeMade) {
  TempDir home("machineid");
  fs::path blocker = home.path() / "file";
  { UniqueFd fd(::open(blocker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)); }
  env::ScopedVar kov_home("KOV_HOME", blocker.string());  // the identity directory cannot exist
  EXPECT_EQ(machineid::load_or_create_machine_id(), std::nullopt);
}

}  // namespace
}  // namespace kov
