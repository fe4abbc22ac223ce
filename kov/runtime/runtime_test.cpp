#include "kov/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <condition_variable>
#include <future>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>

#include "kov/base/diag.hpp"
#include "kov/base/testing/child.hpp"
#include "kov/base/threads.hpp"
#include "kov/runtime/pipe.hpp"
#include "kov/runtime/thread_work.hpp"

namespace kov {
namespace {

using namespace std::chrono_literals;

std::multiset<std::string> thread_names() {
  std::multiset<std::string> names;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(e.path() / "comm");
    std::string n;
    std::getline(f, n);
    names.insert(n);
  }
  return names;
}

TEST(Runtime, WorkersCarryTheirNameAndBlockOnReturnsTheResult) {
  auto rt = Runtime::start(2, "kov-broker-net");
  ASSERT_TRUE(rt);
  EXPECT_EQ(thread_names().count("kov-broker-net"), 2u);
  auto v = (*rt)->block_on([]() -> asio::awaitable<int> {
    asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
    co_await t.async_wait(asio::use_awaitable);
    co_return 42;
  }());
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 42);
  EXPECT_FALSE((*rt)->on_worker_thread());
  auto on_worker = (*rt)->block_on([](Runtime* r) -> asio::awaitable<bool> {
    co_return r->on_worker_thread();
  }(rt->get()));
  EXPECT_TRUE(on_worker.value_or(false));
}

// A worker the system refuses to start (a child whose user may start no more tasks) is
// the start's error, read as out of resources: a limit reached, not a time-out.
TEST(Runtime, AWorkerTheSystemRefusesIsOutOfResources) {
  const std::string got = testing::in_child([]() -> std::string {
    if (!testing::refuse_new_tasks()) return "could not limit the child";
    auto rt = Runtime::start(2, "kov-test");
    return rt ? std::string("started") : std::string(io_kind_name(rt.error().kind)) + "|" + rt.error().text;
  });
  EXPECT_EQ(got, "out of resources|runtime thread start failed: Resource temporarily unavailable");
}

TEST(Runtime, BoundElapsedAbandonsTheWork) {
  auto rt = Runtime::start(2, "kov-test");
  ASSERT_TRUE(rt);
  auto reached_end = std::make_shared<std::atomic<bool>>(false);
  auto saw_abort = std::make_shared<std::atomic<bool>>(false);
  auto start = std::chrono::steady_clock::now();
  auto v = (*rt)->block_on(
      [](auto end, auto aborted) -> asio::awaitable<int> {
        asio::steady_timer t(co_await asio::this_coro::executor, 10s);
        std::error_code ec;
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted) {
          *aborted = true;
          co_return 0;
        }
        *end = true;
        co_return 1;
      }(reached_end, saw_abort),
      50ms);
  EXPECT_FALSE(v);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  for (int i = 0; i < 200 && !*saw_abort; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(*saw_abort);
  EXPECT_FALSE(*reached_end);
}

enum class Caller { OrdinaryThread, OwnWorker, OtherRuntimesWorker };
enum class BlockingWait { BlockOn, ThreadWorkWait };

// One blocking wait made from `caller`: a bounded call into a runtime, or a wait for a
// thread's work. True once it returned with its result.
bool blocking_wait_returns(Caller caller, BlockingWait wait) {
  auto target = Runtime::start(1, "kov-target");
  auto other = Runtime::start(1, "kov-other");
  if (!target || !other) return false;
  auto call = [&target, wait] {
    if (wait == BlockingWait::BlockOn) {
      return (*target)->block_on_void([]() -> asio::awaitable<void> { co_return; }(), 5s);
    }
    auto work = runtime::ThreadWork<int>::start("test work", [] { return 1; });
    return work && (*work)->wait_within(5s).has_value();
  };
  if (caller == Caller::OrdinaryThread) return call();
  std::promise<bool> returned;
  std::future<bool> got = returned.get_future();
  Runtime& on = caller == Caller::OwnWorker ? **target : **other;
  asio::post(on.context(), [&returned, &call] { returned.set_value(call()); });
  return got.wait_for(30s) == std::future_status::ready && got.get();
}

