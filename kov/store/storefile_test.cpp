// How the store files behave when their content cannot be taken in: a file that exists
// but cannot be read, and files that do not parse, one after another.
#include "kov/store/storefile.hpp"

#include <sys/resource.h>

#include <functional>

#include <gtest/gtest.h>

#include "kov/base/diag.hpp"
#include "kov/base/fd.hpp"
#include "kov/base/tempdir.hpp"
#include "kov/store/attachment.hpp"
#include "kov/store/epochfile.hpp"
#include "kov/store/info.hpp"
#include "kov/store/machineid.hpp"
#include "kov/store/peeraddrs.hpp"
#include "kov/store/perch.hpp"
#include "kov/store/roster.hpp"
#include "kov/store/subnet.hpp"
#include "kov/store/testing/home.hpp"

namespace kov {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kSubnets = R"({
  "subnets": [
    {
      "name": "home",
      "seed_hex": "00112233445566778899aabbccddeeff00112233",
      "epoch": 1,
      "created": "5",
      "hide_new_endpoints": false
    }
  ]
})";

// What one store does with a file it could not read: whether the loaded value was
// empty, and the error of saving it back after a change ("" when the save went
// through; the attachment store has no save).
struct Outcome {
  bool loaded_empty = false;
  std::string save_error;
};

// Loads the store at the path (`reads_fail` is in force during the load only), changes
// the value the way the system's own load-change-save sequences do, and saves it back.
using Run = std::function<Outcome(const fs::path&, const std::function<void(bool)>& reads_fail)>;

struct Store {
  std::string_view file;
  std::string_view held;  // what the file holds
  bool read_only;
  Run run;
};

const Store kStores[] = {
    {"roster.json",
     R"({"members":[{"pubkey_hex":"aa","subnet":"home","label":"","machine_id":"","last_seen":"1","lease_epoch":0}]})",
     false,
     [](const fs::path& p, const auto& reads_fail) {
       reads_fail(true);
       RosterStore r = RosterStore::load_from(p);
       reads_fail(false);
       Outcome o{r.members.empty(), ""};
       r.put_member("home", "bb", "", "", std::nullopt, "2", 0);
       if (auto s = r.save_to(p); !s) o.save_error = s.error().message();
       return o;
     }},
    {"subnet.json", kSubnets, false,
     [](const fs::path& p, const auto& reads_fail) {
       reads_fail(true);
       SubnetStore s = SubnetStore::load_from(p);
       reads_fail(false);
       Outcome o{s.subnets.empty(), ""};
       EXPECT_TRUE(s.add_joined("work", SubnetSeed{}, 1).has_value());
       if (auto saved = s.save_to(p); !saved) o.save_error = saved.error().message();
       return o;
     }},
    {"peer-addrs.json", R"({"addrs":{"aa":{"id":"aa"}}})", false,
     [](const fs::path& p, const auto& reads_fail) {
       reads_fail(true);
       PeerAddrStore s = PeerAddrStore::load_from(p);
       reads_fail(false);
       Outcome o{s.addrs.empty(), ""};
       EXPECT_TRUE(s.set("bb", json::Value::object()));
       if (auto saved = s.save_to(p); !saved) o.save_error = saved.error().message();
       return o;
     }},
    {"attachment.json", R"({"detached":["home"]})", true,
     [](const fs::path& p, const auto& reads_fail) {
       reads_fail(true);
       AttachmentStore a = AttachmentStore::load_from(p);
       reads_fail(false);
       return Outcome{a.detached.empty(), ""};
     }},
};

// Ways a file that exists fails to read, that hold for root as well as for a user.
enum class Failure {
  NoDescriptors,  // the file is intact; the open fails with EMFILE
  SymlinkLoop,    // the path is a symbolic link to itself (ELOOP)
  TooLarge,       // the file (sparse) is larger than the process may hold (ENOMEM)
};

// The size of a TooLarge file, and the address space its reader may use meanwhile (so
// that the read fails the same way whatever the machine's memory and overcommit).
constexpr uintmax_t kHugeFile = uintmax_t{1} << 40;
constexpr rlim_t kReaderAddressSpace = rlim_t{64} << 30;

std::string_view failure_name(Failure f) {
  switch (f) {
    case Failure::NoDescriptors: return "EMFILE";
    case Failure::SymlinkLoop: return "ELOOP";
    case Failure::TooLarge: return "ENOMEM";
  }
  return "";
}

