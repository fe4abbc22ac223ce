#include "kov/store/info.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kov/base/fd.hpp"
#include "kov/base/process.hpp"
#include "kov/base/tempdir.hpp"
#include "kov/base/testing/umask.hpp"
#include "kov/store/atomic.hpp"
#include "kov/store/testing/child.hpp"
#include "kov/store/testing/home.hpp"

namespace kov {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class InfoFile : public ::testing::Test {
 protected:
  TempDir dir{"info"};
  fs::path file = dir.path() / "info.json";

  void put(std::string_view text) { testing::put_file(file, text); }
  std::string got() { return fdio::read_file(file).value(); }
};

constexpr std::string_view kBase = R"({"id":"i1","started":"t0","pid":1234,"session_id":"s","state":"running"})";

TEST_F(InfoFile, WritesTheCompactFormInFieldOrder) {
  InfoJson j;
  j.id = "i\"1";
  j.started = "2026-01-01";
  j.pid = PidValue{std::string("1234")};
  j.session_id = "s";
  j.state = "ok";
  j.input_backpressure = true;
  j.psyche_host_error = PsycheHostError{"gone", "t", 3};
  j.viewer_count = 2;
  j.cwd = "/hôme";
  ASSERT_TRUE(info::write_info(dir.path(), j).has_value());
  EXPECT_EQ(got(),
            R"({"id":"i\"1","started":"2026-01-01","pid":"1234","session_id":"s","state":"ok",)"
            R"("cwd":"/hôme","viewer_count":2,"psyche_host_error":{"reason":"gone","ts":"t","attempts":3},)"
            R"("input_backpressure":true})");
  EXPECT_EQ(info::read_info(dir.path()), j);

  j.id = "\xff";
  auto bad = info::write_info(dir.path(), j);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, IoKind::InvalidData);
}

TEST_F(InfoFile, SettersChangeOneFieldAndCarryTheRest) {
  struct Step {
    std::function<Status()> set;
    std::string_view want;
  };
  put(R"({"state":"running","pid":"1234","unknown":[1],"session_id":"s","id":"i1","started":"t0",)"
      R"("input_backpressure":false,"controllable":true,"last_active_ms":5})");
  const auto d = dir.path();
  Step steps[] = {
      {[&] { return info::set_viewer_count(d, 3); },
       R"({"id":"i1","started":"t0","pid":"1234","session_id":"s","state":"running","last_active_ms":5,"viewer_count":3,"controllable":true,"input_backpressure":false})"},
      {[&] { return info::set_viewer_count(d, 0); },
       R"({"id":"i1","started":"t0","pid":"1234","session_id":"s","state":"running","last_active_ms":5,"controllable":true,"input_backpressure":false})"},
      {[&] { return info::set_input_backpressure(d, true); },
       R"({"id":"i1","started":"t0","pid":"1234","session_id":"s","state":"running","last_active_ms":5,"controllable":true,"input_backpressure":true})"},
      {[&] { return info::set_driven_by(d, "brain-1"); },
       R"({"id":"i1","started":"t0","pid":"1234","session_id":"s","state":"running","last_active_ms":5,"driven_by":"brain-1","controllable":true,"input_backpressure":true})"},
      {[&] { return info::set_input_backpressure(d, false); },
       R"({"id":"i1","started":"t0","pid":"1234","session_id":"s","state":"running","last_active_ms":5,"driven_by":"brain-1","controllable":true})"},
      {[&] { return info::set_driven_by(d, std::nullopt); },
       R"({"id":"i1","started":"t0","pid":"1234","session_id":"s","state":"running","last_active_ms":5,"controllable":true})"},
  };
  for (const auto& s : steps) {
    ASSERT_TRUE(s.set().has_value());
    EXPECT_EQ(got(), s.want);
  }
  put(kBase);
  ASSERT_TRUE(info::set_viewer_count(d, 1).has_value());
  EXPECT_EQ(std::get<uint32_t>(info::read_info(d)->pid.value), 1234u);  // the number stays a number
}

