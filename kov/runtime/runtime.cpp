/*
 * Runs coroutines on an io_context driven by worker threads, and gives them waits and a mutex that
 * suspend the coroutine while they wait. start() launches workers that stay in run() until the
 * destructor stops the context. Each worker marks itself in thread-local flags, by which
 * refuse_worker_caller stops a blocking call made on a runtime thread. WaitQueue completes its
 * suspended waiters on notification, AsyncMutex passes its lock along through such a queue, and
 * WaitRegistry abandons the waits still live at shutdown.
 */
#include "kov/runtime/runtime.hpp"

#include <pthread.h>

#include <cstdlib>
#include <exception>
#include <utility>
#include <variant>

#include "kov/base/diag.hpp"
#include "kov/base/threads.hpp"
#include "kov/runtime/thread_work.hpp"

namespace kov {
namespace {

// Set on each worker of a runtime before it runs anything: that it is one, and whether
// its runtime has more than one.
thread_local bool t_runtime_worker = false;
thread_local bool worker_of_many = false;

}  // namespace

bool Runtime::on_any_worker_thread() { return t_runtime_worker; }

Result<std::unique_ptr<Runtime>> Runtime::start(unsigned threads, std::string name) {
  std::unique_ptr<Runtime> rt(new Runtime());
  // Without the guard, run() would return as soon as the context had no work, and the workers
  // would exit before the first spawn.
  rt->guard_.emplace(asio::make_work_guard(*rt->ctx_));
  // Linux takes thread names of at most 15 characters plus the terminator and rejects longer ones.
  if (name.size() > 15) name.resize(15);
  for (unsigned i = 0; i < threads; ++i) {
    try {
      rt->workers_.emplace_back([ctx = rt->ctx_, many = threads > 1] {
        t_runtime_worker = true;
        worker_of_many = many;
        ctx->run();
      });
    } catch (const std::system_error& e) {
      // Returning destroys rt, whose destructor stops and joins the workers started so far.
      return std::unexpected(start_error(e.code().value(), "runtime thread start failed"));
    }
    // Named by the starter, so the name is in place before start() returns.
    pthread_setname_np(rt->workers_.back().native_handle(), name.c_str());
    rt->worker_ids_.push_back(rt->workers_.back().get_id());
  }
  return rt;
}

Runtime::~Runtime() {
  guard_.reset();
  ctx_->stop();
  bool on_worker = on_worker_thread();
  for (auto& t : workers_) {
    if (on_worker) {
      // A worker cannot join itself, so when the last owner lets go on a worker, the threads are
      // detached and leave run() on their own.
      t.detach();
    } else {
      t.join();
    }
  }
  // Pending tasks are destroyed with the context, after every worker has left run().
}

bool Runtime::on_worker_thread() const {
  auto me = std::this_thread::get_id();
  for (auto id : worker_ids_) {
    if (id == me) return true;
  }
  return false;
}

// The mark is per thread, not per runtime, so a worker of one runtime is also refused when it
// blocks on another.
void Runtime::refuse_worker_caller() {
  if (!on_any_worker_thread()) return;
  diag::line("fatal: a blocking network operation was called on a runtime thread");
  std::abort();
}

void Runtime::spawn(asio::awaitable<void> task, std::string_view what) {
  runtime::spawn_detached(ctx_->get_executor(), what, std::move(task));
}

bool Runtime::block_on_void(asio::awaitable<void> work,
                            std::optional<std::chrono::milliseconds> bound) {
  auto r = block_on(
      [](asio::awaitable<void> w) -> asio::awaitable<bool> {
        // The true gives block_on a value to return, so an empty result can only mean that the
        // bound passed; an exception skips it and is rethrown to the caller.
        co_await std::move(w);
        co_return true;
      }(std::move(work)),
      bound);
  return r.has_value();
}

namespace runtime {

bool on_worker_of_many() { return worker_of_many; }

void refuse_unserialized_wait() {
  diag::line("fatal: a cancellable wait was awaited off a strand on a runtime of several workers");
  std::abort();
}

void spawn_detached(const asio::any_io_executor& ex, std::string_view what,
                    asio::awaitable<void> task) {
  asio::co_spawn(ex, std::move(task), [what = std::string(what)](std::exception_ptr e) {
    if (e) diag::linef("NET_TASK_FAILED: {}: {}", what, exception_text(e, "unknown exception"));
  });
}

void spawn_detached(const asio::any_io_executor& ex, std::string_view what, asio::awaitable<void> task,
                    std::shared_ptr<asio::cancellation_signal> signal) {
  asio::cancellation_slot slot = signal->slot();
  asio::co_spawn(ex, std::move(task),
                 asio::bind_cancellation_slot(slot, [what = std::string(what), signal](std::exception_ptr e) {
                   if (e) diag::linef("NET_TASK_FAILED: {}: {}", what, exception_text(e, "unknown exception"));
                 }));
}

asio::awaitable<Status> run_on_thread(threads::Name name, std::move_only_function<void()> work) {
  auto started = ThreadWork<std::monostate>::start(name, [work = std::move(work)]() mutable {
    work();
    return std::monostate{};
  });
  if (!started) co_return std::unexpected(std::move(started.error()));
  auto taking = (*started)->take();
  auto ran = co_await std::move(taking);
  if (!ran) co_return std::unexpected(std::move(ran.error()));
  co_return Status{};
}

// e must not be null, which spawn_detached checks first. An exception not derived from
// std::exception gives the fallback.
std::string exception_text(std::exception_ptr e, std::string_view fallback) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
  }
  return std::string(fallback);
}

}  // namespace runtime