TEST(StoreFile, AFileThatCannotBeReadIsNeverSavedOver) {
  std::vector<std::string> lines;
  diag::set_capture([&](std::string_view l) { lines.emplace_back(l); });
  std::vector<Failure> failures{Failure::NoDescriptors, Failure::SymlinkLoop};
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // A sanitizer's shadow memory needs more address space than the reader may have here.
  failures.push_back(Failure::TooLarge);
#endif
  for (Failure failure : failures) {
    for (const Store& store : kStores) {
      SCOPED_TRACE(fmt::format("{} {}", store.file, failure_name(failure)));
      testing::TempHome home("storefile");
      const fs::path path = perch::identity_dir() / store.file;
      testing::put_file(path, store.held);
      if (failure == Failure::SymlinkLoop) {
        fs::remove(path);
        fs::create_symlink(path.filename(), path);
      }
      if (failure == Failure::TooLarge) fs::resize_file(path, kHugeFile);
      std::optional<testing::ScopedRlimit> limit;
      auto reads_fail = [&](bool on) {
        if (failure == Failure::SymlinkLoop) return;
        if (on)
          limit.emplace(failure == Failure::NoDescriptors ? RLIMIT_NOFILE : RLIMIT_AS,
                        failure == Failure::NoDescriptors ? testing::lowest_free_fd() : kReaderAddressSpace);
        else
          limit.reset();
      };
      lines.clear();
      Outcome o = store.run(path, reads_fail);

      EXPECT_TRUE(o.loaded_empty);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].starts_with(fmt::format("STORE_UNREADABLE: {}: ", path.string()))) << lines[0];
      EXPECT_TRUE(lines[0].ends_with(" — loaded as empty")) << lines[0];
      if (!store.read_only) {
        // The save fails with the read's error, and the file keeps what it held.
        EXPECT_NE(o.save_error, "");
        const char* cause = failure == Failure::NoDescriptors ? "Too many open files"
                            : failure == Failure::SymlinkLoop ? "Too many levels of symbolic links"
                                                              : "Cannot allocate memory";
        EXPECT_NE(o.save_error.find(cause), std::string::npos) << o.save_error;
      }
      if (failure == Failure::NoDescriptors) {
        EXPECT_EQ(fdio::read_file(path).value(), store.held);
      } else if (failure == Failure::TooLarge) {
        EXPECT_EQ(fs::file_size(path), kHugeFile);
      } else {
        EXPECT_TRUE(fs::is_symlink(path));
        EXPECT_EQ(fs::read_symlink(path), path.filename());
      }
      EXPECT_FALSE(fs::exists(path.string() + ".corrupt"));
    }
  }
  diag::clear_capture();
}

// The system's own load-change-save sequence of the peer addresses fails as a whole.
TEST(StoreFile, RecordingAPeerAddressOverAnUnreadableFileFails) {
  testing::TempHome home("storefile");
  const fs::path path = peeraddrs::peer_addrs_path();
  fs::create_directories(path.parent_path());
  fs::create_symlink(path.filename(), path);
  diag::set_capture([](std::string_view) {});
  auto r = PeerAddrStore::record(path, "aa", json::Value::object());
  diag::clear_capture();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text.find("Too many levels of symbolic links"), std::string::npos) << r.error().text;
  EXPECT_TRUE(fs::is_symlink(path));
}

// An unparsable file whose bytes cannot be kept aside is not saved over either: the
// bytes exist nowhere else.
TEST(StoreFile, AnUnparsableFileThatCannotBeKeptIsNeverSavedOver) {
  testing::TempHome home("storefile");
  const fs::path path = perch::subnet_path();
  const std::string corrupt = std::string(kSubnets) + ",";
  testing::put_file(path, corrupt);
  std::vector<std::string> lines;
  diag::set_capture([&](std::string_view l) { lines.emplace_back(l); });
  SubnetStore s;
  {
    testing::ScopedRlimit small_files(RLIMIT_FSIZE, 16);  // the copy cannot be written
    s = SubnetStore::load_from(path);
  }
  diag::clear_capture();
  EXPECT_TRUE(s.subnets.empty());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], fmt::format("STORE_UNREADABLE: {} does not parse — loaded as empty; keeping a copy failed",
                                  path.string()));
  EXPECT_FALSE(fs::exists(path.string() + ".corrupt"));  // no partial copy left

  ASSERT_TRUE(s.add_joined("work", SubnetSeed{}, 1).has_value());
  auto saved = s.save_to(path);
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().message().starts_with("subnet store io: ")) << saved.error().message();
  EXPECT_EQ(fdio::read_file(path).value(), corrupt);
}

