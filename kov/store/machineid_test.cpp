#include "kov/store/machineid.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "kov/base/digest.hpp"
#include "kov/base/env.hpp"
#include "kov/base/fd.hpp"
#include "kov/base/tempdir.hpp"
#include "kov/store/perch.hpp"
#include "kov/store/testing/home.hpp"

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
  EXPECT_EQ(machineid::hash_machine_id("abc"), digest::sha256_hex("kov-machine-id:abc"));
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
            digest::sha256_hex("kov-machine-id:3d1219c7c4c5404aaa1f6d2a48adfda4"));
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

// Whatever stands in the file's place but a usable regular file is replaced by a new
// id, which the next call gives again; a link that leads to no id is replaced itself,
// its target never touched. A directory is left alone and gives none. No case may block: a FIFO is never
// opened for a blocking read.
TEST_F(MachineId, ReplacesWhatHoldsNoIdSoTheNextCallGivesTheSame) {
  const fs::path elsewhere = home.path() / "elsewhere";
  const std::string other_id(64, 'b');
  struct Case {
    std::string_view name;
    std::function<void()> make;
    fs::path target;          // a link's target, which must stay as it was
    bool target_exists;
    bool gives_none;          // a directory
  } cases[] = {
      {"FIFO", [&] { testing::put_fifo(file); }, {}, false, false},
      {"socket",
       [&] {
         UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         ASSERT_LT(file.string().size(), sizeof addr.sun_path);
         std::strncpy(addr.sun_path, file.c_str(), sizeof addr.sun_path - 1);
         ASSERT_EQ(::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
       },
       {}, false, false},
      {"link to /dev/null", [&] { fs::create_symlink("/dev/null", file); }, "/dev/null", true, false},
      {"dangling link", [&] { fs::create_symlink(elsewhere, file); }, elsewhere, false, false},
      {"link to itself", [&] { fs::create_symlink(file.filename(), file); }, {}, false, false},
      {"link to a file of white space",
       [&] {
         testing::put_file(elsewhere, " \n");
         fs::create_symlink(elsewhere, file);
       },
       elsewhere, true, false},
      {"link to a directory",
       [&] {
         fs::create_directories(elsewhere);
         fs::create_symlink(elsewhere, file);
       },
       elsewhere, true, false},
      {"empty file", [&] { put(file, ""); }, {}, false, false},
      {"unreadable file",
       [&] {
         put(file, std::string(64, 'c'));
         ::chmod(file.c_str(), 0);
       },
       {}, false, false},
      {"directory",
       [&] {
         fs::create_directories(file / "sub");
         put(file / "kept", "x");
       },
       {}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Permissions do not bind root: the file reads, and is then rightly kept.
    if (c.name == "unreadable file" && ::geteuid() == 0) continue;
    fs::remove_all(file);
    fs::remove_all(elsewhere);
    fs::create_directories(file.parent_path());
    c.make();
    std::optional<std::string> a, b, mid;
    ASSERT_TRUE(testing::returns_within(std::chrono::seconds(30), [&] {
      a = machineid::load_or_create_machine_id();
      b = machineid::load_or_create_machine_id();
      mid = machineid::machine_id_from(none);
    }));
    EXPECT_FALSE(fs::exists(fs::path(file.string() + ".tmp")));
    if (c.gives_none) {
      EXPECT_EQ(a, std::nullopt);
      EXPECT_EQ(b, std::nullopt);
      EXPECT_EQ(mid, std::nullopt);
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(file)));
      EXPECT_EQ(fdio::read_file(file / "kept").value_or(""), "x");
      continue;
    }
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->size(), 64u);
    EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
    EXPECT_NE(*a, other_id);
    EXPECT_EQ(b, a);
    EXPECT_EQ(mid, machineid::hash_machine_id(*a));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    EXPECT_EQ(fdio::read_file(file).value_or(""), *a);
    if (!c.target.empty()) {
      EXPECT_EQ(fs::exists(c.target), c.target_exists);
      if (c.target == elsewhere && fs::is_regular_file(elsewhere)) {
        EXPECT_EQ(fdio::read_file(elsewhere).value_or(""), " \n");
      }
    }
  }
}

// A link to a file that holds an id is read through, not replaced: its id is the one
// every call gives, and neither the link nor its target is written.
TEST_F(MachineId, ALinkToAnIdIsReadThroughAndKept) {
  const fs::path elsewhere = home.path() / "elsewhere";
  const std::string kept_id(64, 'b');
  testing::put_file(elsewhere, kept_id + "\n");
  fs::create_directories(file.parent_path());
  fs::create_symlink(elsewhere, file);
  EXPECT_EQ(machineid::load_or_create_machine_id(), kept_id);
  EXPECT_EQ(machineid::load_or_create_machine_id(), kept_id);
  EXPECT_EQ(machineid::machine_id_from(none), machineid::hash_machine_id(kept_id));
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(fdio::read_file(elsewhere).value_or(""), kept_id + "\n");
  EXPECT_FALSE(fs::exists(fs::path(file.string() + ".tmp")));
}

// Two threads that find no id at the same moment give one id, the one the file keeps,
// round after round.
TEST_F(MachineId, CallsThatOverlapGiveTheIdTheFileKeeps) {
  for (int round = 0; round < 300; ++round) {
    fs::remove_all(file.parent_path());
    std::atomic<int> ready{0};
    std::optional<std::string> got[2];
    std::thread callers[2];
    for (int i = 0; i < 2; ++i) {
      callers[i] = std::thread([&, i] {
        ++ready;
        while (ready.load() < 2) std::this_thread::yield();
        got[i] = machineid::load_or_create_machine_id();
      });
    }
    for (auto& t : callers) t.join();
    ASSERT_TRUE(got[0].has_value() && got[1].has_value()) << "round " << round;
    const std::string kept = fdio::read_file(file).value_or("");
    ASSERT_EQ(*got[0], kept) << "round " << round;
    ASSERT_EQ(*got[1], kept) << "round " << round;
  }
}

// A read that fails for a passing reason (here: no descriptor to spare) says nothing of
// what the file holds: the stored id is kept, and comes back once the file reads again.
TEST_F(MachineId, APassingReadFailureKeepsTheStoredId) {
  const std::string stored(64, 'a');
  put(file, stored);
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit none_free = was;
  none_free.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none_free), 0);
  auto during = machineid::load_or_create_machine_id();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
  ASSERT_TRUE(during.has_value());
  EXPECT_NE(*during, stored);
  EXPECT_EQ(fdio::read_file(file).value_or(""), stored);
  EXPECT_EQ(machineid::load_or_create_machine_id(), stored);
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
