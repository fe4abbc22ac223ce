// The mutexes, scoped locks and condition variable that the lock marks (lockmarks.hpp)
// name. They are std::mutex, std::shared_mutex, std::lock_guard, std::unique_lock,
// std::shared_lock and std::condition_variable with the marks that let Clang's
// -Wthread-safety follow who holds what: every call is an inline call to the standard
// type, and no type holds more than the standard one does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "kov/base/lockmarks.hpp"

namespace kov {

class KOV_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() KOV_ACQUIRE() { mu_.lock(); }
  void unlock() KOV_RELEASE() { mu_.unlock(); }
  bool try_lock() KOV_TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // Tells the analysis that the caller holds this mutex where it cannot see it taken (a
  // callback that runs under a lock its caller took). Checks nothing at run time.
  void assert_held() const KOV_ASSERT_CAPABILITY(this) {}

  // The standard mutex inside, for the condition variable and the coroutine wait queue.
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

// Holds the mutex from construction to destruction (std::lock_guard).
class KOV_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) KOV_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  // Takes over the mutex the caller holds.
  MutexLock(Mutex& mu, std::adopt_lock_t) KOV_REQUIRES(mu) : mu_(mu) {}
  ~MutexLock() KOV_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// A lock that can be released and taken again while it lives, and that a condition
// variable or a WaitQueue waits with (std::unique_lock).
class KOV_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mu) KOV_ACQUIRE(mu) : mu_(&mu), lk_(mu.native()) {}
  // Names the mutex without taking it.
  UniqueLock(Mutex& mu, std::defer_lock_t) KOV_EXCLUDES(mu) : mu_(&mu), lk_(mu.native(), std::defer_lock) {}
  // Takes over the mutex the caller holds.
  UniqueLock(Mutex& mu, std::adopt_lock_t) KOV_REQUIRES(mu) : mu_(&mu), lk_(mu.native(), std::adopt_lock) {}
  ~UniqueLock() KOV_RELEASE() {}
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void lock() KOV_ACQUIRE() { lk_.lock(); }
  void unlock() KOV_RELEASE() { lk_.unlock(); }
  bool try_lock() KOV_TRY_ACQUIRE(true) { return lk_.try_lock(); }
  bool owns_lock() const { return lk_.owns_lock(); }
  Mutex* mutex() const { return mu_; }

  // Gives up the ownership of the mutex, which stays held, and returns it for the caller
  // to unlock: the lock keeps naming it (unlocked, so `lock()` takes it again). For a wait
  // that must leave the lock object untouched once the mutex is free.
  Mutex* disown() {
    std::mutex* held = lk_.release();
    lk_ = std::unique_lock<std::mutex>(*held, std::defer_lock);
    return mu_;
  }

  // The standard lock inside, for the condition variable and the coroutine wait queue.
  std::unique_lock<std::mutex>& native() { return lk_; }

 private:
  Mutex* mu_;
  std::unique_lock<std::mutex> lk_;
};

// A mutex with shared holders besides the exclusive one (std::shared_mutex): readers take
// it with ReaderLock, the writer with WriterLock.
class KOV_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() KOV_ACQUIRE() { mu_.lock(); }
  void unlock() KOV_RELEASE() { mu_.unlock(); }
  bool try_lock() KOV_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void lock_shared() KOV_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() KOV_RELEASE_SHARED() { mu_.unlock_shared(); }
  bool try_lock_shared() KOV_TRY_ACQUIRE_SHARED(true) { return mu_.try_lock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a SharedMutex shared from construction to destruction (std::shared_lock).
class KOV_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) KOV_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() KOV_RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex exclusively from construction to destruction (std::lock_guard).
class KOV_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) KOV_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() KOV_RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Waits on a UniqueLock (std::condition_variable). The lock is held again when a wait
// returns, as the analysis assumes of a call that neither takes nor releases it. A
// predicate that reads guarded members is marked KOV_REQUIRES(the mutex).
class CondVar {
 public:
  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  void wait(UniqueLock& lk) { cv_.wait(lk.native()); }
  template <class Pred>
  void wait(UniqueLock& lk, Pred pred) {
    cv_.wait(lk.native(), std::move(pred));
  }
  template <class Clock, class Duration>
  std::cv_status wait_until(UniqueLock& lk, const std::chrono::time_point<Clock, Duration>& t) {
    return cv_.wait_until(lk.native(), t);
  }
  template <class Clock, class Duration, class Pred>
  bool wait_until(UniqueLock& lk, const std::chrono::time_point<Clock, Duration>& t, Pred pred) {
    return cv_.wait_until(lk.native(), t, std::move(pred));
  }
  template <class Rep, class Period>
  std::cv_status wait_for(UniqueLock& lk, const std::chrono::duration<Rep, Period>& d) {
    return cv_.wait_for(lk.native(), d);
  }
  template <class Rep, class Period, class Pred>
  bool wait_for(UniqueLock& lk, const std::chrono::duration<Rep, Period>& d, Pred pred) {
    return cv_.wait_for(lk.native(), d, std::move(pred));
  }

 private:
  std::condition_variable cv_;
};

}  // namespace kov