// Copies of unparsable files never overwrite one another: a file corrupted twice keeps
// both earlier contents, and contents already kept are not copied again.
TEST(StoreFile, CopiesSetAsideNeverReplaceOneAnother) {
  testing::TempHome home("storefile");
  const fs::path path = perch::subnet_path();
  auto copy = [&](std::string_view suffix) { return fs::path(path.string() + std::string(suffix)); };
  std::vector<std::string> lines;
  diag::set_capture([&](std::string_view l) { lines.emplace_back(l); });
  const std::string first = std::string(kSubnets) + " x", second = std::string(kSubnets) + " y";
  const std::string third = std::string(kSubnets) + " z";

  struct Step {
    const std::string& text;
    std::string_view kept_in;
  } steps[] = {
      {first, ".corrupt"},
      {second, ".corrupt.1"},
      {first, ".corrupt"},  // already kept: no new copy
      {second, ".corrupt.1"},
  };
  for (const Step& step : steps) {
    lines.clear();
    testing::put_file(path, step.text);
    EXPECT_TRUE(SubnetStore::load_from(path).subnets.empty());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], fmt::format("STORE_UNREADABLE: {} does not parse — loaded as empty; its bytes are kept in {}",
                                    path.string(), copy(step.kept_in).string()));
  }
  EXPECT_EQ(fdio::read_file(copy(".corrupt")).value(), first);
  EXPECT_EQ(fdio::read_file(copy(".corrupt.1")).value(), second);
  EXPECT_FALSE(fs::exists(copy(".corrupt.2")));

  // A name taken by something that is not a kept copy (here a dangling link) is passed
  // over and left as it is.
  fs::create_symlink("elsewhere", copy(".corrupt.2"));
  testing::put_file(path, third);
  EXPECT_TRUE(SubnetStore::load_from(path).subnets.empty());
  EXPECT_EQ(fs::read_symlink(copy(".corrupt.2")), "elsewhere");
  EXPECT_EQ(fdio::read_file(copy(".corrupt.3")).value(), third);
  EXPECT_EQ(fdio::read_file(copy(".corrupt")).value(), first);
  EXPECT_EQ(fdio::read_file(copy(".corrupt.1")).value(), second);
  diag::clear_capture();
}

// Long enough for a loaded machine; a blocking open of a FIFO never returns at all.
constexpr auto kPrompt = 30s;

// A FIFO in a store file's place reads as a file that cannot be read, at once: nobody
// opens its other end, so an open that waited for one would hang its reader for good.
TEST(StoreFile, AFifoInAStoreFilesPlaceReadsAsUnreadable) {
  std::vector<std::string> lines;
  diag::set_capture([&](std::string_view l) { lines.emplace_back(l); });
  for (const Store& store : kStores) {
    SCOPED_TRACE(store.file);
    testing::TempHome home("storefile");
    const fs::path path = perch::identity_dir() / store.file;
    testing::put_fifo(path);
    lines.clear();
    Outcome o;
    ASSERT_TRUE(testing::returns_within(kPrompt, [&] { o = store.run(path, [](bool) {}); }));
    EXPECT_TRUE(o.loaded_empty);
    EXPECT_EQ(lines, std::vector<std::string>{fmt::format(
                         "STORE_UNREADABLE: {}: not a regular file — loaded as empty", path.string())});
    if (!store.read_only) {
      EXPECT_NE(o.save_error.find("not a regular file"), std::string::npos) << o.save_error;
    }
    EXPECT_TRUE(fs::is_fifo(path));
    EXPECT_FALSE(fs::exists(path.string() + ".corrupt"));
  }
  diag::clear_capture();
}

