// Blocking work on a thread of its own, waited for within a bound.
//
// A runtime worker never blocks, so work that does (a flushed write, a scan of a
// directory, an exchange on a blocking socket) runs on a thread of its own. A ThreadWork is
// that thread's outcome, shared by the thread and by whoever waits for it: any number of
// waiters, each for at most a bound of its own,
//   - a coroutine awaits it (result_within, take_within), its worker free meanwhile;
//   - an ordinary thread blocks on it (wait_within); never a runtime worker, where that
//     ends the process as every blocking call there does.
// A waiter gets the work's value, or, when its bound passes first, the time-out error
// (kind TimedOut, which nothing else here has: "{name}: no result within {ms} ms"); a
// coroutine whose wait is cancelled gets "waiting for the {name} thread: cancelled". What
// the work throws is rethrown in every waiter that would have had its value.
//
// A waiter that gives up leaves the work running, and a late result stays with the outcome
// for later waiters, or goes with the outcome's last holder. The thread holds the work, and
// whatever the work holds, until the work returns (the work is destroyed before any waiter
// is woken), and otherwise touches the shared outcome alone: never a Runtime or an
// io_context. A coroutine that timed out has left the outcome's queue before it resumes, and
// one whose runtime is dropped while it waits is freed with that runtime's tasks.
//
// run_on_thread_within is the case of one waiter; runtime::run_on_thread (runtime.hpp) the
// case of one waiter without a bound.
#pragma once

#include <chrono>
#include <concepts>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "kov/base/lockmarks.hpp"
#include "kov/base/mutex.hpp"
#include "kov/base/result.hpp"
#include "kov/base/threads.hpp"
#include "kov/runtime/runtime.hpp"

namespace kov::runtime {

// The error of a wait whose bound passed before the work was done: kind TimedOut,
// "{name}: no result within {ms} ms".
IoError thread_wait_timed_out(std::string_view name, std::chrono::milliseconds bound);
// The error of a coroutine's wait that was cancelled: "waiting for the {name} thread:
// cancelled".
IoError thread_wait_cancelled(std::string_view name);

template <class T>
class ThreadWork : public std::enable_shared_from_this<ThreadWork<T>> {
 public:
  using Work = std::move_only_function<T()>;

  // Starts `work` on a thread of its own (threads::try_spawn with `name`; its errors name
  // `name.what`). When the thread cannot be started, `work` is destroyed without being run
  // and try_spawn's error is returned.
  static Result<std::shared_ptr<ThreadWork>> start(const threads::Name& name, Work work) {
    std::shared_ptr<ThreadWork> self(new ThreadWork(name.what));
    Status started = threads::try_spawn(name, [self, work = std::move(work)]() mutable {
      // What the work throws goes to its waiters, as it would had the work run in a
      // waiter's own task, instead of ending the process from a thread nobody catches on.
      std::optional<T> value;
      std::exception_ptr failed;
      try {
        value.emplace(work());
      } catch (...) {
        failed = std::current_exception();
      }
      work = nullptr;  // what the work holds is released before a waiter is woken
      self->finish(std::move(value), std::move(failed));
    });
    if (!started) return std::unexpected(std::move(started.error()));
    return self;
  }

  ThreadWork(const ThreadWork&) = delete;
  ThreadWork& operator=(const ThreadWork&) = delete;

  const std::string& name() const { return name_; }
  bool done() {
    MutexLock lk(mu_);
    return done_;
  }

  // Awaits the work for at most `bound`: a copy of its value.
  asio::awaitable<Result<T>> result_within(std::chrono::milliseconds bound)
    requires std::copy_constructible<T>
  {
    return await_outcome(this->shared_from_this(), bound, /*take=*/false);
  }
  // Awaits the work for at most `bound`, taking its value: for the work's only waiter.
  asio::awaitable<Result<T>> take_within(std::chrono::milliseconds bound) {
    return await_outcome(this->shared_from_this(), bound, /*take=*/true);
  }
  // Awaits the work to its end, taking its value: for the work's only waiter.
  asio::awaitable<Result<T>> take() { return await_outcome(this->shared_from_this(), std::nullopt, /*take=*/true); }

