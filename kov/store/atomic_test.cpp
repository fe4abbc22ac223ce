#include "kov/store/atomic.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kov/base/fd.hpp"
#include "kov/base/json.hpp"
#include "kov/base/tempdir.hpp"
#include "kov/base/testing/umask.hpp"
#include "kov/store/storefile.hpp"
#include "kov/store/testing/child.hpp"
#include "kov/store/testing/home.hpp"

namespace kov {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AtomicWrite, ReplacesWholeAndLeavesOnlyTheTarget) {
  TempDir dir("atomic");
  fs::path target = dir.path() / "roster.json";
  for (std::string_view bytes : {std::string_view("{\n  \"a\": 1\n}"), std::string_view("x"),
                                 std::string_view("")}) {
    ASSERT_TRUE(atomic::write_atomic(target, bytes).has_value());
    EXPECT_EQ(fdio::read_file(target).value(), bytes);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"roster.json"});
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST(AtomicWrite, TempNames) {
  EXPECT_EQ(atomic::temp_path_for("/d/roster.json"), fs::path("/d/roster.json.tmp"));
  EXPECT_EQ(atomic::temp_path_for("/d/\xff"), fs::path("/d/epoch.tmp"));
  EXPECT_EQ(atomic::temp_path_for("/d/"), fs::path("/d/epoch.tmp"));
}