// The other files of the home, each with a FIFO in its place, and what their users then
// do: what they do for any file that cannot be read.
TEST(StoreFile, AFifoInThePlaceOfAnyOtherStoreFileBlocksNothing) {
  constexpr std::string_view kInfo = R"({"id":"i1","started":"t0","pid":1,"session_id":"s","state":"running"})";
  struct Case {
    std::string_view name;
    std::function<void()> run;  // makes the FIFO, uses the file, checks the outcome
  };
  const Case cases[] = {
      {"epoch",
       [] {
         testing::put_fifo(perch::epoch_path());
         EXPECT_EQ(EpochFile::load().value, 0u);
       }},
      {"info.json",
       [] {
         const fs::path dir = perch::instance_dir("inst").value();
         testing::put_fifo(dir / "info.json");
         EXPECT_FALSE(info::read_info(dir).has_value());
         auto r = info::set_viewer_count(dir, 1);
         ASSERT_FALSE(r.has_value());
         EXPECT_EQ(r.error().text, "info.json absent or unreadable");
         EXPECT_TRUE(fs::is_fifo(dir / "info.json"));
       }},
      {".info.lock",
       [&] {
         const fs::path dir = perch::instance_dir("inst").value();
         testing::put_file(dir / "info.json", kInfo);
         testing::put_fifo(dir / ".info.lock");
         auto r = info::set_viewer_count(dir, 1);
         ASSERT_FALSE(r.has_value());
         EXPECT_EQ(r.error().text, (dir / ".info.lock").string() + ": not a regular file");
         EXPECT_EQ(fdio::read_file(dir / "info.json").value(), kInfo);
       }},
      {"machine-id",
       [] {
         const fs::path path = perch::identity_dir() / "machine-id";
         testing::put_fifo(path);
         const fs::path sources[] = {path};
         EXPECT_FALSE(machineid::machine_guid_from(sources).has_value());
         // A FIFO holds no id: it is replaced, and the next call reads the same id back.
         auto first = machineid::load_or_create_machine_id(), second = machineid::load_or_create_machine_id();
         ASSERT_TRUE(first && second);
         EXPECT_EQ(first->size(), 64u);
         EXPECT_EQ(*first, *second);
         EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
         EXPECT_EQ(fdio::read_file(path).value_or(""), *first);
       }},
      {"subnet.json.corrupt",
       [] {
         const fs::path path = perch::subnet_path();
         testing::put_file(path, "not json");
         testing::put_fifo(path.string() + ".corrupt");
         EXPECT_TRUE(SubnetStore::load_from(path).subnets.empty());
         EXPECT_TRUE(fs::is_fifo(path.string() + ".corrupt"));
         EXPECT_EQ(fdio::read_file(path.string() + ".corrupt.1").value(), "not json");
       }},
      {"roster.json.tmp",
       [] {
         const fs::path path = perch::roster_path();
         testing::put_fifo(path.string() + ".tmp");
         RosterStore r;
         r.put_member("home", "bb", "", "", std::nullopt, "2", 0);
         auto saved = r.save_to(path);
         ASSERT_FALSE(saved.has_value());
         EXPECT_NE(saved.error().message().find("not a regular file"), std::string::npos) << saved.error().message();
         EXPECT_FALSE(fs::exists(path));
       }},
  };
  diag::set_capture([](std::string_view) {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempHome home("storefile");
    ASSERT_TRUE(testing::returns_within(kPrompt, c.run));
  }
  diag::clear_capture();
}

// A failed save of the roster or the subnet store wraps the I/O error of the failing step
// whole: the wrapped error has its kind and its OS code as well as its text.
TEST(StoreFile, SaveErrorsKeepTheKindOfTheErrorTheyWrap) {
  TempDir dir("storefile");
  testing::put_file(dir.path() / "file", "");
  fs::create_directory_symlink(dir.path() / "gone", dir.path() / "dangling");
  struct Case {
    const char* what;
    fs::path dir;                      // the store file's directory
    std::optional<IoError> load_error;  // what the value's load met
    IoError want;
  };
  const Case cases[] = {
      {"the directory is a link to nothing: the temporary file cannot be made", dir.path() / "dangling", {},
       errno_error(ENOENT, (dir.path() / "dangling" / "store.json.tmp").string())},
      {"the directory is a file", dir.path() / "file", {}, errno_error(ENOTDIR, (dir.path() / "file").string())},
      {"the load was refused its file", dir.path(), errno_error(EACCES, "store.json"),
       errno_error(EACCES, "store.json")},
      {"the load met a read that timed out", dir.path(), errno_error(EAGAIN, "store.json"),
       errno_error(EAGAIN, "store.json")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto saved = [&](auto store, std::string_view message_prefix) {
      store.load_error = c.load_error;
      auto r = store.save_to(c.dir / "store.json");
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(io_kind_name(r.error().cause.kind), io_kind_name(c.want.kind));
      EXPECT_EQ(r.error().cause.text, c.want.text);
      EXPECT_EQ(r.error().cause.os_code, c.want.os_code);
      EXPECT_NE(r.error().cause.os_code, 0);
      EXPECT_EQ(r.error().message(), std::string(message_prefix) + c.want.text);
    };
    saved(RosterStore(), "roster store io: ");
    saved(SubnetStore(), "subnet store io: ");
  }
  EXPECT_FALSE(fs::exists(dir.path() / "store.json"));
}

}  // namespace
}  // namespace kov
