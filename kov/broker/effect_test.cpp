#include "kov/broker/effect.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kov/base/fd.hpp"
#include "kov/base/process.hpp"
#include "kov/base/tempdir.hpp"
#include "kov/base/testing/umask.hpp"
#include "kov/store/testing/home.hpp"

namespace kov {
namespace {

using namespace std::chrono_literals;

class EffectJournalTest : public ::testing::Test {
 protected:
  std::string path() const { return (dir_.path() / "home" / "effects.log").string(); }

  void write_file(std::string_view content) {
    std::filesystem::create_directories(dir_.path() / "home");
    std::ofstream(path(), std::ios::binary) << content;
  }
  std::string file() const { return fdio::read_file(path()).value_or("<missing>"); }

  std::shared_ptr<EffectJournal> open() {
    auto j = EffectJournal::open(path());
    EXPECT_TRUE(j.has_value()) << (j ? "" : j.error().text);
    return j ? *j : nullptr;
  }

  // Runs a counting effect; returns the outcome (or the error text).
  std::string run(EffectJournal& j, uint64_t session, uint64_t op, EffectKind kind,
                  bool fail = false) {
    auto r = j.run(session, op, kind, [&]() -> Status {
      ++calls_;
      if (fail) return io_error(IoKind::Other, "effect failed");
      return {};
    });
    if (!r) return "error: " + r.error().text;
    return *r == EffectOutcome::Applied ? "applied" : "already";
  }