TEST_F(InfoFile, RefusesWhatIsNotARecord) {
  const std::string_view bad[] = {
      R"({"id":"i1","started":"t0","pid":-1,"session_id":"s","state":"running"})",
      R"({"id":"i1","started":"t0","pid":1.5,"session_id":"s","state":"running"})",
      R"({"id":"i1","started":"t0","pid":4294967296,"session_id":"s","state":"running"})",
      R"({"id":"i1","started":"t0","pid":null,"session_id":"s","state":"running"})",
      R"({"id":"i1","started":"t0","pid":true,"session_id":"s","state":"running"})",
      R"({"id":"i1","started":"t0","session_id":"s","state":"running"})",
      R"({"id":"i1","id":"i2","started":"t0","pid":1,"session_id":"s","state":"running"})",
      R"({"id":"i1","started":"t0","pid":1,"session_id":"s","state":"running","psyche_host_error":{"reason":"r","ts":"t"}})",
      R"({"id":"i1","started":"t0","pid":1,"session_id":"s","state":"running","viewer_count":"2"})",
      R"({"id":"i1","started":"t0","pid":1,"session_id":"s","state":"running"} {})",
  };
  for (auto text : bad) {
    put(text);
    EXPECT_EQ(info::read_info(dir.path()), std::nullopt) << text;
    auto r = info::set_viewer_count(dir.path(), 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (IoError{IoKind::NotFound, "info.json absent or unreadable"}));
    EXPECT_EQ(got(), text);  // left as it was
  }
  auto pid = PidValue::json_decode(json::Value(-1));
  EXPECT_EQ(pid.error(), "data did not match any variant of untagged enum PidValue");
  put(R"({"id":"i1","started":"t0","pid":4294967295,"session_id":"s","state":"running","viewer_count":null})");
  ASSERT_TRUE(info::read_info(dir.path()).has_value());
  EXPECT_EQ(info::read_info(dir.path())->viewer_count, std::nullopt);
}

TEST(InfoUpdate, MissingFileOrDirectory) {
  TempDir dir("info");
  auto r = info::set_driven_by(dir.path(), "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "info.json absent or unreadable");
  EXPECT_EQ(fdio::read_file(dir.path() / ".info.lock").value(), "");  // left behind, empty
  EXPECT_FALSE(fs::exists(dir.path() / "info.json"));

  auto gone = info::set_driven_by(dir.path() / "nope", "x");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind, IoKind::NotFound);
  EXPECT_FALSE(fs::exists(dir.path() / "nope"));
}

