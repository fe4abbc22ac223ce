#include "kov/base/fd.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "kov/base/mapped.hpp"
#include "kov/base/tempdir.hpp"
#include "kov/base/testing/umask.hpp"

namespace kov {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whatever has taken a file's name, opening it as a regular file returns at once: only a
// regular file is given back, and its descriptor blocks as any file's does.
TEST(OpenRegular, RefusesEverySpecialFileAtOnce) {
  TempDir dir("kov-fd");
  const fs::path fifo = dir.path() / "fifo", sock = dir.path() / "sock", sub = dir.path() / "sub";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(sub);
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);

  const std::string not_regular = ": not a regular file";
  struct Case {
    fs::path path;
    int flags;
    std::string error;
  } cases[] = {
      {fifo, O_RDONLY, fifo.string() + not_regular},
      {fifo, O_WRONLY | O_APPEND | O_CREAT, fifo.string() + not_regular},  // no reader
      {sock, O_RDONLY, sock.string() + not_regular},
      {"/dev/null", O_WRONLY | O_CREAT | O_TRUNC, "/dev/null" + not_regular},
      {sub, O_RDONLY, sub.string() + ": Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string() + " " + std::to_string(c.flags));
    auto opened = fdio::open_regular(c.path.string(), c.flags, 0600);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().text, c.error);
    EXPECT_EQ(opened.error().kind, IoKind::Other);
    if ((c.flags & O_CREAT) == 0) {
      auto read = fdio::read_file(c.path.string());
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().text, c.error);
      auto mapped = MappedFile::open(c.path.string());
      ASSERT_FALSE(mapped.has_value());
      EXPECT_EQ(mapped.error().text, c.error);
    }
  }
  EXPECT_TRUE(fs::is_fifo(fifo));

  const fs::path file = dir.path() / "file";
  auto made = fdio::open_regular(file.string(), O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(made.has_value()) << made.error().text;
  const int fl = ::fcntl(made->get(), F_GETFL);
  EXPECT_EQ(fl & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(made->get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_TRUE(fdio::write_all(made->get(), "x"));
  EXPECT_EQ(fdio::read_file(file.string()).value(), "x");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// What this system creates is its owner's alone and usable by its owner, whatever the
// umask: a new file has exactly the mode its creator names, a new directory 0700; what
// existed keeps its mode.
TEST(Modes, CreatedFilesAndDirectoriesIgnoreTheUmask) {
  for (mode_t mask : testing::kTestedUmasks) {
    SCOPED_TRACE(fmt::format("umask {:04o}", mask));
    TempDir dir("kov-fd-modes");
    testing::ScopedUmask umask(mask);
    struct Case {
      const char* name;
      int flags;
    } cases[] = {
        {"plain", O_WRONLY | O_CREAT},
        {"exclusive", O_WRONLY | O_CREAT | O_EXCL},
        {"journal", O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW},
        {"scratch", O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const fs::path file = dir.path() / c.name;
      {
        auto made = fdio::open_regular(file.string(), c.flags, 0600);
        ASSERT_TRUE(made.has_value()) << made.error().text;
        EXPECT_TRUE(fdio::write_all(made->get(), "x"));
      }
      EXPECT_EQ(testing::mode_of(file.c_str()), "0600");
      // Opened again: the file is the same one, its mode as it stands.
      ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
      if ((c.flags & O_EXCL) == 0) {
        auto again = fdio::open_regular(file.string(), c.flags, 0600);
        ASSERT_TRUE(again.has_value()) << again.error().text;
        EXPECT_EQ(testing::mode_of(file.c_str()), "0640");
        EXPECT_EQ(fdio::read_file(file.string()).value(), (c.flags & O_TRUNC) ? "" : "x");
      }
    }
    const fs::path sub = dir.path() / "sub";
    auto made = fdio::make_private_dir(sub.string());
    ASSERT_TRUE(made.has_value()) << made.error().text;
    EXPECT_TRUE(*made);
    EXPECT_EQ(testing::mode_of(sub.c_str()), "0700");
    ASSERT_EQ(::chmod(sub.c_str(), 0750), 0);
    auto again = fdio::make_private_dir(sub.string());
    ASSERT_TRUE(again.has_value()) << again.error().text;
    EXPECT_FALSE(*again) << "existed";
    EXPECT_EQ(testing::mode_of(sub.c_str()), "0750") << "an existing directory is left as it is";
    auto missing = fdio::make_private_dir((dir.path() / "no" / "sub").string());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().os_code, ENOENT);
  }
}

// A write that the file refuses names the file: a full disk, as /dev/full answers every
// write, reads "write <path>: No space left on device".
TEST(WriteFd, AFailedWriteNamesItsFile) {
  UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  if (!full) GTEST_SKIP() << "no /dev/full here: " << std::strerror(errno);
  auto w = fdio::write_fd(full.get(), "/home/of/identity/subnet.json.tmp", "some bytes");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().text, "write /home/of/identity/subnet.json.tmp: No space left on device");
  EXPECT_EQ(w.error().os_code, ENOSPC);
  EXPECT_TRUE(fdio::write_fd(full.get(), "/dev/full", ""));  // nothing to write, nothing refused
}

// A lock that another open file description holds is waited for only up to the bound,
// then refused with an error that names the file; one let go while waiting is taken.
TEST(LockExclusive, WaitsForAHolderOnlyUpToTheBound) {
  TempDir dir("kov-fd-lock");
  const std::string file = (dir.path() / "held").string();
  auto holder = fdio::open_regular(file, O_WRONLY | O_CREAT, 0600);
  auto waiter = fdio::open_regular(file, O_WRONLY, 0);
  ASSERT_TRUE(holder.has_value() && waiter.has_value());
  ASSERT_EQ(::flock(holder->get(), LOCK_EX | LOCK_NB), 0);

  const auto bound = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto waiting = std::async(std::launch::async, [&] { return fdio::lock_exclusive(waiter->get(), file, bound); });
  if (waiting.wait_for(bound + 30s) != std::future_status::ready) {
    holder->reset();  // lets the stuck wait end, so that the test fails instead of hanging
    waiting.wait();
    FAIL() << "waited for the holder far past the bound";
  }
  const auto took = std::chrono::steady_clock::now() - start;
  auto refused = waiting.get();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, IoKind::TimedOut);
  EXPECT_EQ(refused.error().text, "lock " + file + ": another process holds it; gave up waiting");
  EXPECT_EQ(refused.error().os_code, EWOULDBLOCK);
  EXPECT_GE(took, bound);
  EXPECT_LT(took, bound + 20s) << "a bounded wait";
  EXPECT_FALSE(fdio::lock_exclusive(waiter->get(), file, 0ms).has_value()) << "a zero bound tries once";

  // Let go a while into a long bound: taken then, long before the bound.
  std::thread release([&] {
    std::this_thread::sleep_for(200ms);
    holder->reset();
  });
  const auto again = std::chrono::steady_clock::now();
  auto taken = fdio::lock_exclusive(waiter->get(), file, 60s);
  const auto waited = std::chrono::steady_clock::now() - again;
  release.join();
  EXPECT_TRUE(taken.has_value()) << taken.error().text;
  EXPECT_LT(waited, 30s);
  auto other = fdio::open_regular(file, O_RDONLY, 0);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(::flock(other->get(), LOCK_EX | LOCK_NB), 0) << "the waiter holds it now";
}

}  // namespace
}  // namespace kov
