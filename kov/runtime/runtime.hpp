// The asynchronous runtime of the network side: an asio io_context run by named worker
// threads, the bounded call that blocks an ordinary thread until work on the runtime is
// done (kov/runtime/bounded_call.hpp), a wait queue usable from any thread, and an
// asynchronous mutex.
//
// Contract, for everything in this header:
//   - Coroutines are asio::awaitable<T> on asio::any_io_executor. Nothing here throws
//     across its interface except std::bad_alloc and what the work given to block_on or
//     run_on_thread throws, which is rethrown to the caller.
//   - Cancellation is asio's per-operation cancellation: a wait here that is cancelled
//     (for example the losing side of `a || b`, or a bounded call's time-out) ends at
//     once with asio::error::operation_aborted and leaves no trace in the queue.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include "kov/base/lockmarks.hpp"
#include "kov/base/mutex.hpp"
#include "kov/base/result.hpp"
#include "kov/base/threads.hpp"
#include "kov/runtime/bounded_call.hpp"

namespace kov {

// A multi-threaded runtime: `threads` workers, each named `name`, running one io_context
// that never runs out of work until the runtime is dropped.
//
// Dropping the runtime stops the loop, destroys every task still pending (their
// coroutine frames are freed at whatever wait they had reached) and joins the workers.
// Dropping it from one of its own workers detaches the workers instead of joining.
class Runtime {
 public:
  // Thread names longer than 15 bytes are cut to 15 (the kernel's limit). Fails with
  // the system's error when a thread cannot be started: "runtime thread start failed:
  // {reason}", ResourceExhausted when the system lacked the resources (start_error).
  static Result<std::unique_ptr<Runtime>> start(unsigned threads, std::string name);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return *ctx_; }
  asio::any_io_executor executor() { return ctx_->get_executor(); }
  // True on one of this runtime's worker threads.
  bool on_worker_thread() const;
  // True on a worker thread of any runtime: a thread whose every timer and socket waits
  // while it waits.
  static bool on_any_worker_thread();

  // Runs the task on the runtime, detached (see runtime::spawn_detached).
  void spawn(asio::awaitable<void> task, std::string_view what = "runtime task");

  // A bounded call on the runtime (runtime::call_on): runs `work` here and blocks the
  // calling thread until it completes, or until `bound` (when given) has elapsed. On
  // time-out the work is cancelled: its pending wait ends with operation_aborted and
  // whatever it does afterwards is discarded; the caller gets nothing (nullopt) at once,
  // without waiting for it. Exceptions of the work are rethrown on the caller's thread.
  // Must not be called from a runtime worker (on this runtime's own, that would deadlock;
  // on another's, every timer and socket of that runtime would wait): doing so ends the
  // process (refuse_worker_caller).
  template <class T>
  std::optional<T> block_on(asio::awaitable<T> work,
                            std::optional<std::chrono::milliseconds> bound = std::nullopt) {
    refuse_worker_caller();
    return runtime::call_on(*ctx_, std::move(work), bound);
  }
  // For work with no result: true when it completed, false when the bound elapsed.
  bool block_on_void(asio::awaitable<void> work,
                     std::optional<std::chrono::milliseconds> bound = std::nullopt);
  // block_on for work that registers what it made once it has entered `claim`: nothing only
  // when the bound elapsed before the work entered (the work is then abandoned); otherwise
  // the work's result, waited for past the bound when the work had entered.
  template <class T>
  std::optional<Result<T>> block_on_claimed(const std::shared_ptr<runtime::BoundClaim<T>>& claim,
                                            asio::awaitable<Result<T>> work, std::chrono::milliseconds bound) {
    return claim->settle(block_on(std::move(work), bound));
  }

  // Ends the process, with the line "fatal: a blocking network operation was called on a
  // runtime thread", when called on a worker of any runtime: every blocking entry into a
  // runtime, and every blocking wait for a thread's work (runtime::ThreadWork), checks this
  // first.
  static void refuse_worker_caller();

 private:
  Runtime() = default;

