#include "kov/runtime/thread_work.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kov/base/threads.hpp"

namespace kov {
namespace {

using namespace std::chrono_literals;

// Holds the work until opened (or, as a hang guard, for 30 s), and says when it ended.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  bool entered = false;
  bool ended = false;

  void pass() {
    std::unique_lock lk(mu);
    entered = true;
    cv.notify_all();
    cv.wait_for(lk, 30s, [&] { return open; });
  }
  void end() {
    std::lock_guard lk(mu);
    ended = true;
    cv.notify_all();
  }
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  bool wait_entered() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 30s, [&] { return entered; });
  }
  bool wait_ended() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 30s, [&] { return ended; });
  }
};

// A work that waits at the gate and then gives 7, holding `token` until it returns.
auto gated_work(std::shared_ptr<Gate> gate, std::shared_ptr<int> token = nullptr) {
  return [gate, token]() {
    gate->pass();
    gate->end();
    return std::string("seven");
  };
}

// A waiter on a runtime worker awaits the work without holding the worker: with one
// worker only, a timer of another task still fires while the work is blocked.
TEST(ThreadWork, ACoroutineAwaitsTheValueWithItsWorkerFree) {
  auto rt = Runtime::start(1, "kov-test");
  ASSERT_TRUE(rt);
  auto gate = std::make_shared<Gate>();
  auto waiter = std::async(std::launch::async, [&] {
    return (*rt)->block_on(runtime::run_on_thread_within("test work", 30s, gated_work(gate)), 60s);
  });
  ASSERT_TRUE(gate->wait_entered());
  auto other = (*rt)->block_on(
      []() -> asio::awaitable<int> {
        asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
        co_await t.async_wait(asio::use_awaitable);
        co_return 1;
      }(),
      10s);
  EXPECT_EQ(other, 1) << "the worker was held by the wait";
  gate->release();
  auto got = waiter.get();
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value()) << got->error().text;
  EXPECT_EQ(**got, "seven");
}

// Each waiter waits at most its own bound, on a runtime worker and on an ordinary thread
// alike: past it, the time-out error; the work goes on, and its late value is what later
// waiters get.
TEST(ThreadWork, EachWaiterGetsTheTimeOutAtItsBoundAndLaterOnesTheLateValue) {
  auto rt = Runtime::start(2, "kov-test");
  ASSERT_TRUE(rt);
  auto gate = std::make_shared<Gate>();
  auto started = runtime::ThreadWork<std::string>::start("test work", gated_work(gate));
  ASSERT_TRUE(started) << started.error().text;
  auto work = *started;
  const std::string timed_out = "test work: no result within 100 ms";

  const auto t0 = std::chrono::steady_clock::now();
  auto on_worker = (*rt)->block_on(work->result_within(100ms), 30s);
  ASSERT_TRUE(on_worker.has_value()) << "the bound was not kept";
  ASSERT_FALSE(on_worker->has_value());
  EXPECT_EQ(on_worker->error().kind, IoKind::TimedOut);
  EXPECT_EQ(on_worker->error().text, timed_out);
  auto on_thread = work->wait_within(100ms);
  ASSERT_FALSE(on_thread.has_value());
  EXPECT_EQ(on_thread.error(), (IoError{IoKind::TimedOut, timed_out}));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  EXPECT_FALSE(work->done());

  gate->release();
  ASSERT_TRUE(gate->wait_ended());
  auto late = (*rt)->block_on(work->result_within(30s), 60s);
  ASSERT_TRUE(late.has_value());
  ASSERT_TRUE(late->has_value()) << late->error().text;
  EXPECT_EQ(**late, "seven");
  auto late_on_thread = work->wait_within(30s);
  ASSERT_TRUE(late_on_thread.has_value()) << late_on_thread.error().text;
  EXPECT_EQ(*late_on_thread, "seven");
}

// Waiters of both kinds wait for one work at once and all have its value.
TEST(ThreadWork, ManyWaitersShareOneWork) {
  auto rt = Runtime::start(2, "kov-test");
  ASSERT_TRUE(rt);
  auto gate = std::make_shared<Gate>();
  auto started = runtime::ThreadWork<std::string>::start("test work", gated_work(gate));
  ASSERT_TRUE(started);
  auto work = *started;
  std::vector<std::future<bool>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(std::async(std::launch::async, [&] {
      auto got = (*rt)->block_on(work->result_within(30s), 60s);
      return got && *got && **got == "seven";
    }));
    waiters.push_back(std::async(std::launch::async, [&] {
      auto got = work->wait_within(30s);
      return got && *got == "seven";
    }));
  }
  ASSERT_TRUE(gate->wait_entered());
  std::this_thread::sleep_for(20ms);  // most of them waiting by now; any order will do
  gate->release();
  for (auto& w : waiters) EXPECT_TRUE(w.get());
}