// Every blocking wait refuses the workers of every runtime, not only those of the runtime
// it enters: a worker that blocks holds up every timer and socket of its own runtime.
TEST(Runtime, ABlockingWaitOnAnyRuntimesWorkerEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    Caller caller;
    BlockingWait wait;
    bool ends_process;
  };
  const Case cases[] = {
      {"bounded call from an ordinary thread", Caller::OrdinaryThread, BlockingWait::BlockOn, false},
      {"bounded call from its own runtime's worker", Caller::OwnWorker, BlockingWait::BlockOn, true},
      {"bounded call from another runtime's worker", Caller::OtherRuntimesWorker, BlockingWait::BlockOn, true},
      {"thread's work waited for on an ordinary thread", Caller::OrdinaryThread, BlockingWait::ThreadWorkWait, false},
      {"thread's work waited for on a worker", Caller::OtherRuntimesWorker, BlockingWait::ThreadWorkWait, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.ends_process) {
      EXPECT_DEATH(blocking_wait_returns(c.caller, c.wait),
                   "fatal: a blocking network operation was called on a runtime thread");
    } else {
      EXPECT_TRUE(blocking_wait_returns(c.caller, c.wait));
    }
  }
}

TEST(Runtime, DroppingTheRuntimeDropsPendingTasks) {
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  {
    auto rt = Runtime::start(2, "kov-test");
    ASSERT_TRUE(rt);
    (*rt)->spawn([](std::shared_ptr<int> keep) -> asio::awaitable<void> {
      (void)keep;
      asio::steady_timer t(co_await asio::this_coro::executor, 1h);
      co_await t.async_wait(asio::use_awaitable);
    }(std::move(alive)));
  }
  EXPECT_TRUE(watch.expired());
}