  // Shared with the workers, so that a runtime dropped from one of them stays valid
  // until that worker leaves run().
  std::shared_ptr<asio::io_context> ctx_ = std::make_shared<asio::io_context>();
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> workers_;
  std::vector<std::thread::id> worker_ids_;
};

namespace runtime {

// Runs `task` on `ex`, detached. An exception escaping the task ends that task alone
// (its frame, and whatever it held, is released as at a normal end) and writes one line
// "NET_TASK_FAILED: <what>: <exception text>"; the process goes on.
void spawn_detached(const asio::any_io_executor& ex, std::string_view what,
                    asio::awaitable<void> task);

// The text of an exception a task ended with: what() for a std::exception, `fallback`
// for anything else.
std::string exception_text(std::exception_ptr e, std::string_view fallback);

// spawn_detached for a task that is stopped from outside: the task is cancelled when
// `signal` emits. The signal is kept alive until the task has ended, since the task's waits
// stay connected to it until then.
void spawn_detached(const asio::any_io_executor& ex, std::string_view what, asio::awaitable<void> task,
                    std::shared_ptr<asio::cancellation_signal> signal);

// True on a worker of a runtime of more than one worker, where two tasks on the plain
// executor can run at the same time.
bool on_worker_of_many();

template <class Ex>
struct IsStrandType : std::false_type {};
template <class Inner>
struct IsStrandType<asio::strand<Inner>> : std::true_type {};

// Whether `ex` runs its handlers one at a time whatever the threads of its context: a
// strand (made from an io_context or from any executor).
template <class Ex>
bool is_strand(const Ex& ex) {
  if constexpr (std::is_same_v<Ex, asio::any_io_executor>) {
    // By the type held: this asio's target<T>() casts without looking.
    const std::type_info& held = ex.target_type();
    return held == typeid(asio::strand<asio::io_context::executor_type>) ||
           held == typeid(asio::strand<asio::any_io_executor>);
  } else {
    return IsStrandType<Ex>::value;
  }
}

// Ends the process with "fatal: a cancellable wait was awaited off a strand on a runtime
// of several workers" (see WaitQueue).
[[noreturn]] void refuse_unserialized_wait();

// Awaits `work` on a strand where a cancellable wait needs one (WaitQueue): on a worker of
// a runtime of several workers whose executor is not a strand, `work` moves to a strand of
// its own; a caller already on a strand, or on a context of one thread, keeps `work` where
// it is, so that the caller's cancellation stays on its own strand. The caller awaits the
// work, so what it lends outlives it.
template <class T>
asio::awaitable<T> on_a_strand(asio::awaitable<T> work) {
  auto ex = co_await asio::this_coro::executor;
  if (!on_worker_of_many() || is_strand(ex)) co_return co_await std::move(work);
  co_return co_await asio::co_spawn(asio::make_strand(ex), std::move(work), asio::use_awaitable);
}

// Runs `work` on a thread of its own (threads::try_spawn with `name`) and resumes the
// caller once `work` has returned: the worker that awaits is free meanwhile. For work that
// blocks (flushed file writes, pauses between retries, a process-wide mutex), which a
// worker must never do. The thread owns `work` and whatever it holds: a caller whose wait
// is cancelled resumes at once with an error, and one that is destroyed (its runtime
// dropped) is freed; either way the work still runs to its end. When the thread cannot be
// started, `work` is destroyed without being run and try_spawn's error is returned. What
// `work` throws is rethrown in the caller once it resumes. The same wait with a bound, and
// with a value, is runtime::run_on_thread_within (kov/runtime/thread_work.hpp).
asio::awaitable<Status> run_on_thread(threads::Name name, std::move_only_function<void()> work);

}  // namespace runtime