  TempDir dir_{"effect"};
  int calls_ = 0;
};

TEST_F(EffectJournalTest, OpenCreatesDirectoryAndFile) {
  auto j = open();
  ASSERT_TRUE(j);
  EXPECT_TRUE(std::filesystem::exists(path()));
  EXPECT_EQ(file(), "");
  EXPECT_EQ((std::filesystem::status(path()).permissions() & std::filesystem::perms::all),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Whatever the umask, the journal is made owner-only and writable by its owner, and its
// new home 0700: the next broker on the home opens it again and finds what was done.
TEST(EffectJournalModes, TheJournalIsOwnerOnlyWhateverTheUmask) {
  for (mode_t mask : testing::kTestedUmasks) {
    SCOPED_TRACE(fmt::format("umask {:04o}", mask));
    TempDir dir("effect-umask");
    const std::filesystem::path home = dir.path() / "home", log = home / "effects.log";
    testing::ScopedUmask umask(mask);
    {
      auto j = EffectJournal::open(log.string());
      ASSERT_TRUE(j.has_value()) << j.error().text;
      auto r = (*j)->run(0, 9, EffectKind::NetDial, []() -> Status { return {}; });
      ASSERT_TRUE(r.has_value()) << r.error().text;
    }
    EXPECT_EQ(testing::mode_of(log.c_str()), "0600");
    EXPECT_EQ(testing::mode_of(home.c_str()), "0700");
    auto again = EffectJournal::open(log.string());
    ASSERT_TRUE(again.has_value()) << again.error().text;
    EXPECT_TRUE((*again)->is_done_for_testing(EffectKey{0, 9}));
  }
}

TEST_F(EffectJournalTest, LoadMakesDoneOnlyWellFormedCompletions) {
  struct Case {
    std::string content;
    EffectKey key;
    bool done;
  };
  const Case cases[] = {
      {"PENDING 0 5 net-dial\nDONE 0 5\n", {0, 5}, true},
      {"DONE 1 2\nPENDING 1 2 pty\n", {1, 2}, true},
      {"PENDING 1 2 pty\n", {1, 2}, false},
      {"DONE 1\n\nDONE x 2\nDONE -1 2\ndone 1 2\n", {1, 2}, false},
      {"DONE 1 2 and more words\n", {1, 2}, true},
      {"  DONE\t+1  2 \r\n", {1, 2}, true},
      {"DONE 18446744073709551615 1\n", {UINT64_MAX, 1}, true},
      {"DONE 18446744073709551616 1\n", {0, 1}, false},
      // A torn last record is ignored, whatever its prefix reads as.
      {"DONE 0 3\nDONE 0 12", {0, 12}, false},
      {"DONE 0 3\nDONE 0 12", {0, 3}, true},
  };
  for (const auto& c : cases) {
    write_file(c.content);
    auto j = open();
    ASSERT_TRUE(j);
    EXPECT_EQ(j->is_done_for_testing(c.key), c.done) << c.content;
  }
}

TEST_F(EffectJournalTest, DoneKeyIsNotRunAgainWhateverItsKind) {
  write_file("PENDING 0 5 net-dial\nDONE 0 5\n");
  auto j = open();
  for (EffectKind k : {EffectKind::NetDial, EffectKind::NetSend, EffectKind::Pty})
    EXPECT_EQ(run(*j, 0, 5, k), "already");
  EXPECT_EQ(calls_, 0);
  EXPECT_EQ(file(), "PENDING 0 5 net-dial\nDONE 0 5\n");
}

TEST_F(EffectJournalTest, FailedEffectStaysPendingAndRunsAgain) {
  auto j = open();
  EXPECT_EQ(run(*j, 0, 9, EffectKind::NetDial, /*fail=*/true), "error: effect failed");
  EXPECT_EQ(file(), "PENDING 0 9 net-dial\n");
  EXPECT_EQ(run(*j, 0, 9, EffectKind::NetDial), "applied");
  EXPECT_EQ(calls_, 2);
  EXPECT_EQ(file(), "PENDING 0 9 net-dial\nPENDING 0 9 net-dial\nDONE 0 9\n");
}

TEST_F(EffectJournalTest, NetKindsShareOneIdSpace) {
  auto j = open();
  EXPECT_EQ(run(*j, 0, 7, EffectKind::NetDial), "applied");
  EXPECT_EQ(run(*j, 0, 7, EffectKind::NetSend), "already");
  EXPECT_EQ(run(*j, 0, 7, EffectKind::NetSend), "already");
  EXPECT_EQ(calls_, 1);
  // Session ids of input never meet network keys.
  EXPECT_EQ(run(*j, 1, 7, EffectKind::Pty), "applied");
}

TEST_F(EffectJournalTest, RestartKeepsNetKeysAndForgetsPtyKeys) {
  {
    auto j = open();
    EXPECT_EQ(run(*j, 1, 3, EffectKind::Pty), "applied");
    EXPECT_EQ(run(*j, 1, 3, EffectKind::Pty), "already");
    EXPECT_EQ(run(*j, 0, 4, EffectKind::NetSend), "applied");
    EXPECT_EQ(file(), "PENDING 0 4 net-send\nDONE 0 4\n");  // pty writes nothing
  }
  auto j = open();
  EXPECT_EQ(run(*j, 0, 4, EffectKind::NetDial), "already");
  EXPECT_EQ(run(*j, 1, 3, EffectKind::Pty), "applied");
  EXPECT_EQ(calls_, 3);
}

TEST_F(EffectJournalTest, NotUtf8FailsOpen) {
  write_file("DONE 0 1\nDONE \xFF 2\n");
  auto j = EffectJournal::open(path());
  ASSERT_FALSE(j.has_value());
  EXPECT_EQ(j.error().kind, IoKind::InvalidData);
  EXPECT_EQ(j.error().text, path() + ": stream did not contain valid UTF-8");
}

TEST_F(EffectJournalTest, TornLastLineIsClosedOffAtOpen) {
  // "DONE 0 123" torn after "12": ignored now, and after the next appends and reopening.
  write_file("PENDING 0 123 net-send\nDONE 0 12");
  {
    auto j = open();
    EXPECT_FALSE(j->is_done_for_testing({0, 12}));
    EXPECT_EQ(run(*j, 0, 8, EffectKind::NetSend), "applied");
  }
  EXPECT_EQ(file(), "PENDING 0 123 net-send\nDONE 0 12#\nPENDING 0 8 net-send\nDONE 0 8\n");
  auto j = open();
  EXPECT_FALSE(j->is_done_for_testing({0, 12}));
  EXPECT_FALSE(j->is_done_for_testing({0, 123}));
  EXPECT_TRUE(j->is_done_for_testing({0, 8}));
}

// A completion record cut short by a failing write (the file size limit stops it inside
// the number) is closed off by the next append and never reads as another key.
TEST_F(EffectJournalTest, FailedAppendLeavesNoWrongRecord) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    auto j = EffectJournal::open(path());
    if (!j || !(*j)->run(0, 100001, EffectKind::NetSend, [] { return Status{}; })) ::_exit(2);
    const auto size = std::filesystem::file_size(path());
    const size_t pending_len = std::string_view("PENDING 0 123456 net-send\n").size();
    rlimit lim{};
    ::getrlimit(RLIMIT_FSIZE, &lim);
    rlimit small = lim;
    small.rlim_cur = size + pending_len + std::string_view("DONE 0 12").size();
    ::setrlimit(RLIMIT_FSIZE, &small);
    if ((*j)->run(0, 123456, EffectKind::NetSend, [] { return Status{}; })) ::_exit(3);  // DONE cut short
    ::setrlimit(RLIMIT_FSIZE, &lim);
    if (!(*j)->run(0, 200002, EffectKind::NetSend, [] { return Status{}; })) ::_exit(4);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(file(),
            "PENDING 0 100001 net-send\nDONE 0 100001\nPENDING 0 123456 net-send\nDONE 0 12#\n"
            "PENDING 0 200002 net-send\nDONE 0 200002\n");
  auto j = open();
  EXPECT_TRUE(j->is_done_for_testing({0, 100001}));
  EXPECT_FALSE(j->is_done_for_testing({0, 12}));
  EXPECT_FALSE(j->is_done_for_testing({0, 123456}));
  EXPECT_TRUE(j->is_done_for_testing({0, 200002}));
}

// Two overlapping runs of one key: the second waits for the first and then either reports
// it applied or, when the first failed, runs the effect itself.
TEST_F(EffectJournalTest, OverlappingRunsApplyOnce) {
  for (bool first_fails : {false, true}) {
    SCOPED_TRACE(first_fails);
    auto j = open();
    const uint64_t op = first_fails ? 21 : 20;
    std::promise<void> first_started;
    std::promise<void> release_first;
    std::atomic<int> calls{0};
    auto first = std::async(std::launch::async, [&] {
      return j->run(0, op, EffectKind::NetDial, [&]() -> Status {
        ++calls;
        first_started.set_value();
        release_first.get_future().wait();
        if (first_fails) return io_error(IoKind::Other, "dial refused");
        return {};
      });
    });
    first_started.get_future().wait();
    auto second = std::async(std::launch::async, [&] {
      return j->run(0, op, EffectKind::NetSend, [&]() -> Status {
        ++calls;
        return {};
      });
    });
    // The second run must not have started its effect while the first is running.
    EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(calls.load(), 1);
    release_first.set_value();
    ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
    auto r1 = first.get();
    auto r2 = second.get();
    if (first_fails) {
      EXPECT_FALSE(r1.has_value());
      ASSERT_TRUE(r2.has_value());
      EXPECT_EQ(*r2, EffectOutcome::Applied);
      EXPECT_EQ(calls.load(), 2);
    } else {
      ASSERT_TRUE(r1.has_value());
      EXPECT_EQ(*r1, EffectOutcome::Applied);
      ASSERT_TRUE(r2.has_value());
      EXPECT_EQ(*r2, EffectOutcome::AlreadyApplied);
      EXPECT_EQ(calls.load(), 1);
    }
  }
}

// A process killed with SIGKILL while it appends leaves a journal whose reload marks only
// keys that it completed, in order. Operation ids all have six digits, so a record cut
// short inside its number would read as a key below 100000.
TEST_F(EffectJournalTest, KilledWriterNeverMarksWrongKeyDone) {
  constexpr uint64_t kBase = 100000;
  constexpr uint64_t kPerRound = 5000;
  for (int round = 0; round < 8; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto j = EffectJournal::open(path());
      if (!j) ::_exit(2);
      for (uint64_t i = 0; i < kPerRound; ++i)
        (void)(*j)->run(0, kBase + round * kPerRound + i, EffectKind::NetSend, [] { return Status{}; });
      ::_exit(0);
    }
    // Kill it once it is well into appending, at a point that differs from round to round.
    const auto size_before = std::filesystem::exists(path()) ? std::filesystem::file_size(path()) : 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline &&
           (!std::filesystem::exists(path()) ||
            std::filesystem::file_size(path()) < size_before + 200 + 97 * round))
      std::this_thread::sleep_for(100us);
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);

