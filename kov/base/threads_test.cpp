#include "kov/base/threads.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>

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

TEST(Threads, AFailedStartReleasesTheBodyUnrunAndSaysWhichThread) {
  threads::fail_next_starts_for_testing("output reader", 2);
  for (int i = 0; i < 2; ++i) {
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    auto st = threads::try_spawn("output reader", [held = std::move(held)] { *held = 1; });
    ASSERT_FALSE(st) << i;
    EXPECT_EQ(st.error().text, "could not start the output reader thread: Resource temporarily unavailable");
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

}  // namespace
}  // namespace kov