// Coroutines wait here for a condition guarded by the owner's mutex, from any thread.
//
//   UniqueLock lk(mu);
//   while (!ready) { if (co_await q.wait(lk)) return cancelled; lk.lock(); }
//
// wait() queues the caller, releases `lk` and resumes the caller on its own executor
// when notified (empty error code) or cancelled (operation_aborted). `lk` is unlocked
// on return either way. notify_* must be called with the owner's mutex held.
//
// The caller may be resumed on another thread before the parking thread has left wait():
// the lock object is therefore disowned while the mutex is still held (it keeps naming the
// mutex, so `lk.lock()` relocks it), and only the mutex itself is unlocked afterwards.
// Nothing of the caller's frame is touched once the mutex is free.
//
// A wait that something else can cancel (the losing side of `a || b`, a bounded call's
// time-out, a task's cancellation signal) must be awaited on a strand when its context runs
// on more than one thread. asio's cancellation slots are not safe across threads: the
// side of `a || b` that ends first emits the other side's cancellation on its own thread,
// while the other side, woken at the same moment on another worker, clears that very
// slot as it resumes, and the emit then runs a handler that is gone (a SIGSEGV inside
// asio::cancellation_signal::emit). No queue can close that window from inside its
// handler, so the rule is the caller's: on a worker of a runtime of several workers, a
// wait whose cancellation slot is connected and whose executor is not a strand ends the
// process with "fatal: a cancellable wait was awaited off a strand on a runtime of several
// workers". A wait nothing can cancel, and every wait on a context of one thread (a
// bounded call driven on its caller), may use the plain executor.
class WaitQueue {
 public:
  WaitQueue() = default;
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;

#if defined(__clang__)
#pragma clang diagnostic push
// Clang 16 follows the release of a lock passed in, yet still calls such a mark unsupported.
#pragma clang diagnostic ignored "-Wthread-safety-attributes"
#endif
  asio::awaitable<std::error_code> wait(UniqueLock& lk) KOV_RELEASE(lk);
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
  void notify_all();
  // Wakes the longest waiter; false when nobody waits.
  bool notify_one();
  bool empty() const { return waiters_.empty(); }

  struct Waiter {
    virtual ~Waiter() = default;
    // Hands the waiter its outcome on its executor, never inline, at most once.
    virtual void complete(std::error_code ec) = 0;
    // Destroys the waiting task's handler without running it (its context is going away).
    virtual void abandon() = 0;
    bool done = false;  // guarded by the owner's mutex
  };

 private:
  template <class H>
  struct HandlerWaiter;

  Mutex* mu_ = nullptr;  // the owner's mutex, learnt from the first wait
  std::list<std::shared_ptr<Waiter>> waiters_;
};

namespace runtime {

// The waits of one execution context. A task waiting in a WaitQueue is held by the queue,
// not by the context, so the context's own shutdown would never free it; and the queue's
// owner is often kept alive by that very task. On shutdown this service abandons every
// waiter still pending, which frees their tasks as the context frees its own.
class WaitRegistry final : public asio::execution_context::service {
 public:
  using key_type = WaitRegistry;
  static inline asio::execution_context::id id;

  // Shared with the waiters, which may outlive the context.
  struct Book {
    Mutex mu;
    bool shut KOV_GUARDED_BY(mu) = false;
    std::list<std::weak_ptr<WaitQueue::Waiter>> live KOV_GUARDED_BY(mu);
  };

  explicit WaitRegistry(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), book_(std::make_shared<Book>()) {}
  const std::shared_ptr<Book>& book() const { return book_; }

 private:
  void shutdown() override;
  std::shared_ptr<Book> book_;
};

}  // namespace runtime

template <class H>
struct WaitQueue::HandlerWaiter final : WaitQueue::Waiter {
  using Executor = asio::associated_executor_t<H>;
  using Work = asio::executor_work_guard<Executor>;

  // Not analysed: the waiter is nobody else's yet.
  explicit HandlerWaiter(H h) KOV_NO_LOCK_ANALYSIS
      : handler(std::move(h)), work(asio::make_work_guard(asio::get_associated_executor(*handler))) {}
  ~HandlerWaiter() override {
    if (!book) return;
    MutexLock g(book->mu);
    if (!book->shut) book->live.erase(entry);
  }