// A task waiting in a queue owned by an object that the task itself keeps alive: the
// context holds neither, so only the runtime's shutdown can break the cycle.
TEST(Runtime, DroppingTheRuntimeFreesTasksWaitingInAQueue) {
  struct Owner {
    Mutex mu;
    WaitQueue q;
    AsyncMutex m;
  };
  auto owner = std::make_shared<Owner>();
  std::weak_ptr<Owner> watch = owner;
  auto held = owner->m.try_lock();
  {
    auto rt = Runtime::start(2, "kov-test");
    ASSERT_TRUE(rt);
    std::atomic<int> waiting{0};
    (*rt)->spawn([](std::shared_ptr<Owner> o, std::atomic<int>& waiting) -> asio::awaitable<void> {
      UniqueLock lk(o->mu);
      ++waiting;
      co_await o->q.wait(lk);
    }(owner, waiting));
    (*rt)->spawn([](std::shared_ptr<Owner> o, std::atomic<int>& waiting) -> asio::awaitable<void> {
      auto lock = o->m.lock();
      ++waiting;
      auto g = co_await std::move(lock);
    }(owner, waiting));
    for (int i = 0; i < 400 && waiting < 2; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(waiting.load(), 2);
    std::this_thread::sleep_for(10ms);  // both are parked now
    held = AsyncMutex::Guard();         // the mutex itself is freed with its owner below
    owner.reset();
  }
  EXPECT_TRUE(watch.expired());
}

// Notifying after the runtime is gone must neither run nor crash the abandoned task.
TEST(Runtime, NotifyAfterTheRuntimeIsDroppedDoesNothing) {
  auto owner = std::make_shared<std::pair<Mutex, WaitQueue>>();
  std::atomic<bool> resumed{false};
  {
    auto rt = Runtime::start(1, "kov-test");
    ASSERT_TRUE(rt);
    std::atomic<bool> parked{false};
    (*rt)->spawn([](std::pair<Mutex, WaitQueue>* o, std::atomic<bool>& parked,
                    std::atomic<bool>& resumed) -> asio::awaitable<void> {
      UniqueLock lk(o->first);
      parked = true;
      co_await o->second.wait(lk);
      resumed = true;
    }(owner.get(), parked, resumed));
    for (int i = 0; i < 400 && !parked; ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(10ms);
  }
  {
    MutexLock lk(owner->first);
    owner->second.notify_all();
  }
  EXPECT_FALSE(resumed.load());
}

// A task that throws ends alone: one line names it and its error, the frame's holdings are
// released, and the runtime goes on running other work.
TEST(Runtime, ExceptionEscapingASpawnedTaskEndsThatTaskWithOneLine) {
  std::mutex mu;
  std::vector<std::string> lines;
  diag::set_capture([&](std::string_view l) {
    std::lock_guard g(mu);
    lines.emplace_back(l);
  });
  auto rt = Runtime::start(2, "kov-test");
  ASSERT_TRUE(rt);
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  (*rt)->spawn(
      [](std::shared_ptr<int> h) -> asio::awaitable<void> {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        if (*h) throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
      }(std::move(held)),
      "stream pump");
  for (int i = 0; i < 400 && !watch.expired(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(watch.expired());
  auto v = (*rt)->block_on([]() -> asio::awaitable<int> { co_return 7; }(), 10s);
  EXPECT_EQ(v, 7);
  diag::clear_capture();
  std::lock_guard g(mu);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "NET_TASK_FAILED: stream pump: Resource deadlock avoided");
}

// Blocking work handed to a thread of its own leaves the one worker free: while the work
// waits for the test to let it go, other work on the runtime completes; the caller resumes
// once the work has returned. A thread that cannot start fails the call, and the work is
// dropped unrun.
TEST(Runtime, RunOnThreadKeepsBlockingWorkOffTheWorkers) {
  auto rt = Runtime::start(1, "kov-test");
  ASSERT_TRUE(rt);
  Runtime* r = rt->get();

  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    bool ran_on_worker = true;
    bool returned = false;
  };
  auto gate = std::make_shared<Gate>();
  auto caller = std::async(std::launch::async, [r, gate] {
    return r->block_on(
        [](Runtime* r, std::shared_ptr<Gate> g) -> asio::awaitable<std::pair<bool, bool>> {
          // Named before it is awaited: g++ 12 may destroy temporaries of a co_await
          // expression twice.
          auto task = runtime::run_on_thread("test work", [r, g] {
            std::unique_lock lk(g->mu);
            g->ran_on_worker = r->on_worker_thread();
            g->cv.wait(lk, [&] { return g->open; });
            g->returned = true;
          });
          auto st = co_await std::move(task);
          std::lock_guard lk(g->mu);
          co_return std::pair{st.has_value(), g->returned};
        }(r, gate),
        60s);
  });
  // The work is blocked: the runtime's only worker still serves other tasks.
  auto other = r->block_on([]() -> asio::awaitable<int> { co_return 7; }(), 30s);
  EXPECT_EQ(other, 7);
  {
    std::lock_guard lk(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  auto got = caller.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->first);
  EXPECT_TRUE(got->second);  // resumed after the work returned
  EXPECT_FALSE(gate->ran_on_worker);

  threads::fail_next_starts_for_testing("test work", 1);
  auto refused = r->block_on(
      []() -> asio::awaitable<std::pair<Status, bool>> {
        auto ran = std::make_shared<std::atomic<bool>>(false);
        auto task = runtime::run_on_thread("test work", [ran] { *ran = true; });
        auto st = co_await std::move(task);
        co_return std::pair{st, ran->load()};
      }(),
      30s);
  ASSERT_TRUE(refused.has_value());
  ASSERT_FALSE(refused->first.has_value());
  EXPECT_TRUE(refused->first.error().text.starts_with("could not start the test work thread: "))
      << refused->first.error().text;
  EXPECT_FALSE(refused->second);
}

// What the work throws reaches the task that awaits it, on its own thread, rather than
// ending the process from the work's thread.
TEST(Runtime, RunOnThreadHandsWhatTheWorkThrowsToItsCaller) {
  auto rt = Runtime::start(1, "kov-test");
  ASSERT_TRUE(rt);
  auto got = (*rt)->block_on(
      []() -> asio::awaitable<std::string> {
        auto task = runtime::run_on_thread("test work", [] { throw std::runtime_error("disk on fire"); });
        try {
          (void)co_await std::move(task);
        } catch (const std::runtime_error& e) {
          co_return std::string("caught: ") + e.what();
        }
        co_return std::string("returned");
      }(),
      30s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "caught: disk on fire");
}

// A waiter is resumed on whichever worker the notifier's post lands on, possibly while the
// thread that parked it is still returning from the park. Two coroutines hand a turn back
// and forth through one queue on a two-thread runtime while a plain thread keeps the mutex
// contended (so every release is the slow, waking kind). The parked side's lock object must
// already be released when the mutex is, or the resumed coroutine's relock throws
// "Resource deadlock avoided" (or the lock is left unlocked twice).
TEST(WaitQueue, ResumedWaiterCanRelockAtOnceOnAnotherThread) {
  auto rt = Runtime::start(2, "kov-test");
  ASSERT_TRUE(rt);
  struct Turn {
    Mutex mu;
    WaitQueue q;
    uint64_t turn = 0;
  };
  auto t = std::make_shared<Turn>();
  constexpr uint64_t kRounds = 100000;
  std::atomic<bool> stop{false};
  std::thread contender([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      MutexLock g(t->mu);
    }
  });
  struct Side {
    std::atomic<bool> done{false};
    uint64_t rounds = 0;
    std::string error;
  };
  // Spawned on the plain executor (not a strand), as the network tasks are, so that the
  // resumption may run on the other worker while the parking thread is still inside wait().
  auto side = [](std::shared_ptr<Turn> t, uint64_t parity, Side& out) -> asio::awaitable<void> {
    try {
      for (;;) {
        UniqueLock lk(t->mu);
        while (t->turn % 2 != parity && t->turn < 2 * kRounds) {
          if (co_await t->q.wait(lk)) break;
          lk.lock();
        }
        if (t->turn >= 2 * kRounds || t->turn % 2 != parity) break;
        ++t->turn;
        ++out.rounds;
        t->q.notify_all();
      }
    } catch (const std::exception& e) {
      out.error = e.what();
      MutexLock g(t->mu);
      t->turn = 2 * kRounds;  // lets the other side finish
      t->q.notify_all();
    }
    out.done = true;
  };
  Side a, b;
  (*rt)->spawn(side(t, 0, a));
  (*rt)->spawn(side(t, 1, b));
  auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!(a.done && b.done) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  stop = true;
  contender.join();
  ASSERT_TRUE(a.done && b.done) << "the hand-over stalled";
  EXPECT_EQ(a.error, "");
  EXPECT_EQ(b.error, "");
  EXPECT_EQ(a.rounds, kRounds);
  EXPECT_EQ(b.rounds, kRounds);
}

// A condition and the queue its waiters wait in, owned by whoever waits.
struct Gate {
  Mutex mu;
  WaitQueue q;
  bool open KOV_GUARDED_BY(mu) = false;
};

asio::awaitable<void> pass(std::shared_ptr<Gate> g) {
  UniqueLock lk(g->mu);
  while (!g->open) {
    if (co_await g->q.wait(lk)) co_return;
    lk.lock();
  }
}

void open_gate(Gate& g) {
  MutexLock lk(g.mu);
  g.open = true;
  g.q.notify_all();
}

// Tasks, each on a strand of its own, race two waits that are woken at the same moment from
// another worker, so that the side that ends first cancels the other while that one resumes
// on another thread. Off a strand this crashed inside asio's cancellation (the waiters'
// owners freed, their slots cleared, while the other side emitted into them).
TEST(WaitQueue, PairsOnStrandsOfFourWorkersCancelEachOtherSafely) {
  using namespace asio::experimental::awaitable_operators;
  auto rt = Runtime::start(4, "kov-test");
  ASSERT_TRUE(rt);
  constexpr int kTasks = 8;
  constexpr int kRounds = 3000;
  std::atomic<int> done{0};
  for (int t = 0; t < kTasks; ++t) {
    auto plain = (*rt)->executor();
    asio::co_spawn(
        asio::make_strand(plain),
        [](asio::any_io_executor plain, std::atomic<int>& done) -> asio::awaitable<void> {
          for (int i = 0; i < kRounds; ++i) {
            auto a = std::make_shared<Gate>();
            auto b = std::make_shared<Gate>();
            asio::post(plain, [a, b] {
              open_gate(*a);
              open_gate(*b);
            });
            auto race = pass(std::move(a)) || pass(std::move(b));
            co_await std::move(race);
          }
          ++done;
        }(plain, done),
        asio::detached);
  }
  auto deadline = std::chrono::steady_clock::now() + 90s;
  while (done < kTasks && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(done.load(), kTasks);
}

// Whether a wait raced against a long timer comes through when its gate opens, the task
// on a strand or on the runtime's plain executor. With `open` false the gate stays shut,
// so that the task reaches its wait however late it runs (a sanitizer's slow start).
bool wait_against_timer(unsigned workers, bool on_strand, bool open = true) {
  using namespace asio::experimental::awaitable_operators;
  auto rt = Runtime::start(workers, "kov-test");
  if (!rt) return false;
  auto gate = std::make_shared<Gate>();
  std::atomic<bool> done{false};
  asio::any_io_executor ex = (*rt)->executor();
  if (on_strand) ex = asio::make_strand(ex);
  asio::co_spawn(
      ex,
      [](std::shared_ptr<Gate> gate, std::atomic<bool>& done) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 60s);
        auto race = pass(gate) || timer.async_wait(asio::use_awaitable);
        auto r = co_await std::move(race);
        done = r.index() == 0;
      }(gate, done),
      asio::detached);
  std::this_thread::sleep_for(20ms);
  if (open) open_gate(*gate);
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  return done;
}

// A wait that can be cancelled is refused off a strand only where two workers could run
// its task's halves at once.
TEST(WaitQueue, ACancellableWaitOffAStrandOfSeveralWorkersEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    unsigned workers;
    bool on_strand;
    bool ends_process;
  };
  const Case cases[] = {{4, false, true}, {2, false, true}, {4, true, false}, {1, false, false}};
  for (const auto& c : cases) {
    if (c.ends_process) {
      EXPECT_DEATH(wait_against_timer(c.workers, c.on_strand, /*open=*/false),
                   "fatal: a cancellable wait was awaited off a strand on a runtime of several workers")
          << c.workers << " workers";
    } else {
      EXPECT_TRUE(wait_against_timer(c.workers, c.on_strand)) << c.workers << " workers, strand " << c.on_strand;
    }
  }
}

