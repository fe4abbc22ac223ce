// A log of values numbered from 0 in the order they come, that keeps the newest of them
// for replay: the table behind a subscription that may start from any number.
//
// Values leave only from the oldest end (beyond the capacity, or when the owner lets the
// oldest go), so the held values are always numbered one after another: first_seq() to
// next_seq() - 1. A number is never given twice, whatever has left.
//
// Not thread-safe: the log is a member of its owner, under its owner's lock. What the log
// holds for subscribers beyond the numbering (who is subscribed, what is queued for whom,
// what a full queue means) is the owner's: the owners differ there on purpose.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

namespace kov {

template <class T>
class SeqLog {
 public:
  // Keeps at most `capacity` values.
  explicit SeqLog(size_t capacity) : capacity_(capacity) {}

  // The number the next value gets: how many values have been pushed.
  uint64_t next_seq() const { return next_seq_; }
  // The number of the oldest held value; next_seq() when none is held.
  uint64_t first_seq() const { return next_seq_ - held_.size(); }
  size_t size() const { return held_.size(); }
  bool empty() const { return held_.empty(); }
  size_t capacity() const { return capacity_; }

  // Keeps v as the newest value, numbered next_seq(), and returns that number. The values
  // beyond the capacity then leave, oldest first, each handed to leave(T&&).
  template <class Leave>
  uint64_t push(T v, Leave&& leave) {
    const uint64_t seq = next_seq_++;
    held_.push_back(std::move(v));
    while (held_.size() > capacity_) leave(pop_oldest());
    return seq;
  }
  uint64_t push(T v) {
    return push(std::move(v), [](T&&) {});
  }

  // The oldest held value; the log must hold one.
  const T& oldest() const { return held_.front(); }
  // Takes the oldest held value out; the log must hold one.
  T pop_oldest() {
    T v = std::move(held_.front());
    held_.pop_front();
    return v;
  }

  // Calls f(seq, value) for every held value numbered from_seq or later, oldest first.
  template <class F>
  void for_each_from(uint64_t from_seq, F&& f) const {
    const uint64_t first = first_seq();
    uint64_t seq = from_seq > first ? from_seq : first;
    if (seq >= next_seq_) return;
    for (auto it = held_.begin() + static_cast<std::ptrdiff_t>(seq - first); it != held_.end(); ++it, ++seq) f(seq, *it);
  }

 private:
  const size_t capacity_;
  std::deque<T> held_;
  uint64_t next_seq_ = 0;
};

}  // namespace kov