// A link at a name an update may create is never followed: nothing is created or
// written outside the instance's directory. A link in the lock's place is replaced by a
// regular file and the update goes on; one at the temporary name of the write fails the
// update, said in words, and the record stays as it was.
TEST_F(InfoFile, ALinkWhereAnUpdateCreatesAFileIsNeverFollowed) {
  TempDir outside("info-outside");
  const fs::path target = outside.path() / "target";
  struct Case {
    std::string_view place;
    bool target_exists;  // a link to a file that exists, else a dangling link
    bool updates;        // the update goes on
  } cases[] = {
      {".info.lock", false, true},
      {".info.lock", true, true},
      {"info.json.tmp", false, false},
      {"info.json.tmp", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.place, c.target_exists ? "to a file" : "dangling"));
    fs::remove_all(dir.path());
    fs::create_directories(dir.path());
    fs::remove(target);
    put(kBase);
    if (c.target_exists) testing::put_file(target, "kept");
    const fs::path link = dir.path() / c.place;
    fs::create_symlink(target, link);
    auto r = info::set_driven_by(dir.path(), "x");
    EXPECT_EQ(fs::exists(target), c.target_exists);
    if (c.target_exists) {
      EXPECT_EQ(fdio::read_file(target).value_or(""), "kept");
    }
    if (c.updates) {
      ASSERT_TRUE(r.has_value()) << r.error().text;
      EXPECT_EQ(info::read_info(dir.path()).value().driven_by, std::optional<std::string>("x"));
      struct stat st{};
      ASSERT_EQ(::lstat(link.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_EQ(st.st_size, 0);
      // And the next update takes the new file's lock as any other.
      EXPECT_TRUE(info::set_viewer_count(dir.path(), 2).has_value());
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().os_code, ELOOP) << r.error().text;
    EXPECT_EQ(r.error().text, link.string() + " is a symbolic link");
    EXPECT_EQ(got(), kBase);
    EXPECT_TRUE(fs::is_symlink(link));
  }
}

// Updaters that all find a link in the lock's place replace it once between them: each
// then locks the same file, and no update is lost.
TEST_F(InfoFile, UpdatersThatFindALinkAtTheLockStillExcludeEachOther) {
  constexpr int kRounds = 30, kThreads = 3, kEach = 5;
  for (int round = 0; round < kRounds; ++round) {
    fs::remove(dir.path() / ".info.lock");
    put(kBase);
    fs::create_symlink(dir.path() / "nowhere", dir.path() / ".info.lock");
    std::atomic<int> ready{0}, failed{0};
    std::vector<std::thread> updaters;
    for (int t = 0; t < kThreads; ++t) {
      updaters.emplace_back([&] {
        ++ready;
        while (ready.load() < kThreads) std::this_thread::yield();
        for (int i = 0; i < kEach; ++i) {
          auto r = info::update_info(dir.path(), [](InfoJson& j) { j.viewer_count = j.viewer_count.value_or(0) + 1; });
          if (!r) {
            ++failed;
            ADD_FAILURE() << r.error().text;
          }
        }
      });
    }
    for (auto& t : updaters) t.join();
    ASSERT_EQ(failed.load(), 0) << "round " << round;
    ASSERT_EQ(info::read_info(dir.path()).value().viewer_count, std::optional<uint32_t>(kThreads * kEach))
        << "round " << round;
    EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
  }
}

TEST_F(InfoFile, LockExcludesAnotherProcess) {
  put(kBase);
  testing::Child holder({std::string(KOV_TOOLS_DIR) + "/kov-info-lock", "hold", dir.path().string()});
  ASSERT_EQ(holder.read_line(5s), "locked");
  auto done = std::async(std::launch::async, [&] { return info::set_viewer_count(dir.path(), 7); });
  EXPECT_EQ(done.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(got(), kBase);
  holder.close_stdin();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(done.get().has_value());
  EXPECT_EQ(info::read_info(dir.path())->viewer_count, 7u);
  EXPECT_EQ(holder.wait(5s), 0);
}

// An updater stopped while it holds the lock (SIGSTOP, a debugger) is waited for only up
// to the bound: the update then fails with an error naming the lock file, and changes
// nothing; once the holder is gone, updates go on.
TEST_F(InfoFile, ALockHeldPastTheBoundFailsTheUpdate) {
  put(kBase);
  testing::Child holder({std::string(KOV_TOOLS_DIR) + "/kov-info-lock", "hold", dir.path().string()});
  ASSERT_EQ(holder.read_line(30s), "locked");
  const auto start = std::chrono::steady_clock::now();
  auto done = std::async(std::launch::async, [&] { return info::set_viewer_count(dir.path(), 7); });
  if (done.wait_for(atomic::kLockWait + 30s) != std::future_status::ready) {
    holder.close_stdin();  // lets the stuck update end, so that the test fails instead of hanging
    done.wait();
    FAIL() << "the update waited for the holder far past the bound";
  }
  const auto took = std::chrono::steady_clock::now() - start;
  auto r = done.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IoKind::TimedOut);
  EXPECT_EQ(r.error().text, "lock " + (dir.path() / ".info.lock").string() + ": another process holds it; gave up waiting");
  EXPECT_GE(took, atomic::kLockWait);
  EXPECT_EQ(got(), kBase);
  holder.close_stdin();
  EXPECT_EQ(holder.wait(30s), 0);
  ASSERT_TRUE(info::set_viewer_count(dir.path(), 7).has_value());
  EXPECT_EQ(info::read_info(dir.path())->viewer_count, 7u);
}

// The lock file is created 0600 whatever the umask, so that every later update (which
// opens it for writing) can open it, and so is the record each update writes.
TEST(InfoUpdate, TheLockFileIsOwnerOnlyWhateverTheUmask) {
  for (mode_t mask : testing::kTestedUmasks) {
    SCOPED_TRACE(fmt::format("umask {:04o}", mask));
    TempDir dir("info-umask");
    testing::put_file(dir.path() / "info.json", kBase);
    testing::ScopedUmask umask(mask);
    ASSERT_TRUE(info::set_viewer_count(dir.path(), 1).has_value());
    EXPECT_EQ(testing::mode_of((dir.path() / ".info.lock").c_str()), "0600");
    EXPECT_EQ(testing::mode_of((dir.path() / "info.json").c_str()), "0600");
    auto second = info::set_viewer_count(dir.path(), 2);
    ASSERT_TRUE(second.has_value()) << second.error().text;
    EXPECT_EQ(info::read_info(dir.path())->viewer_count, 2u);
  }
}

TEST_F(InfoFile, LockExcludesAnotherThread) {
  put(kBase);
  std::promise<void> entered, release;
  auto first = std::async(std::launch::async, [&] {
    return info::update_info(dir.path(), [&](InfoJson& j) {
      entered.set_value();
      release.get_future().wait_for(5s);
      j.status = "first";
    });
  });
  ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
  auto second = std::async(std::launch::async, [&] {
    return info::update_info(dir.path(), [&](InfoJson& j) { j.cwd = "second saw " + j.status.value_or("nothing"); });
  });
  EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(first.get().has_value());
  EXPECT_TRUE(second.get().has_value());
  auto j = info::read_info(dir.path()).value();
  EXPECT_EQ(j.status, "first");
  EXPECT_EQ(j.cwd, "second saw first");
}

// Threads and processes updating different fields at once: no update is lost.
TEST_F(InfoFile, ContendedUpdatesLoseNothing) {
  put(kBase);
  const auto d = dir.path();
  constexpr int kBumps = 25;
  auto bump = [&] {
    for (int i = 0; i < kBumps; ++i)
      ASSERT_TRUE(info::update_info(d, [](InfoJson& j) { j.viewer_count = j.viewer_count.value_or(0) + 1; }));
  };
  std::vector<std::unique_ptr<testing::Child>> procs;
  for (int p = 0; p < 2; ++p)
    procs.push_back(std::make_unique<testing::Child>(std::vector<std::string>{
        std::string(KOV_TOOLS_DIR) + "/kov-info-lock", "bump", d.string(), std::to_string(kBumps)}));
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) threads.emplace_back(bump);
  threads.emplace_back([&] {
    for (int i = 0; i < kBumps; ++i) ASSERT_TRUE(info::set_driven_by(d, "c" + std::to_string(i)));
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kBumps; ++i) ASSERT_TRUE(info::set_input_backpressure(d, i % 2 == 0));
  });
  for (auto& t : threads) t.join();
  for (auto& p : procs) EXPECT_EQ(p->wait(20s), 0);
  auto j = info::read_info(d).value();
  EXPECT_EQ(j.viewer_count, 5u * kBumps);
  EXPECT_EQ(j.driven_by, "c" + std::to_string(kBumps - 1));
  EXPECT_EQ(j.input_backpressure, true);  // the last set (i = 24) was true
  EXPECT_EQ(j.id, "i1");
}