// A late thread touches nothing of a runtime that is gone: the waiter timed out, the
// runtime is dropped, and only then does the work end. Its value is dropped with the
// outcome, and what the work held is released once it returns. (Under a sanitizer, a
// touch of the dropped runtime would be reported.)
TEST(ThreadWork, ALateResultIsDroppedAfterTheRuntimeIsGone) {
  auto gate = std::make_shared<Gate>();
  auto token = std::make_shared<int>(1);
  std::weak_ptr<int> held = token;
  {
    auto rt = Runtime::start(2, "kov-test");
    ASSERT_TRUE(rt);
    auto got = (*rt)->block_on(runtime::run_on_thread_within("test work", 50ms, gated_work(gate, std::move(token))),
                               30s);
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(got->has_value());
    EXPECT_EQ(got->error().kind, IoKind::TimedOut);
  }
  EXPECT_FALSE(held.expired()) << "the work was destroyed while it ran";
  gate->release();
  ASSERT_TRUE(gate->wait_ended());
  for (int i = 0; i < 3000 && !held.expired(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(held.expired()) << "the late work kept what it held";
}

// A runtime dropped while a coroutine still waits frees that coroutine (and what its frame
// holds) with its other tasks; the work ending afterwards wakes nobody.
TEST(ThreadWork, AWaiterWhoseRuntimeIsDroppedIsFreed) {
  auto gate = std::make_shared<Gate>();
  auto started = runtime::ThreadWork<std::string>::start("test work", gated_work(gate));
  ASSERT_TRUE(started);
  auto frame_token = std::make_shared<int>(2);
  std::weak_ptr<int> frame_held = frame_token;
  {
    auto rt = Runtime::start(2, "kov-test");
    ASSERT_TRUE(rt);
    (*rt)->spawn([](std::shared_ptr<runtime::ThreadWork<std::string>> work,
                    std::shared_ptr<int> token) -> asio::awaitable<void> {
      auto waiting = work->result_within(60s);
      (void)co_await std::move(waiting);
      (void)token;
    }(*started, std::move(frame_token)));
    ASSERT_TRUE(gate->wait_entered());
    std::this_thread::sleep_for(20ms);  // the waiter queued by now, or soon after: either will do
  }
  EXPECT_TRUE(frame_held.expired()) << "the waiting task outlived its runtime";
  gate->release();
  ASSERT_TRUE(gate->wait_ended());
  auto got = (*started)->wait_within(30s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "seven");
}

// The other outcomes of a wait: a cancelled one, a work that throws (rethrown in each
// waiter), a thread that cannot start (the work is destroyed unrun).
TEST(ThreadWork, CancelledThrownAndRefused) {
  auto rt = Runtime::start(2, "kov-test");
  ASSERT_TRUE(rt);
  {
    // A bounded call's own bound cancels the wait inside it: the waiter resumes with the
    // cancellation, well before the work's bound.
    auto gate = std::make_shared<Gate>();
    auto text = std::make_shared<std::promise<std::string>>();
    auto said = text->get_future();
    auto cut = (*rt)->block_on(
        [](std::shared_ptr<Gate> gate, std::shared_ptr<std::promise<std::string>> text) -> asio::awaitable<int> {
          auto waiting = runtime::run_on_thread_within("test work", 60s, gated_work(gate));
          auto got = co_await std::move(waiting);
          text->set_value(got ? "value" : got.error().text);
          co_return 0;
        }(gate, text),
        100ms);
    EXPECT_FALSE(cut.has_value());
    ASSERT_EQ(said.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(said.get(), "waiting for the test work thread: cancelled");
    gate->release();
    ASSERT_TRUE(gate->wait_ended());
  }
  {
    auto started = runtime::ThreadWork<int>::start("test work", []() -> int { throw std::runtime_error("disk on fire"); });
    ASSERT_TRUE(started);
    auto work = *started;
    auto caught = (*rt)->block_on(
        [](std::shared_ptr<runtime::ThreadWork<int>> work) -> asio::awaitable<std::string> {
          try {
            auto waiting = work->result_within(30s);
            (void)co_await std::move(waiting);
          } catch (const std::runtime_error& e) {
            co_return std::string("caught: ") + e.what();
          }
          co_return std::string("returned");
        }(work),
        60s);
    EXPECT_EQ(caught, "caught: disk on fire");
    EXPECT_THROW((void)work->wait_within(30s), std::runtime_error);
  }
  {
    threads::fail_next_starts_for_testing("test work", 1);
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto token = std::make_shared<int>(3);
    std::weak_ptr<int> held = token;
    auto refused = (*rt)->block_on(runtime::run_on_thread_within("test work", 30s,
                                                                 [ran, token] {
                                                                   *ran = true;
                                                                   return 1;
                                                                 }),
                                   60s);
    token.reset();
    ASSERT_TRUE(refused.has_value());
    ASSERT_FALSE(refused->has_value());
    EXPECT_TRUE(refused->error().text.starts_with("could not start the test work thread: ")) << refused->error().text;
    EXPECT_NE(refused->error().kind, IoKind::TimedOut);
    EXPECT_FALSE(*ran);
    EXPECT_TRUE(held.expired());
  }
}

}  // namespace
}  // namespace kov
