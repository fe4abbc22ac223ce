// A multi-producer channel of values between threads, bounded or not: by the count of the
// values waiting, and by their weight (the bytes they hold, as the channel's weigh
// function counts them).
//
// Senders and the receiver hold the channel by shared_ptr. The channel closes when close()
// is called or when every Sender handle is gone (then the receiver still gets what is
// queued, then `Closed`); a receiver that is gone makes sends fail (see Receiver).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kov {

enum class SendResult { Sent, Full, Closed };
enum class RecvStatus { Value, TimedOut, Closed };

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
  // weight past max_bytes.
  SendResult try_send(T v) {
    const size_t w = weight(v);
    std::unique_lock lock(mu_);
    if (closed_ || receiver_gone_) return SendResult::Closed;
    if (capacity_ != 0 && q_.size() >= capacity_) return SendResult::Full;
    if (max_bytes_ != 0 && (w > max_bytes_ || bytes_ > max_bytes_ - w)) return SendResult::Full;
    bytes_ += w;
    q_.push_back(std::move(v));
    lock.unlock();
    cv_.notify_one();
    return SendResult::Sent;
  }

  // Waits for a value; nothing once the channel is closed and drained.
  std::optional<T> recv() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !q_.empty() || closed_; });
    return pop_locked();
  }

  // Waits at most until the deadline.
  RecvStatus recv_until(std::chrono::steady_clock::time_point deadline, T& out) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, deadline, [&] { return !q_.empty() || closed_; })) return RecvStatus::TimedOut;
    auto v = pop_locked();
    if (!v) return RecvStatus::Closed;
    out = std::move(*v);
    return RecvStatus::Value;
  }

  // A value when one is waiting.
  std::optional<T> try_recv() {
    std::lock_guard lock(mu_);
    return pop_locked();
  }

  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  // The receiving side is gone: later sends fail with Closed and queued values are dropped.
  void close_receiver() {
    std::deque<T> drop;
    {
      std::lock_guard lock(mu_);
      receiver_gone_ = true;
      closed_ = true;
      drop.swap(q_);
      bytes_ = 0;
    }
    cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  size_t size() const {
    std::lock_guard lock(mu_);
    return q_.size();
  }

  // Tests only: the weight of the values waiting.
  size_t waiting_bytes_for_testing() const {
    std::lock_guard lock(mu_);
    return bytes_;
  }

 private:
  size_t weight(const T& v) const { return weigh_ ? weigh_(v) : 0; }

  std::optional<T> pop_locked() {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    bytes_ -= weight(v);
    return v;
  }

  const size_t capacity_;
  const size_t max_bytes_;
  const Weigh weigh_;
  size_t bytes_ = 0;  // the weight of the values in q_
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  bool closed_ = false;
  bool receiver_gone_ = false;
};

// A sending handle: the channel closes when the last Sender copy is dropped.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<Channel<T>> ch)
      : ch_(std::move(ch)), token_(std::shared_ptr<void>(nullptr, [c = ch_](void*) {
          if (c) c->close();
        })) {}
  SendResult try_send(T v) const { return ch_ ? ch_->try_send(std::move(v)) : SendResult::Closed; }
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
      : ch_(std::move(ch)), token_(std::shared_ptr<void>(nullptr, [c = ch_](void*) {
          if (c) c->close_receiver();
        })) {}
  std::optional<T> recv() const { return ch_->recv(); }
  RecvStatus recv_until(std::chrono::steady_clock::time_point d, T& out) const { return ch_->recv_until(d, out); }
  std::optional<T> try_recv() const { return ch_->try_recv(); }
  const std::shared_ptr<Channel<T>>& channel() const { return ch_; }

 private:
  std::shared_ptr<Channel<T>> ch_;
  std::shared_ptr<void> token_;
};

// A connected pair.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity = 0, size_t max_bytes = 0,
                                               typename Channel<T>::Weigh weigh = nullptr) {
  auto ch = std::make_shared<Channel<T>>(capacity, max_bytes, weigh);
  return {Sender<T>(ch), Receiver<T>(ch)};
}

}  // namespace kov
