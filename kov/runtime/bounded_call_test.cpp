#include "kov/runtime/bounded_call.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <string>
#include <thread>

#include "kov/base/testing/eventually.hpp"
#include "kov/runtime/runtime.hpp"
#include "kov/runtime/testing/runtime_fixture.hpp"

namespace kov {
namespace {

using testing::eventually;

using namespace std::chrono_literals;

asio::awaitable<std::error_code> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  std::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

enum class Driver { OnRuntime, OnCaller };
constexpr Driver kDrivers[] = {Driver::OnRuntime, Driver::OnCaller};

const char* name(Driver d) { return d == Driver::OnRuntime ? "on the runtime" : "on the caller"; }

class BoundedCallTest : public testing::RuntimeTest {
 protected:
  template <class T>
  std::optional<T> call(Driver d, asio::awaitable<T> work, std::chrono::milliseconds bound) {
    if (d == Driver::OnRuntime) return rt_->block_on(std::move(work), bound);
    return runtime::call_on_caller(std::move(work), bound);
  }
};

TEST_F(BoundedCallTest, CompletesWithTheWorksValue) {
  for (Driver d : kDrivers) {
    SCOPED_TRACE(name(d));
    auto v = call(d,
                  []() -> asio::awaitable<int> {
                    (void)co_await sleep_for(5ms);
                    co_return 42;
                  }(),
                  20s);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, 42);
  }
}

TEST_F(BoundedCallTest, TimeOutCancelsThePendingWaitAndGivesNothing) {
  for (Driver d : kDrivers) {
    SCOPED_TRACE(name(d));
    auto aborted = std::make_shared<std::atomic<bool>>(false);
    auto v = call(d,
                  [](auto aborted) -> asio::awaitable<int> {
                    auto ec = co_await sleep_for(60s);
                    if (ec == asio::error::operation_aborted) *aborted = true;
                    co_return 1;
                  }(aborted),
                  50ms);
    EXPECT_FALSE(v);
    // On the caller the work has ended by the time the call returns; on the runtime it
    // ends soon after.
    if (d == Driver::OnCaller) {
      EXPECT_TRUE(*aborted);
    }
    EXPECT_TRUE(eventually([&] { return aborted->load(); }));
  }
}

// The work's own exception, told apart by its type alone: its object is never read here,
// since the runtime's worker may release the last reference to it while the caller holds
// it, through a reference count ThreadSanitizer does not see.
struct WorkFailed : std::exception {};

TEST_F(BoundedCallTest, RethrowsTheWorksExceptionOnTheCaller) {
  for (Driver d : kDrivers) {
    SCOPED_TRACE(name(d));
    EXPECT_THROW((void)call(d,
                            []() -> asio::awaitable<int> {
                              (void)co_await sleep_for(1ms);
                              throw WorkFailed();
                            }(),
                            20s),
                 WorkFailed);
  }
}

TEST_F(BoundedCallTest, OnTheCallerTheWorkResumesOnTheCallingThread) {
  // The work waits for a runtime task to wake it; it goes on on the caller's thread.
  struct Wake {
    Mutex mu;
    bool ready = false;
    WaitQueue q;
  };
  auto wake = std::make_shared<Wake>();
  auto v = runtime::call_on_caller(
      [](std::shared_ptr<Wake> wake, Runtime& rt) -> asio::awaitable<std::thread::id> {
        rt.spawn([](std::shared_ptr<Wake> wake) -> asio::awaitable<void> {
          (void)co_await sleep_for(5ms);
          MutexLock lk(wake->mu);
          wake->ready = true;
          wake->q.notify_all();
        }(wake));
        UniqueLock lk(wake->mu);
        while (!wake->ready) {
          if (co_await wake->q.wait(lk)) co_return std::thread::id();
          lk.lock();
        }
        co_return std::this_thread::get_id();
      }(wake, *rt_),
      20s);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, std::this_thread::get_id());
}

TEST_F(BoundedCallTest, OnTheCallerBorrowedMemoryIsDoneWithWhenTheCallReturns) {
  // The work borrows the caller's memory and writes to it after its wait is cancelled: by
  // the time the call returns, that write has happened and the work's frame is gone.
  auto frame_token = std::make_shared<int>(0);
  std::string borrowed = "untouched";
  auto v = runtime::call_on_caller(
      [](std::string* out, std::shared_ptr<int> token) -> asio::awaitable<int> {
        auto ec = co_await sleep_for(60s);
        *out = ec == asio::error::operation_aborted ? "cancelled" : "woken";
        co_return *token;
      }(&borrowed, frame_token),
      50ms);
  EXPECT_FALSE(v);
  EXPECT_EQ(borrowed, "cancelled");
  EXPECT_EQ(frame_token.use_count(), 1);
}

TEST_F(BoundedCallTest, ClaimedWorkThatEnteredIsWaitedForPastTheBound) {
  // The work enters at once, then waits until the caller's time-out cancels it, and only
  // then hands over what it registered: the caller takes that, not nothing.
  auto claim = std::make_shared<runtime::BoundClaim<int>>();
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto r = rt_->block_on_claimed<int>(
      claim,
      [](std::shared_ptr<runtime::BoundClaim<int>> claim, auto cancelled) -> asio::awaitable<Result<int>> {
        if (!claim->enter()) co_return io_error(IoKind::Other, "abandoned");
        auto ec = co_await sleep_for(60s);
        *cancelled = ec == asio::error::operation_aborted;
        claim->hand_over(7);
        co_return 7;
      }(claim, cancelled),
      1s);
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r);
  EXPECT_EQ(**r, 7);
  EXPECT_TRUE(*cancelled);
}

TEST_F(BoundedCallTest, ClaimedWorkThatHadNotEnteredIsAbandoned) {
  // The work tries to enter only a while after the time-out has cancelled its wait, by when
  // the caller has given up in all likelihood. Whichever comes first, the caller is told of
  // a result exactly when the work was let in.
  auto claim = std::make_shared<runtime::BoundClaim<int>>();
  auto entered = std::make_shared<std::atomic<int>>(-1);  // -1: not tried yet
  auto r = rt_->block_on_claimed<int>(
      claim,
      [](std::shared_ptr<runtime::BoundClaim<int>> claim, auto entered) -> asio::awaitable<Result<int>> {
        (void)co_await sleep_for(60s);
        co_await asio::this_coro::reset_cancellation_state();  // lets the next wait run
        (void)co_await sleep_for(200ms);
        const bool ok = claim->enter();
        *entered = ok ? 1 : 0;
        if (ok) claim->hand_over(7);
        co_return 7;
      }(claim, entered),
      50ms);
  ASSERT_TRUE(eventually([&] { return entered->load() != -1; }));
  EXPECT_EQ(r.has_value(), entered->load() == 1);
  if (r) {
    EXPECT_EQ(r->value_or(0), 7);
  }
}

TEST_F(BoundedCallTest, ClaimedWorkThatEndsInTimeGivesItsResult) {
  auto claim = std::make_shared<runtime::BoundClaim<int>>();
  auto r = rt_->block_on_claimed<int>(
      claim,
      [](std::shared_ptr<runtime::BoundClaim<int>> claim) -> asio::awaitable<Result<int>> {
        if (!claim->enter()) co_return io_error(IoKind::Other, "abandoned");
        claim->hand_over(3);
        co_return 3;
      }(claim),
      20s);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, 3);
}

}  // namespace
}  // namespace kov