namespace runtime {

void WaitRegistry::shutdown() {
  std::list<std::weak_ptr<WaitQueue::Waiter>> live;
  {
    MutexLock g(book_->mu);
    book_->shut = true;
    // Swapped out so that abandon() runs below without book_->mu held.
    live.swap(book_->live);
  }
  // Hold every waiter first: abandoning one may free the queue that holds the next.
  std::vector<std::shared_ptr<WaitQueue::Waiter>> held;
  for (auto& w : live) {
    if (auto s = w.lock()) held.push_back(std::move(s));
  }
  for (auto& w : held) w->abandon();
}

}  // namespace runtime

void WaitQueue::notify_all() {
  // The list is moved out first, so a completion that touches waiters_ cannot disturb the loop.
  auto ws = std::move(waiters_);
  waiters_.clear();
  for (auto& w : ws) {
    w->done = true;
    w->complete({});
  }
}

bool WaitQueue::notify_one() {
  if (waiters_.empty()) return false;
  auto w = std::move(waiters_.front());
  waiters_.pop_front();
  w->done = true;
  w->complete({});
  return true;
}

void AsyncMutex::Guard::release() {
  // m_ is cleared before the unlock, so a second release does nothing.
  if (m_) std::exchange(m_, nullptr)->unlock();
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  UniqueLock lk(mu_);
  if (!locked_) {
    locked_ = true;
    co_return Guard(this);
  }
  auto ec = co_await waiters_.wait(lk);
  // A cancelled wait gives an empty Guard that holds no lock; callers must check for it.
  if (ec) co_return Guard();
  co_return Guard(this);  // handed over by unlock()
}

AsyncMutex::Guard AsyncMutex::try_lock() {
  MutexLock lk(mu_);
  if (locked_) return Guard();
  locked_ = true;
  return Guard(this);
}

bool AsyncMutex::is_locked() {
  MutexLock lk(mu_);
  return locked_;
}

void AsyncMutex::unlock() {
  MutexLock lk(mu_);
  // With a waiter queued, locked_ stays true and ownership passes straight to it: if A unlocks
  // while B waits, a try_lock by C still fails. Only an empty queue frees the mutex.
  if (!waiters_.notify_one()) locked_ = false;
}

}  // namespace kov