TEST(AtomicWrite, ReusesALeftoverTempFileOwnerOnly) {
  TempDir dir("atomic");
  fs::path target = dir.path() / "subnet.json";
  testing::put_file(target.string() + ".tmp", "left over, longer than the new bytes");
  ::chmod((target.string() + ".tmp").c_str(), 0644);
  ASSERT_TRUE(atomic::write_atomic(target, "new").has_value());
  EXPECT_EQ(fdio::read_file(target).value(), "new");
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AtomicWrite, FailuresLeaveTheTargetAlone) {
  TempDir dir("atomic");
  // Missing directory: the temp-file write fails, with NotFound, nothing is made.
  auto r = atomic::write_atomic(dir.path() / "nope" / "x.json", "1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IoKind::NotFound);
  EXPECT_TRUE(names_in(dir.path()).empty());

  // A rename that fails for good (the target is a non-empty directory: EISDIR or
  // ENOTEMPTY, neither retried, see the table below) removes the temp file and leaves the
  // target as it was.
  fs::path target = dir.path() / "t";
  fs::create_directories(target / "inner");
  r = atomic::write_atomic(target, "1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"t"});
  EXPECT_TRUE(fs::is_directory(target / "inner"));
}

// A process stopped in the middle of a save (SIGSTOP, a debugger) holds the temporary
// file's lock for as long as it lives; here another open file description of the test
// stands in for it. A write of the target waits for it only up to the bound and then
// fails with an error naming the temporary file, writing nothing; once the holder lets
// go, a write succeeds. Both ways in: the store files' write and a caller's own
// temporary name.
TEST(AtomicWrite, GivesUpOnATemporaryFileThatAnotherProcessHolds) {
  struct Case {
    const char* name;
    const char* target;
    const char* temp;
    std::function<Status(const fs::path& target, const fs::path& temp, std::string_view bytes)> write;
  } cases[] = {
      {"write_atomic", "roster.json", "roster.json.tmp",
       [](const fs::path& target, const fs::path&, std::string_view bytes) {
         return atomic::write_atomic(target, bytes);
       }},
      {"replace", "repair-evict.json", "repair-evict.json.part",
       [](const fs::path& target, const fs::path& temp, std::string_view bytes) {
         return atomic::replace(target, bytes, atomic::Replacement{temp, atomic::store_retry_rule(), false});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("atomic-held");
    const fs::path target = dir.path() / c.target, temp = dir.path() / c.temp;
    ASSERT_TRUE(atomic::write_atomic(target, "old").has_value());
    auto holder = fdio::open_regular(temp.string(), O_WRONLY | O_CREAT, 0600);
    ASSERT_TRUE(holder.has_value()) << holder.error().text;
    ASSERT_TRUE(fdio::write_all(holder->get(), "half a save"));
    ASSERT_EQ(::flock(holder->get(), LOCK_EX | LOCK_NB), 0);

    const auto start = std::chrono::steady_clock::now();
    auto write = std::async(std::launch::async, [&] { return c.write(target, temp, "new"); });
    if (write.wait_for(atomic::kLockWait + 30s) != std::future_status::ready) {
      holder->reset();  // lets the stuck write end, so that the test fails instead of hanging
      write.wait();
      FAIL() << "the write waited for the holder far past the bound";
    }
    const auto took = std::chrono::steady_clock::now() - start;
    auto r = write.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, IoKind::TimedOut);
    EXPECT_EQ(r.error().text, "lock " + temp.string() + ": another process holds it; gave up waiting");
    EXPECT_GE(took, atomic::kLockWait);
    EXPECT_EQ(fdio::read_file(target).value(), "old");
    EXPECT_EQ(fdio::read_file(temp).value(), "half a save") << "the holder's file is not touched";

    holder->reset();
    ASSERT_TRUE(c.write(target, temp, "new").has_value());
    EXPECT_EQ(fdio::read_file(target).value(), "new");
    EXPECT_FALSE(fs::exists(temp));
  }
}

// Writers of other processes that each rename the temporary file into place just before
// this writer gets its turn make it open the name again each time; it gives up after a
// bounded number of such turns instead of chasing them for ever, having written nothing.
TEST(AtomicWrite, GivesUpOnATemporaryFileReplacedAgainAndAgain) {
  TempDir dir("atomic-churn");
  const fs::path target = dir.path() / "subnet.json", temp = atomic::temp_path_for(target),
                 next = dir.path() / "next";
  ASSERT_TRUE(atomic::write_atomic(target, "old").has_value());
  // The other writers: each takes a fresh file's lock, puts the file at the temporary
  // name and lets go of the one that stood there.
  auto held = fdio::open_regular(temp.string(), O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(held.has_value());
  ASSERT_EQ(::flock(held->get(), LOCK_EX | LOCK_NB), 0);
  auto write = std::async(std::launch::async, [&] { return atomic::write_atomic(target, "new"); });
  // As fast as they can: each replacement costs the writer one reopen at most, and it
  // must give up long before its time bound.
  int swaps = 0;
  const auto until = std::chrono::steady_clock::now() + 20s;
  for (; std::chrono::steady_clock::now() < until && write.wait_for(0ms) != std::future_status::ready; ++swaps) {
    auto fresh = fdio::open_regular(next.string(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(fresh.has_value()) << fresh.error().text;
    ASSERT_EQ(::flock(fresh->get(), LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(::rename(next.c_str(), temp.c_str()), 0);
    *held = std::move(*fresh);
  }
  held->reset();
  auto r = write.get();
  ASSERT_FALSE(r.has_value()) << "still chasing the temporary file after " << swaps << " replacements";
  EXPECT_EQ(r.error().kind, IoKind::TimedOut);
  EXPECT_EQ(r.error().text, "lock " + temp.string() + ": replaced by other writers 64 times in a row; gave up");
  EXPECT_GE(swaps, 64);
  EXPECT_EQ(fdio::read_file(target).value(), "old");
  EXPECT_EQ(fdio::read_file(temp).value(), "") << "the other writers' file is not touched";
}

// The temporary file is 0600 whatever the umask, and so is the target it becomes.
TEST(AtomicWrite, TheTargetIsOwnerOnlyWhateverTheUmask) {
  for (mode_t mask : testing::kTestedUmasks) {
    SCOPED_TRACE(fmt::format("umask {:04o}", mask));
    TempDir dir("atomic-umask");
    const fs::path target = dir.path() / "peer-addrs.json";
    testing::ScopedUmask umask(mask);
    ASSERT_TRUE(atomic::write_atomic(target, "1").has_value());
    EXPECT_EQ(testing::mode_of(target.c_str()), "0600");
    ASSERT_TRUE(atomic::write_atomic(target, "2").has_value());
    EXPECT_EQ(fdio::read_file(target).value(), "2");
  }
}

// A temporary file hard-linked to another file is never written through: not to a file
// outside the home (which keeps its bytes and its mode), nor to the target, which is
// replaced by a new file (a new inode) instead of rewritten in place, so that a reader
// holding the old file still reads the old bytes whole. The linked name is gone after
// the save, and the other file keeps its one remaining link.
TEST(AtomicWrite, NeverWritesThroughAHardLinkedTemporaryFile) {
  struct Case {
    const char* name;
    bool to_target;  // else to a file outside the home
  } cases[] = {{"outside", false}, {"target", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home("atomic-link"), elsewhere("atomic-outside");
    const fs::path target = home.path() / "subnet.json";
    const fs::path outside = elsewhere.path() / "precious";
    testing::put_file(target, "old target bytes");
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    testing::put_file(outside, "outside bytes, not the store's");
    ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);
    const fs::path linked = c.to_target ? target : outside;
    ASSERT_EQ(::link(linked.c_str(), atomic::temp_path_for(target).c_str()), 0) << std::strerror(errno);
    struct stat before{};
    ASSERT_EQ(::stat(target.c_str(), &before), 0);
    UniqueFd old_target(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(old_target.valid());

    for (std::string_view bytes : {"the store's new bytes", "and the next save's"}) {
      auto w = atomic::write_atomic(target, bytes);
      ASSERT_TRUE(w.has_value()) << w.error().text;
      EXPECT_EQ(fdio::read_file(target).value(), bytes);
    }
    EXPECT_EQ(fdio::read_file(outside).value(), "outside bytes, not the store's");
    EXPECT_EQ(testing::mode_of(outside.c_str()), "0644");
    struct stat after{}, out{};
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    ASSERT_EQ(::stat(outside.c_str(), &out), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "the target was rewritten in place";
    EXPECT_EQ(after.st_nlink, 1u);
    EXPECT_EQ(out.st_nlink, 1u);
    EXPECT_EQ(testing::mode_of(target.c_str()), "0600");
    EXPECT_EQ(fdio::read_fd(old_target.get(), target.string()).value(), "old target bytes");
    EXPECT_EQ(names_in(home.path()), std::vector<std::string>{"subnet.json"});
  }
}

// A write that the file system refuses (here the file size limit, which binds root too
// and stands in for a full disk) fails with an error that names the file it failed on,
// and the target keeps its bytes.
TEST(AtomicWrite, AFailedWriteNamesItsFile) {
  TempDir dir("atomic-name");
  const fs::path target = dir.path() / "roster.json";
  testing::put_file(target, "old");
  struct Case {
    const char* name;
    fs::path file;  // the one the error must name
    std::function<Status()> write;
  } cases[] = {
      {"save", atomic::temp_path_for(target), [&] { return atomic::write_atomic(target, "more than eight bytes"); }},
      {"copy kept aside", storefile::aside_path(target, 0),
       [&] { return storefile::set_aside(target, "more than eight bytes"); }},
  };
  testing::ScopedRlimit limit(RLIMIT_FSIZE, 8);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = c.write();
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().text, fmt::format("write {}: File too large", c.file.string()));
    EXPECT_EQ(w.error().os_code, EFBIG);
    EXPECT_EQ(fdio::read_file(target).value(), "old");
  }
}

TEST(AtomicRetry, DelaysAndTransientErrors) {
  EXPECT_EQ(atomic::retry_delay(1), 2ms);
  EXPECT_EQ(atomic::retry_delay(9), 18ms);
  EXPECT_EQ(atomic::retry_delay(25), 50ms);
  EXPECT_EQ(atomic::retry_delay(UINT32_MAX), 50ms);
  struct Case {
    IoError err;
    bool transient;
  } cases[] = {
      {errno_error(EACCES, "r"), true},
      {errno_error(EPERM, "r"), true},
      {errno_error(EBUSY, "r"), true},
      {errno_error(ENOENT, "r"), false},
      {errno_error(EXDEV, "r"), false},
      {errno_error(EISDIR, "r"), false},
      {errno_error(ENOTEMPTY, "r"), false},
      {IoError{IoKind::PermissionDenied, "no code"}, true},
      {IoError{IoKind::Other, "no code"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(atomic::is_transient(c.err), c.transient) << c.err.text;
}

TEST(AtomicRetry, RetriesTransientErrorsOnlyUpToTheBound) {
  int runs = 0;
  auto busy_until = [&](int ok_at) {
    return [&runs, ok_at]() -> Status {
      if (++runs >= ok_at) return {};
      return errno_fail(EBUSY, "rename");
    };
  };
  EXPECT_TRUE(atomic::retry_io(10, busy_until(4)).has_value());
  EXPECT_EQ(runs, 4);

  runs = 0;
  auto t0 = std::chrono::steady_clock::now();
  auto r = atomic::retry_io(10, busy_until(1000));
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().os_code, EBUSY);
  EXPECT_EQ(runs, 10);
  EXPECT_GE(took, 90ms);  // 2 + 4 + ... + 18

  runs = 0;
  r = atomic::retry_io(10, [&]() -> Status {
    ++runs;
    return errno_fail(ENOENT, "rename");
  });
  EXPECT_EQ(runs, 1);
}

// How many pauses the counting rules below have taken.
uint32_t pauses_taken = 0;
std::chrono::milliseconds counted_pause(uint32_t) {
  ++pauses_taken;
  return 1ms;
}

// `replace` writes through the caller's temporary file and renames under the caller's
// rule, and a rename that finally fails leaves the temporary file or not as the caller
// says; the target is replaced whole or not at all.
TEST(AtomicReplace, TakesTheCallersTemporaryFileAndRenameRule) {
  const atomic::RetryRule transient_only{4, atomic::is_transient, counted_pause};
  const atomic::RetryRule every_error{4, [](const IoError&) { return true; }, counted_pause};
  struct Case {
    const char* what;
    atomic::RetryRule rule;
    bool remove_temp;
    bool rename_fails;  // the target is a non-empty directory (EISDIR, not transient)
    uint32_t pauses;
    std::vector<std::string> names;  // what the directory holds afterwards
  };
  const Case cases[] = {
      {"replaced", every_error, false, false, 0, {"t"}},
      {"a failure that is not transient, temporary file removed", transient_only, true, true, 0, {"t"}},
      {"every failure retried, temporary file kept", every_error, false, true, 3, {"t", "t.part"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir("atomic");
    const fs::path target = dir.path() / "t";
    if (c.rename_fails) fs::create_directories(target / "inner");
    pauses_taken = 0;
    auto r = atomic::replace(target, "new", atomic::Replacement{dir.path() / "t.part", c.rule, c.remove_temp});
    EXPECT_EQ(r.has_value(), !c.rename_fails);
    EXPECT_EQ(pauses_taken, c.pauses);
    EXPECT_EQ(names_in(dir.path()), c.names);
    if (c.rename_fails) {
      EXPECT_EQ(r.error().os_code, EISDIR);
      EXPECT_TRUE(fs::is_directory(target / "inner"));
    } else {
      EXPECT_EQ(fdio::read_file(target).value(), "new");
    }
    if (fs::exists(dir.path() / "t.part")) {
      EXPECT_EQ(fdio::read_file(dir.path() / "t.part").value(), "new");
    }
  }
}

// A version as kov-atomic-loop writes them: whole exactly when "pad" holds "len" bytes.
bool whole_version(const std::string& text) {
  auto v = json::parse(text, json::Dups::RefuseAnyDepth);
  if (!v || !v->is_object() || !v->contains("pad") || !v->contains("len")) return false;
  return (*v)["pad"].get<std::string>().size() == (*v)["len"].get<size_t>();
}

std::string version(uint64_t writer, uint64_t i) {
  size_t len = 1000 + ((i + writer) % 7) * 9000;
  return fmt::format(R"({{"w":{},"n":{},"len":{},"pad":"{}"}})", writer, i, len,
                     std::string(len, static_cast<char>('a' + (i + writer) % 26)));
}

// Two writers of one target that overlap, as threads of this process or as two processes:
// every read sees one whole version, never an empty, partial or mixed file, and once both
// threads are done the target holds the last version of one of them.
TEST(AtomicWrite, OverlappingWritersNeverPutAMixtureInPlace) {
  for (bool processes : {false, true}) {
    SCOPED_TRACE(processes ? "two processes" : "two threads");
    TempDir dir("atomic-overlap");
    const fs::path target = dir.path() / "roster.json";
    ASSERT_TRUE(atomic::write_atomic(target, version(9, 0)).has_value());
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::string last[2];
    std::vector<std::thread> threads;
    std::vector<std::unique_ptr<testing::Child>> children;
    if (processes) {
      for (int w = 0; w < 2; ++w) {
        children.push_back(std::make_unique<testing::Child>(
            std::vector<std::string>{std::string(KOV_TOOLS_DIR) + "/kov-atomic-loop", target.string()}));
        ASSERT_EQ(children.back()->read_line(30s), "started");
      }
    } else {
      for (int w = 0; w < 2; ++w) {
        threads.emplace_back([&, w] {
          for (uint64_t i = 1; !stop.load(); ++i) {
            std::string doc = version(w, i);
            if (!atomic::write_atomic(target, doc)) {
              ++failures;
              continue;
            }
            last[w] = doc;
          }
        });
      }
    }
    int reads = 0, torn = 0;
    std::string first_torn;
    auto until = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < until || reads < 200) {
      auto text = fdio::read_file(target);
      ++reads;
      if (!text || !whole_version(*text)) {
        if (torn++ == 0) first_torn = text ? text->substr(0, 60) : text.error().text;
      }
      if (reads > 1'000'000) break;
    }
    stop = true;
    for (auto& t : threads) t.join();
    for (auto& c : children) c->kill();
    EXPECT_EQ(torn, 0) << "of " << reads << " reads, first: " << first_torn;
    EXPECT_EQ(failures.load(), 0);
    auto final_text = fdio::read_file(target).value_or("");
    EXPECT_TRUE(whole_version(final_text)) << final_text.substr(0, 60);
    if (!processes) {
      EXPECT_TRUE(final_text == last[0] || final_text == last[1]) << final_text.substr(0, 60);
    }
  }
}

// Whatever moment the writer dies at, the target holds one whole version.
TEST(AtomicWrite, SurvivesTheWriterBeingKilledAtAnyMoment) {
  TempDir dir("atomic-crash");
  fs::path target = dir.path() / "peer-addrs.json";
  const std::string first = R"({"n":0,"len":3,"pad":"zzz"})";
  ASSERT_TRUE(atomic::write_atomic(target, first).has_value());

  auto whole = [&](const std::string& text) {
    auto v = json::parse(text, json::Dups::RefuseAnyDepth);
    if (!v) return false;
    return (*v)["pad"].get<std::string>().size() == (*v)["len"].get<size_t>();
  };
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> pause_us(0, 15000);
  auto t0 = std::chrono::steady_clock::now();
  int kills = 0;
  auto elapsed = [&] { return std::chrono::steady_clock::now() - t0; };
  // Aims at 20 kills; a loaded machine starts children slowly, so five must do there,
  // however long they take.
  while ((elapsed() < 2500ms || kills < 20) && (elapsed() < 20s || kills < 5) && elapsed() < 120s) {
    testing::Child child({std::string(KOV_TOOLS_DIR) + "/kov-atomic-loop", target.string()});
    // Kill only once the child has replaced the file at least once, at a random moment
    // of the writes that follow.
    ASSERT_EQ(child.read_line(30s), "started");
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(pause_us(rng));
    // Read while the writer runs: every read is a whole version.
    while (std::chrono::steady_clock::now() < until) {
      auto text = fdio::read_file(target);
      ASSERT_TRUE(text.has_value()) << text.error().text;
      ASSERT_TRUE(whole(*text)) << text->substr(0, 80);
    }
    child.kill();
    ++kills;
    auto text = fdio::read_file(target).value();
    ASSERT_TRUE(whole(text)) << "after kill " << kills << ": " << text.substr(0, 80);
    EXPECT_GE(json::parse(text).value()["n"].get<uint64_t>(), 1u);
  }
  EXPECT_GE(kills, 5);
}

}  // namespace
}  // namespace kov
