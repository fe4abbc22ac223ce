// Bounded calls: how an ordinary thread runs an awaitable and waits for it, for at most a
// bound. Every crossing from an ordinary thread into asynchronous work goes through here.
//
// Contract of a bounded call, whichever driver runs it:
//   - It runs `work` to its end, or until `bound` (when given) has passed, whichever comes
//     first, and returns the work's value, or nothing (nullopt) when the bound passed first.
//   - On time-out the work is cancelled: its pending wait ends with operation_aborted.
//   - An exception the work ends with is rethrown on the calling thread.
//
// The two drivers differ in where the work runs and in who owns it after a time-out:
//   - runtime::call_on(ctx, work, bound), which Runtime::block_on wraps: the work runs on
//     `ctx`, which other threads run, while the caller sleeps. On time-out the caller returns
//     at once and the work may still be running, so the work must own (or share) everything
//     it touches; what it does after the cancellation is discarded.
//   - runtime::call_on_caller(work, bound): the calling thread runs the work itself on an
//     io_context of its own (one per thread, reused), so no other thread is woken to run it;
//     whatever the work waits for resumes it there, from whichever thread wakes it. On
//     time-out the work is cancelled and driven on until it ends: the call returns only once
//     the work is over, which is what lets the work borrow the caller's memory. The work must
//     therefore end promptly once cancelled, and must not itself make a call_on_caller.
//
// BoundClaim is the optional part for work that registers what it made (a connection, a
// stream) where others find it: it decides, when the bound passes, whether the caller
// abandons the work or takes the result the work is about to hand over.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <asio.hpp>

#include "kov/base/lockmarks.hpp"
#include "kov/base/mutex.hpp"
#include "kov/base/result.hpp"

namespace kov::runtime {

// What both drivers share: starts the work and keeps what it ended with.
template <class T>
class BoundedCall {
 public:
  BoundedCall() = default;
  BoundedCall(const BoundedCall&) = delete;
  BoundedCall& operator=(const BoundedCall&) = delete;

  // Starts `work` on `ex`. Once the work has ended and its outcome is kept here, `ended` is
  // called on `ex`; until then the call's machinery holds `ended` (and whatever it holds,
  // which must keep this object alive).
  template <class Executor, class Ended>
  void start(const Executor& ex, asio::awaitable<T> work, Ended ended) {
    asio::co_spawn(ex, keep_value(this, std::move(work)),
                   asio::bind_cancellation_slot(cancel_.slot(),
                                                [this, ended = std::move(ended)](std::exception_ptr e) mutable {
                                                  error_ = e;
                                                  ended();
                                                }));
  }

  // Ends the work's pending wait with operation_aborted. Only on the work's executor, never
  // while the work runs there at the same time.
  void cancel() { cancel_.emit(asio::cancellation_type::all); }

  // Once the work has ended: rethrows its exception, else hands out its value (nothing when
  // it was cancelled before it produced one).
  std::optional<T> take() {
    if (error_) std::rethrow_exception(error_);
    return std::move(value_);
  }

 private:
  static asio::awaitable<void> keep_value(BoundedCall* call, asio::awaitable<T> work) {
    auto v = co_await std::move(work);
    call->value_.emplace(std::move(v));
  }

  std::optional<T> value_;
  std::exception_ptr error_;
  asio::cancellation_signal cancel_;
};

// The driver on a context that other threads run (Runtime::block_on). The caller must not
// be one of those threads.
template <class T>
std::optional<T> call_on(asio::io_context& ctx, asio::awaitable<T> work,
                         std::optional<std::chrono::milliseconds> bound) {
  struct State {
    Mutex mu;
    CondVar cv;
    bool done KOV_GUARDED_BY(mu) = false;
    BoundedCall<T> call;
  };
  auto st = std::make_shared<State>();
  // A strand of its own, so that the cancellation of a time-out never runs at the same time
  // as the work.
  auto strand = asio::make_strand(ctx);
  st->call.start(strand, std::move(work), [st] {
    MutexLock lk(st->mu);
    st->done = true;
    st->cv.notify_all();
  });
  UniqueLock lk(st->mu);
  if (!bound) {
    st->cv.wait(lk, [&] { st->mu.assert_held(); return st->done; });
  } else if (!st->cv.wait_for(lk, *bound, [&] { st->mu.assert_held(); return st->done; })) {
    lk.unlock();
    asio::post(strand, [st] { st->call.cancel(); });
    return std::nullopt;
  }
  return st->call.take();
}

// The calling thread's own context for call_on_caller.
inline asio::io_context& caller_context() {
  thread_local asio::io_context ctx(1);
  return ctx;
}

// The driver on the calling thread.
template <class T>
std::optional<T> call_on_caller(asio::awaitable<T> work, std::chrono::milliseconds bound) {
  asio::io_context& ctx = caller_context();
  BoundedCall<T> call;
  bool done = false;
  ctx.restart();
  call.start(ctx.get_executor(), std::move(work), [&done] { done = true; });
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done && ctx.run_one_until(deadline) > 0) {
  }
  if (done) return call.take();
  call.cancel();
  while (!done && ctx.run_one() > 0) {
  }
  (void)call.take();  // rethrows what the cancelled work ended with
  return std::nullopt;
}

// Where a bounded call on a runtime and work that registers what it made agree on who wins
// when the bound passes. The work enters the claim before it registers anything, and once
// entered hands over its result (always: the caller may be waiting for it). The caller,
// after the call, settles: when the call gave nothing, it either abandons the work (which
// has not entered: its enter() then fails, and it must drop what it made) or, when the work
// has entered, waits for the result it hands over. So what the work registered is exactly
// what its caller is told of. Shared by the caller and the work.
template <class T>
class BoundClaim {
 public:
  // For the work: true when it may register; false when the caller has given up.
  bool enter() {
    MutexLock lk(mu_);
    if (abandoned_) return false;
    entered_ = true;
    return true;
  }
  // For the work, once entered: the result the caller takes if it is waiting.
  void hand_over(Result<T> r) {
    MutexLock lk(mu_);
    handed_over_ = std::move(r);
    cv_.notify_all();
  }
  // For the caller, with what the call gave: that result, else the one the work handed over
  // after the bound, else nothing (the work is abandoned).
  std::optional<Result<T>> settle(std::optional<Result<T>> from_call) {
    if (from_call) return from_call;
    UniqueLock lk(mu_);
    if (!entered_) {
      abandoned_ = true;
      return std::nullopt;
    }
    cv_.wait(lk, [&]() KOV_REQUIRES(mu_) { return handed_over_.has_value(); });
    return std::move(handed_over_);
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool abandoned_ KOV_GUARDED_BY(mu_) = false;
  bool entered_ KOV_GUARDED_BY(mu_) = false;
  std::optional<Result<T>> handed_over_ KOV_GUARDED_BY(mu_);
};

}  // namespace kov::runtime