    auto j = open();
    ASSERT_TRUE(j);
    for (uint64_t k = 0; k < kBase; ++k) ASSERT_FALSE(j->is_done_for_testing({0, k})) << k;
    // Completed keys of this round form a prefix of its sequence.
    bool gap = false;
    for (uint64_t i = 0; i < kPerRound; ++i) {
      bool done = j->is_done_for_testing({0, kBase + round * kPerRound + i});
      if (!done) gap = true;
      ASSERT_FALSE(gap && done) << "round " << round << " key " << i;
    }
  }
}

// Under a file size limit a record that crosses it fails the run with the write's error;
// the process (a broker, with every session it hosts) lives on, and the torn record is
// fenced when the journal is next opened.
TEST_F(EffectJournalTest, FileSizeLimitFailsTheRunNotTheProcess) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    kov::process::init();  // what the broker's executables do first
    auto j = EffectJournal::open(path());
    if (!j || !(*j)->run(0, 1, EffectKind::NetDial, [] { return Status{}; })) ::_exit(2);
    rlimit lim{};
    ::getrlimit(RLIMIT_FSIZE, &lim);
    lim.rlim_cur = std::filesystem::file_size(path()) + std::string_view("PENDI").size();
    ::setrlimit(RLIMIT_FSIZE, &lim);
    bool called = false;
    auto r = (*j)->run(0, 2, EffectKind::NetDial, [&] {
      called = true;
      return Status{};
    });
    if (r || called) ::_exit(3);
    // The error names the journal's file, as the broker's reply then does ("net-dial
    // failed: write <path>: ...").
    if (r.error().text != "write " + path() + ": File too large") ::_exit(4);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(file(), "PENDING 0 1 net-dial\nDONE 0 1\nPENDI");
  auto j = open();
  ASSERT_TRUE(j);
  EXPECT_EQ(file(), "PENDING 0 1 net-dial\nDONE 0 1\nPENDI#\n");
  EXPECT_TRUE(j->is_done_for_testing({0, 1}));
  EXPECT_EQ(run(*j, 0, 2, EffectKind::NetDial), "applied");
}

