#include "kov/base/threads.hpp"

#include <pthread.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <string>

#include "kov/base/testing/child.hpp"

namespace kov {
namespace {

using namespace std::chrono_literals;

TEST(Threads, RunsTheBodyOnAThreadOfItsOwn) {
  std::promise<std::thread::id> ran;
  auto got = ran.get_future();
  ASSERT_TRUE(threads::try_spawn("test", [&ran] { ran.set_value(std::this_thread::get_id()); }));
  ASSERT_EQ(got.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(got.get() != std::this_thread::get_id());
}

// A thread carries its system name before its body runs: the name it was given, cut to the
// system's 15 bytes; a start's errors, and the test seam, go by `what`.
TEST(Threads, TheThreadCarriesItsNameAndItsErrorsTheOtherOne) {
  struct Case {
    threads::Name name;
    std::string shown;
  };
  const Case cases[] = {
      {"output reader", "output reader"},
      {"translation output reader", "translation out"},
      {{"feed writer", "kov-net-feed"}, "kov-net-feed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.what);
    std::promise<std::string> named;
    auto got = named.get_future();
    ASSERT_TRUE(threads::try_spawn(c.name, [&named] {
      char buf[16] = {};
      named.set_value(::pthread_getname_np(::pthread_self(), buf, sizeof buf) == 0 ? buf : "?");
    }));
    ASSERT_EQ(got.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(got.get(), c.shown);
  }
  threads::fail_next_starts_for_testing("feed writer", 1);
  auto st = threads::try_spawn({"feed writer", "kov-net-feed"}, [] {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "could not start the feed writer thread: Resource temporarily unavailable");
}

TEST(Threads, AFailedStartReleasesTheBodyUnrunAndSaysWhichThread) {
  threads::fail_next_starts_for_testing("output reader", 2);
  for (int i = 0; i < 2; ++i) {
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    auto st = threads::try_spawn("output reader", [held = std::move(held)] { *held = 1; });
    ASSERT_FALSE(st) << i;
    EXPECT_EQ(st.error().text, "could not start the output reader thread: Resource temporarily unavailable");
    EXPECT_EQ(st.error().kind, IoKind::ResourceExhausted);
    EXPECT_TRUE(watch.expired()) << "what the body held is released";
  }
  // Only the given name, only as many times as asked.
  std::promise<void> other, third;
  ASSERT_TRUE(threads::try_spawn("input writer", [&other] { other.set_value(); }));
  ASSERT_TRUE(threads::try_spawn("output reader", [&third] { third.set_value(); }));
  EXPECT_EQ(other.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(third.get_future().wait_for(30s), std::future_status::ready);

  threads::fail_next_starts_for_testing("exit watcher", 5);
  threads::fail_next_starts_for_testing("exit watcher", 0);
  std::promise<void> cleared;
  ASSERT_TRUE(threads::try_spawn("exit watcher", [&cleared] { cleared.set_value(); }));
  EXPECT_EQ(cleared.get_future().wait_for(30s), std::future_status::ready);
}

// A start's EAGAIN is a limit, a read's a time-out: the kinds tell them apart, the texts
// stay the system's.
TEST(Threads, AStartRefusedForWantOfResourcesIsNotATimeOut) {
  struct Case {
    int err;
    IoKind start, other;
  } cases[] = {
      {EAGAIN, IoKind::ResourceExhausted, IoKind::TimedOut},
      {ENOMEM, IoKind::ResourceExhausted, IoKind::Other},
      {ETIMEDOUT, IoKind::TimedOut, IoKind::TimedOut},
      {ENOENT, IoKind::NotFound, IoKind::NotFound},
      {EACCES, IoKind::PermissionDenied, IoKind::PermissionDenied},
      {EINVAL, IoKind::Other, IoKind::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::strerror(c.err));
    const IoError start = start_error(c.err, "start"), other = errno_error(c.err, "start");
    EXPECT_EQ(start.kind, c.start);
    EXPECT_EQ(other.kind, c.other);
    EXPECT_EQ(start.text, other.text);
    EXPECT_EQ(start.text, std::string("start: ") + std::strerror(c.err));
    EXPECT_EQ(start.os_code, c.err);
  }
  EXPECT_EQ(io_kind_name(IoKind::ResourceExhausted), "out of resources");
  EXPECT_EQ(io_kind_name(IoKind::TimedOut), "timed out");
}

// A real refusal: in a child process whose user may start no more tasks (RLIMIT_NPROC 0;
// root is exempt, so a root child first becomes "nobody"), a thread start fails at once
// with the system's EAGAIN, read as ResourceExhausted.
TEST(Threads, AThreadStartTheSystemRefusesIsOutOfResources) {
  const std::string got = testing::in_child([]() -> std::string {
    if (!testing::refuse_new_tasks()) return "could not limit the child";
    auto st = threads::try_spawn("probe", [] {});
    return st ? std::string("started") : std::string(io_kind_name(st.error().kind)) + "|" + st.error().text;
  });
  EXPECT_EQ(got, "out of resources|could not start the probe thread: Resource temporarily unavailable");
}

}  // namespace
}  // namespace kov
