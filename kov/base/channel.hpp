// A multi-producer channel of values between threads, bounded or not: by the count of the
// values waiting, and by their weight (the bytes they hold, as the channel's weigh
// function counts them).
//
// Senders and the receiver hold the channel by shared_ptr. The channel closes when close()
// is called or when every Sender handle is gone (then the receiver still gets what is
// queued, then `Closed`); a receiver that is gone makes sends fail (see Receiver).
//
// Sending never waits. A send may leave a waiting receiver asleep (Wake::Later), for the
// sender to wake it with wake() once it has queued a burst: the receiver then takes the
// burst in one recv_batch instead of a wake-up per value.
//
// Thread-safe: every operation takes the channel's own lock, and no value is moved,
// weighed or destroyed by the channel while a caller's lock is expected of it.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "kov/base/batch.hpp"
#include "kov/base/lockmarks.hpp"
#include "kov/base/mutex.hpp"

namespace kov {

enum class SendResult { Sent, Full, Closed };
enum class RecvStatus { Value, TimedOut, Closed };

// Whether a send wakes a receiver that waits for a value.
//  Now    at once;
//  Later  not yet: the sender wakes it later (Channel::wake). A receiver that is not
//         waiting takes what is queued when it next receives, either way.
enum class Wake { Now, Later };

template <class T>
class Channel {
 public:
  // The weight of one value; the same value must weigh the same while it waits.
  using Weigh = size_t (*)(const T&);

  // capacity 0 means unbounded. With max_bytes above 0 and a weigh function, the values
  // waiting together weigh at most max_bytes.
  explicit Channel(size_t capacity = 0, size_t max_bytes = 0, Weigh weigh = nullptr)
      : capacity_(capacity), max_bytes_(weigh ? max_bytes : 0), weigh_(weigh) {}

  // Never waits. Full when `capacity` values wait, or when this one would take their
  // weight past max_bytes; Closed once the channel is closed or its receiver is gone.
  SendResult try_send(T v, Wake wake = Wake::Now) KOV_EXCLUDES(mu_) {
    const size_t w = weight(v);
    UniqueLock lock(mu_);
    if (closed_ || receiver_gone_) return SendResult::Closed;
    if (capacity_ != 0 && q_.size() >= capacity_) return SendResult::Full;
    if (max_bytes_ != 0 && (w > max_bytes_ || bytes_ > max_bytes_ - w)) return SendResult::Full;
    bytes_ += w;
    q_.push_back(std::move(v));
    const bool notify = waiters_ != 0 && wake == Wake::Now;
    lock.unlock();
    if (notify) cv_.notify_one();
    return SendResult::Sent;
  }

  // Wakes a receiver that waits while values are queued (those sent with Wake::Later).
  void wake() KOV_EXCLUDES(mu_) {
    UniqueLock lock(mu_);
    const bool notify = waiters_ != 0 && !q_.empty();
    lock.unlock();
    if (notify) cv_.notify_one();
  }

  // Waits for a value; nothing once the channel is closed and drained.
  std::optional<T> recv() KOV_EXCLUDES(mu_) {
    UniqueLock lock(mu_);
    wait_locked(lock);
    return pop_locked();
  }

  // Waits at most until the deadline.
  RecvStatus recv_until(std::chrono::steady_clock::time_point deadline, T& out) KOV_EXCLUDES(mu_) {
    UniqueLock lock(mu_);
    ++waiters_;
    const bool ready = cv_.wait_until(lock, deadline, [&]() KOV_REQUIRES(mu_) { return !q_.empty() || closed_; });
    --waiters_;
    if (!ready) return RecvStatus::TimedOut;
    auto v = pop_locked();
    if (!v) return RecvStatus::Closed;
    out = std::move(*v);
    return RecvStatus::Value;
  }

  // A value when one is waiting.
  std::optional<T> try_recv() KOV_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return pop_locked();
  }

  // Waits for a value, then moves the values waiting into `out` (cleared first), oldest
  // first, as far as `limit` takes them with size_of counting their bytes (take_batch).
  // False once the channel is closed and drained.
  template <class SizeOf>
  bool recv_batch(std::vector<T>& out, BatchLimit limit, SizeOf&& size_of) KOV_EXCLUDES(mu_) {
    out.clear();
    UniqueLock lock(mu_);
    wait_locked(lock);
    take_batch(q_, out, limit, size_of);
    if (weigh_) {
      for (const T& v : out) bytes_ -= weight(v);
    }
    return !out.empty();
  }