// A journal has one writer: while one is open, a second on the same file (this process
// or another) is refused, naming the home; once the first is gone, a new one opens.
TEST_F(EffectJournalTest, ASecondJournalOnOneHomeIsRefused) {
  auto first = open();
  ASSERT_TRUE(first);
  EXPECT_EQ(run(*first, 0, 7, EffectKind::NetDial), "applied");
  const std::string refusal = fmt::format("home {} is in use by another broker ({} is locked)",
                                          (dir_.path() / "home").string(), path());
  auto second = EffectJournal::open(path());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text, refusal);

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto other = EffectJournal::open(path());
    ::_exit(!other && other.error().text == refusal ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(file(), "PENDING 0 7 net-dial\nDONE 0 7\n");

  first.reset();
  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_EQ(run(*again, 0, 7, EffectKind::NetDial), "already");
}

// A link in the journal's place, dangling or to a file, fails the open: nothing is
// created or appended outside the home.
TEST_F(EffectJournalTest, ALinkInTheJournalsPlaceFailsTheOpen) {
  TempDir outside("effect-outside");
  const std::filesystem::path target = outside.path() / "target";
  for (bool target_exists : {false, true}) {
    SCOPED_TRACE(target_exists ? "to a file" : "dangling");
    std::filesystem::remove(path());
    std::filesystem::remove(target);
    std::filesystem::create_directories(dir_.path() / "home");
    if (target_exists) testing::put_file(target, "kept\n");
    std::filesystem::create_symlink(target, path());
    auto opened = EffectJournal::open(path());
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().text, path() + " is a symbolic link");
    EXPECT_EQ(opened.error().os_code, ELOOP);
    EXPECT_TRUE(std::filesystem::is_symlink(path()));
    EXPECT_EQ(std::filesystem::exists(target), target_exists);
    if (target_exists) {
      EXPECT_EQ(fdio::read_file(target).value_or(""), "kept\n");
    }
  }
}