TEST(AsyncMutex, TryLockRefusesWhileHeldAndWaitersAreServedInOrder) {
  auto rt = Runtime::start(2, "kov-test");
  ASSERT_TRUE(rt);
  AsyncMutex m;
  auto g = m.try_lock();
  ASSERT_TRUE(g);
  EXPECT_FALSE(m.try_lock());

  std::mutex order_mu;
  std::vector<int> order;
  std::atomic<int> done{0};
  for (int i = 0; i < 3; ++i) {
    (*rt)->spawn([](AsyncMutex& m, int i, std::mutex& mu, std::vector<int>& order,
                    std::atomic<int>& done) -> asio::awaitable<void> {
      auto g = co_await m.lock();
      EXPECT_TRUE(g);
      {
        std::lock_guard lk(mu);
        order.push_back(i);
      }
      ++done;
    }(m, i, order_mu, order, done));
    // Let each waiter queue before the next, so arrival order is known.
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(done.load(), 0);
  g.release();
  for (int i = 0; i < 400 && done < 3; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, CancelledWaitTakesNothing) {
  auto rt = Runtime::start(2, "kov-test");
  ASSERT_TRUE(rt);
  AsyncMutex m;
  auto g = m.try_lock();
  auto got = (*rt)->block_on(
      [](AsyncMutex& m) -> asio::awaitable<bool> { co_return bool(co_await m.lock()); }(m), 30ms);
  EXPECT_FALSE(got);
  std::this_thread::sleep_for(20ms);
  g.release();
  EXPECT_FALSE(m.is_locked());  // nobody left to hand it to
  EXPECT_TRUE(m.try_lock());
}

struct PipeCase {
  size_t bytes;
  size_t chunk;
};

TEST(DuplexPipe, CarriesBytesBothWaysWithBackPressureAndEnd) {
  auto rt = Runtime::start(2, "kov-test");
  ASSERT_TRUE(rt);
  for (auto c : {PipeCase{10, 3}, PipeCase{65536, 65536}, PipeCase{300000, 7000}}) {
    auto [a, b] = pipe::duplex();
    std::vector<uint8_t> data(c.bytes);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
    // The writer runs ahead by at most the buffer, then waits for the reader.
    std::atomic<bool> written{false};
    (*rt)->spawn([](ByteWriter& w, std::vector<uint8_t>& d, std::atomic<bool>& written,
                    size_t chunk) -> asio::awaitable<void> {
      for (size_t off = 0; off < d.size(); off += chunk) {
        auto s = co_await w.write_all(std::span(d).subspan(off, std::min(chunk, d.size() - off)));
        EXPECT_TRUE(s);
      }
      EXPECT_TRUE(co_await w.finish());
      written = true;
    }(*a.writer, data, written, c.chunk));
    if (c.bytes <= kPipeCapacity) {
      // Fits the buffer: the writer finishes without any reader.
      for (int i = 0; i < 400 && !written; ++i) std::this_thread::sleep_for(5ms);
      EXPECT_TRUE(written) << c.bytes;
    } else {
      std::this_thread::sleep_for(50ms);
      EXPECT_FALSE(written) << c.bytes;  // waits for the reader
    }
    auto got = (*rt)->block_on(b.reader->read_to_end(1 << 20), 5000ms);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, data);
    for (int i = 0; i < 200 && !written; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(written);
    // A reader at its end keeps reading 0.
    uint8_t one[1];
    auto again = (*rt)->block_on(b.reader->read_some(one), 1000ms);
    ASSERT_TRUE(again && *again);
    EXPECT_EQ(**again, 0u);
  }
}

TEST(DuplexPipe, ReadExactAndDroppedHalves) {
  auto rt = Runtime::start(2, "kov-test");
  ASSERT_TRUE(rt);
  auto [a, b] = pipe::duplex();
  auto r = (*rt)->block_on([](PipeEnd& a, PipeEnd& b) -> asio::awaitable<std::string> {
    EXPECT_TRUE(co_await b.writer->write_all(std::string_view("hello")));
    uint8_t buf[8];
    auto s = co_await a.reader->read_exact(std::span(buf, 5));
    EXPECT_TRUE(s);
    EXPECT_EQ(std::string(buf, buf + 5), "hello");
    b.writer.reset();  // a dropped writer is an end
    auto short_read = co_await a.reader->read_exact(std::span(buf, 1));
    co_return short_read ? std::string("ok") : short_read.error().text;
  }(a, b));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "stream finished early (0 bytes read)");
  b.reader.reset();
  auto w = (*rt)->block_on(a.writer->write_all(std::string_view("x")), 1000ms);
  ASSERT_TRUE(w);
  ASSERT_FALSE(*w);
  EXPECT_EQ(w->error().kind, IoKind::Closed);
  EXPECT_EQ(w->error().text, "broken pipe");
}

}  // namespace
}  // namespace kov