  // Enters the waiter in its context's registry. Returns false when that context is
  // already shutting down (the waiter is then abandoned at once).
  // Not analysed: the handler is read before the waiter is entered, so before it is shared.
  bool enroll(const std::shared_ptr<HandlerWaiter>& self) KOV_NO_LOCK_ANALYSIS {
    auto& ctx = asio::query(asio::get_associated_executor(*handler), asio::execution::context);
    auto b = asio::use_service<runtime::WaitRegistry>(ctx).book();
    MutexLock g(b->mu);
    if (b->shut) return false;
    entry = b->live.insert(b->live.end(), self);
    book = std::move(b);
    return true;
  }

  void complete(std::error_code ec) override {
    std::optional<H> h;
    std::optional<Work> w;
    take(h, w);
    if (!h) return;  // abandoned
    auto ex = asio::get_associated_executor(*h);
    // Deferred rather than posted: notified from a thread of the waiter's own context (a
    // QUIC handler waking a stream's reader, say), the waiter runs on that thread once its
    // handler has returned, waking no other thread only to queue on the mutex the notifier
    // still holds; from any other thread this is a post.
    asio::defer(ex, [h = std::move(*h), ec, w = std::move(*w)]() mutable {
      w.reset();
      std::move(h)(ec);
    });
  }

  void abandon() override {
    std::optional<H> h;
    std::optional<Work> w;
    take(h, w);
    // Destroyed here, outside the lock: that may end the task and, with it, the queue.
  }

  void take(std::optional<H>& h, std::optional<Work>& w) {
    MutexLock g(hmu);
    if (!handler) return;
    h.emplace(std::move(*handler));
    w.emplace(std::move(*work));
    handler.reset();
    work.reset();
  }

  Mutex hmu;  // hands the handler to exactly one of complete() and abandon()
  std::optional<H> handler KOV_GUARDED_BY(hmu);
  std::optional<Work> work KOV_GUARDED_BY(hmu);
  std::shared_ptr<runtime::WaitRegistry::Book> book;
  std::list<std::weak_ptr<Waiter>>::iterator entry;
};

// Not analysed: the lock is disowned here and its mutex freed inside the initiation.
inline asio::awaitable<std::error_code> WaitQueue::wait(UniqueLock& lk) KOV_NO_LOCK_ANALYSIS {
  mu_ = lk.mutex();
  constexpr auto token = asio::experimental::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(std::error_code)>(
      [this, &lk](auto handler) {
        using H = decltype(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected() && runtime::on_worker_of_many() &&
            !runtime::is_strand(asio::get_associated_executor(handler)))
          runtime::refuse_unserialized_wait();
        auto w = std::make_shared<HandlerWaiter<H>>(std::move(handler));
        // Disown first, keeping the mutex named so the caller can relock it; both writes
        // to `lk` happen before the mutex is free.
        Mutex* held = lk.disown();
        held->assert_held();  // disowned, not freed: held until unlocked below
        if (!w->enroll(w)) {
          held->unlock();
          w->abandon();
          return;
        }
        auto it = waiters_.insert(waiters_.end(), w);
        if (slot.is_connected()) {
          Mutex* mu = mu_;
          std::weak_ptr<Waiter> weak = w;
          slot.assign([this, mu, weak, it](asio::cancellation_type) {
            MutexLock g(*mu);
            auto w = weak.lock();
            if (!w || w->done) return;
            w->done = true;
            waiters_.erase(it);
            w->complete(asio::error::operation_aborted);
          });
        }
        held->unlock();
      },
      token);
  co_return ec;
}

// An asynchronous mutex: one holder at a time, waiters served in arrival order. The
// guard releases it when dropped (from any thread).
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release();
    explicit operator bool() const { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  // Waits for the mutex. A cancelled wait gives an empty guard and takes nothing.
  asio::awaitable<Guard> lock();
  // Takes the mutex only when nobody holds it or waits for it; an empty guard otherwise.
  Guard try_lock();
  bool is_locked();

 private:
  friend class Guard;
  void unlock();

  Mutex mu_;
  // Stays set while the mutex passes straight from its holder to the first waiter, so a
  // later try_lock cannot overtake a waiter.
  bool locked_ KOV_GUARDED_BY(mu_) = false;
  WaitQueue waiters_ KOV_GUARDED_BY(mu_);
};

}  // namespace kov