  void close() KOV_EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  // The receiving side is gone: later sends fail with Closed and queued values are dropped
  // (destroyed after the lock).
  void close_receiver() KOV_EXCLUDES(mu_) {
    std::deque<T> drop;
    {
      MutexLock lock(mu_);
      receiver_gone_ = true;
      closed_ = true;
      drop.swap(q_);
      bytes_ = 0;
    }
    cv_.notify_all();
  }

  bool closed() const KOV_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return closed_;
  }

  size_t size() const KOV_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return q_.size();
  }

  // Tests only: the weight of the values waiting.
  size_t waiting_bytes_for_testing() const KOV_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return bytes_;
  }

 private:
  size_t weight(const T& v) const { return weigh_ ? weigh_(v) : 0; }

  // Waits until a value is queued or the channel is closed.
  void wait_locked(UniqueLock& lock) KOV_REQUIRES(mu_) {
    ++waiters_;
    cv_.wait(lock, [&]() KOV_REQUIRES(mu_) { return !q_.empty() || closed_; });
    --waiters_;
  }

  std::optional<T> pop_locked() KOV_REQUIRES(mu_) {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    bytes_ -= weight(v);
    return v;
  }

  const size_t capacity_;
  const size_t max_bytes_;
  const Weigh weigh_;
  mutable Mutex mu_;
  CondVar cv_;
  std::deque<T> q_ KOV_GUARDED_BY(mu_);
  size_t bytes_ KOV_GUARDED_BY(mu_) = 0;  // the weight of the values in q_
  size_t waiters_ KOV_GUARDED_BY(mu_) = 0;  // receivers waiting on cv_
  bool closed_ KOV_GUARDED_BY(mu_) = false;
  bool receiver_gone_ KOV_GUARDED_BY(mu_) = false;
};

namespace channel_detail {
// A token shared by all copies of one handle: its deleter ends that side of the channel
// once the last copy is dropped.
template <class T>
std::shared_ptr<void> side_token(const std::shared_ptr<Channel<T>>& ch, void (Channel<T>::*end)()) {
  return std::shared_ptr<void>(nullptr, [ch, end](void*) {
    if (ch) (ch.get()->*end)();
  });
}
}  // namespace channel_detail

// A sending handle: the channel closes when the last Sender copy is dropped.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<Channel<T>> ch)
      : ch_(std::move(ch)), token_(channel_detail::side_token(ch_, &Channel<T>::close)) {}
  // Closed on a handle with no channel.
  SendResult try_send(T v, Wake wake = Wake::Now) const {
    return ch_ ? ch_->try_send(std::move(v), wake) : SendResult::Closed;
  }
  void wake() const {
    if (ch_) ch_->wake();
  }
  const std::shared_ptr<Channel<T>>& channel() const { return ch_; }
  explicit operator bool() const { return static_cast<bool>(ch_); }

 private:
  std::shared_ptr<Channel<T>> ch_;
  std::shared_ptr<void> token_;  // shared by all copies; its deleter closes the channel
};

// A receiving handle: dropping it tells senders that nobody listens any more.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<Channel<T>> ch)
      : ch_(std::move(ch)), token_(channel_detail::side_token(ch_, &Channel<T>::close_receiver)) {}
  std::optional<T> recv() const { return ch_->recv(); }
  RecvStatus recv_until(std::chrono::steady_clock::time_point d, T& out) const { return ch_->recv_until(d, out); }
  std::optional<T> try_recv() const { return ch_->try_recv(); }
  template <class SizeOf>
  bool recv_batch(std::vector<T>& out, BatchLimit limit, SizeOf&& size_of) const {
    return ch_->recv_batch(out, limit, size_of);
  }
  const std::shared_ptr<Channel<T>>& channel() const { return ch_; }

 private:
  std::shared_ptr<Channel<T>> ch_;
  std::shared_ptr<void> token_;  // its deleter tells senders that nobody receives any more
};

// A connected pair.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity = 0, size_t max_bytes = 0,
                                               typename Channel<T>::Weigh weigh = nullptr) {
  auto ch = std::make_shared<Channel<T>>(capacity, max_bytes, weigh);
  return {Sender<T>(ch), Receiver<T>(ch)};
}

}  // namespace kov