// Many threads of one process updating one file: each update waits for its turn, none
// fails with the other-process time-out (no other process exists), and every increment
// lands. The test's time-out bounds the whole.
TEST_F(InfoFile, ThreadsOfOneProcessQueueAndLoseNoUpdate) {
  put(kBase);
  constexpr int kThreads = 64;
  constexpr int kUpdates = 50;
  // How long each update holds the lock beyond its own work, as on a disk whose fsync
  // takes a few milliseconds: long enough that updaters racing for the flock lose
  // updates (the code before the queue lost tens to hundreds of them here), short enough
  // that the 3,200 updates in turn take some 15 s.
  constexpr auto kHold = 3ms;
  // Each thread's failures and the first one's text, read after the joins.
  std::vector<int> failures(kThreads, 0);
  std::vector<std::string> first_error(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kUpdates; ++i) {
        auto r = info::update_info(dir.path(), [&](InfoJson& j) {
          std::this_thread::sleep_for(kHold);
          j.last_active_ms = j.last_active_ms.value_or(0) + 1;
        });
        if (!r && failures[t]++ == 0) first_error[t] = r.error().text;
      }
    });
  }
  for (auto& t : threads) t.join();
  int failed = 0;
  std::string said;
  for (int t = 0; t < kThreads; ++t) {
    failed += failures[t];
    if (said.empty()) said = first_error[t];
  }
  EXPECT_EQ(failed, 0) << said;
  EXPECT_EQ(info::read_info(dir.path()).value().last_active_ms, uint64_t{kThreads} * kUpdates);
}

// An update whose new record crosses the file size limit fails with the write's error,
// and the process lives on; the file keeps the record it held.
TEST_F(InfoFile, UpdateCrossingTheFileSizeLimitFails) {
  put(kBase);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    process::init();  // what the broker's executables do first
    rlimit lim{};
    ::getrlimit(RLIMIT_FSIZE, &lim);
    lim.rlim_cur = kBase.size() + 16;
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto r = info::update_info(dir.path(), [](InfoJson& j) { j.cwd = std::string(200, 'd'); });
    // The error names the file the write failed on.
    ::_exit(!r && r.error().text == "write " + (dir.path() / "info.json.tmp").string() + ": File too large" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(got(), kBase);
}

}  // namespace
}  // namespace kov