  // Blocks the calling thread, never a runtime worker, for at most `bound`: a copy of the
  // work's value.
  Result<T> wait_within(std::chrono::milliseconds bound)
    requires std::copy_constructible<T>
  {
    Runtime::refuse_worker_caller();
    UniqueLock lk(mu_);
    if (!ended_cv_.wait_for(lk, bound, [&]() KOV_REQUIRES(mu_) { return done_; })) {
      return std::unexpected(thread_wait_timed_out(name_, bound));
    }
    if (std::exception_ptr failed = failed_) {
      lk.unlock();
      std::rethrow_exception(failed);  // outside the lock
    }
    return value(/*take=*/false);
  }

 private:
  explicit ThreadWork(std::string name) : name_(std::move(name)) {}

  void finish(std::optional<T> value, std::exception_ptr failed) {
    MutexLock lk(mu_);
    value_ = std::move(value);
    failed_ = std::move(failed);
    done_ = true;
    ended_cv_.notify_all();
    ended_.notify_all();
  }

  // Once done and unless the work threw: its value.
  Result<T> value(bool take) KOV_REQUIRES(mu_) {
    if constexpr (std::copy_constructible<T>) {
      if (!take) return *value_;
    }
    return std::move(*value_);
  }

  // Waits in the queue until the work is done: an empty code then, operation_aborted
  // when the wait was cancelled.
  static asio::awaitable<std::error_code> wait_done(std::shared_ptr<ThreadWork> self) {
    UniqueLock lk(self->mu_);
    while (!self->done_) {
      if (std::error_code ec = co_await self->ended_.wait(lk)) co_return ec;
      lk.lock();
    }
    co_return std::error_code{};
  }

  // wait_done against a timer. The queue's wait is cancellable here (the losing side of
  // the race), so on a runtime of several workers it runs on a strand (on_a_strand).
  static asio::awaitable<void> wait_done_within(std::shared_ptr<ThreadWork> self, std::chrono::milliseconds bound) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, bound);
    // Named before it is awaited: g++ 12 mishandles temporaries inside a co_await.
    auto race = wait_done(std::move(self)) || timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    (void)co_await std::move(race);
  }

  static asio::awaitable<Result<T>> await_outcome(std::shared_ptr<ThreadWork> self,
                                                  std::optional<std::chrono::milliseconds> bound, bool take) {
    if (bound) {
      auto waiting = on_a_strand(wait_done_within(self, *bound));
      co_await std::move(waiting);
    } else {
      auto waiting = wait_done(self);
      (void)co_await std::move(waiting);
    }
    auto cs = co_await asio::this_coro::cancellation_state;
    const bool cancelled = cs.cancelled() != asio::cancellation_type::none;
    // Whichever way the wait ended, a work done by now counts.
    UniqueLock lk(self->mu_);
    if (!self->done_) {
      co_return std::unexpected(bound && !cancelled ? thread_wait_timed_out(self->name_, *bound)
                                                    : thread_wait_cancelled(self->name_));
    }
    // A waiter that takes the outcome takes what the work threw too: the exception then goes
    // on the waiter's thread, never with the work's last hold of this object on the work's
    // thread, where only the uninstrumented count inside the standard library would order
    // its end after the waiter's last look at it.
    if (std::exception_ptr failed = take ? std::exchange(self->failed_, nullptr) : self->failed_) {
      lk.unlock();
      std::rethrow_exception(failed);  // outside the lock
    }
    co_return self->value(take);
  }

  const std::string name_;
  Mutex mu_;
  CondVar ended_cv_;                    // for ordinary threads
  WaitQueue ended_ KOV_GUARDED_BY(mu_);  // for coroutines
  bool done_ KOV_GUARDED_BY(mu_) = false;
  std::optional<T> value_ KOV_GUARDED_BY(mu_);
  std::exception_ptr failed_ KOV_GUARDED_BY(mu_);
};

// Runs `work` on a thread of its own (ThreadWork::start with `name`) and awaits its value
// for at most `bound`: the value, the time-out error (the work then goes on alone, and its
// value is dropped), or the error of a thread that could not start.
template <class F>
asio::awaitable<Result<std::invoke_result_t<F&>>> run_on_thread_within(threads::Name name,
                                                                       std::chrono::milliseconds bound, F work) {
  using T = std::invoke_result_t<F&>;
  auto started = ThreadWork<T>::start(name, std::move(work));
  if (!started) co_return std::unexpected(std::move(started.error()));
  auto taking = (*started)->take_within(bound);
  co_return co_await std::move(taking);
}

}  // namespace kov::runtime