// A journal with another name besides (a hard link from outside the home) fails the
// open: nothing reaches the other name, and the keys it holds are not traded for a
// fresh file.
TEST_F(EffectJournalTest, AHardLinkedJournalFailsTheOpen) {
  TempDir outside("effect-outside");
  const std::filesystem::path target = outside.path() / "target";
  testing::put_file(target, "DONE 0 5\nkept");
  std::filesystem::create_directories(dir_.path() / "home");
  ASSERT_EQ(::link(target.c_str(), path().c_str()), 0) << std::strerror(errno);
  auto opened = EffectJournal::open(path());
  if (opened) (void)run(**opened, 0, 6, EffectKind::NetDial);  // what a broker would go on to do
  ASSERT_FALSE(opened.has_value()) << "the outside file now holds: " << fdio::read_file(target).value_or("");
  EXPECT_EQ(opened.error().text, path() + " has more than one link");
  EXPECT_EQ(opened.error().os_code, EMLINK);
  EXPECT_EQ(fdio::read_file(target).value_or(""), "DONE 0 5\nkept");
  EXPECT_EQ(file(), "DONE 0 5\nkept");
}

// A FIFO in the journal's place fails the open at once, with an error that says why.
TEST_F(EffectJournalTest, AFifoInTheJournalsPlaceFailsTheOpen) {
  testing::put_fifo(path());
  auto opened = std::make_shared<Result<std::shared_ptr<EffectJournal>>>(nullptr);
  ASSERT_TRUE(testing::returns_within(30s, [opened, p = path()] { *opened = EffectJournal::open(p); }));
  ASSERT_FALSE(opened->has_value());
  EXPECT_EQ(opened->error().text, path() + ": not a regular file");
  EXPECT_TRUE(std::filesystem::is_fifo(path()));
}

// The home and the directories above it that the journal creates are the owner's alone,
// whatever the umask.
TEST_F(EffectJournalTest, CreatedDirectoriesAreOwnerOnlyUnderAnyUmask) {
  const std::filesystem::path home = dir_.path() / "up" / "home";
  mode_t old = ::umask(0);
  auto j = EffectJournal::open((home / "effects.log").string());
  ::umask(old);
  ASSERT_TRUE(j.has_value()) << j.error().text;
  for (const auto& made : {dir_.path() / "up", home}) {
    struct stat st{};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << made;
  }
  struct stat st{};
  ASSERT_EQ(::stat((home / "effects.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The keys a journal loads are those of the file it locked, even while another file is
// moved into the journal's place again and again: a journal that locked one file and
// read the other would skip operations it never ran, or run ones already applied.
TEST_F(EffectJournalTest, KeysAreTheLockedFilesWhileThePlaceChanges) {
  const std::filesystem::path keep = dir_.path() / "keep";
  std::filesystem::create_directories(keep);
  std::filesystem::create_directories(dir_.path() / "home");
  testing::put_file(keep / "one", "DONE 1 1\n");
  testing::put_file(keep / "two", "DONE 2 2\n");
  const std::filesystem::path swap = dir_.path() / "home" / "swap";
  ASSERT_EQ(::link((keep / "one").c_str(), path().c_str()), 0);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    for (int i = 0; !stop.load(); ++i) {
      const std::filesystem::path& from = (i % 2) ? keep / "two" : keep / "one";
      (void)::unlink(swap.c_str());
      if (::link(from.c_str(), swap.c_str()) == 0) (void)::rename(swap.c_str(), path().c_str());
    }
  });
  // Which of the two files a journal holds: the one whose lock is taken.
  auto locked = [](const std::filesystem::path& p) {
    UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  };
  int opened = 0, wrong = 0;
  auto until = std::chrono::steady_clock::now() + 2s;
  while ((std::chrono::steady_clock::now() < until || opened < 200) && opened < 100000) {
    auto j = EffectJournal::open(path());
    if (!j) continue;
    ++opened;
    const bool holds_one = locked(keep / "one"), holds_two = locked(keep / "two");
    if (holds_one == holds_two || (*j)->is_done_for_testing({1, 1}) != holds_one ||
        (*j)->is_done_for_testing({2, 2}) != holds_two) {
      ++wrong;
    }
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(wrong, 0) << "of " << opened << " opens";
}

}  // namespace
}  // namespace kov
