// The chunks a stream buffer holds for replay, and the bytes of one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "kov/nethost/stream_buffer.hpp"

namespace kov::nethost_feed {

// A held chunk's bytes, shared by the buffer and the events queued for its subscriber, and
// where they live.
struct Chunk {
  std::shared_ptr<const uint8_t[]> data;
  size_t size = 0;
  StreamBuffer::ChunkMemory memory;
  std::span<const uint8_t> bytes() const { return {data.get(), size}; }
};

// The chunks a stream buffer holds for replay, numbered from 0 in arrival order, the last
// `capacity` of them (as a SeqLog): first_seq() to next_seq() - 1. They sit in one vector,
// the oldest at `front_`, whose spent front is cut off once it is half of it; the vector
// keeps no room once the last chunk has left, nor much more room than it holds after a cut;
// once the stream has ended (seal) it keeps exactly the held chunks. Most ended streams
// hold a few small chunks, which a deque's smallest form would outweigh many times over for
// the row's whole life.
class HeldChunks {
 public:
  explicit HeldChunks(size_t capacity) : capacity_(capacity) {}

  uint64_t next_seq() const { return next_seq_; }
  size_t size() const { return v_.size() - front_; }
  bool empty() const { return size() == 0; }
  uint64_t first_seq() const { return next_seq_ - size(); }

  // Keeps `c` as the newest chunk and returns its number; those beyond the capacity then
  // leave, oldest first, each handed to leave(Chunk&&).
  template <class Leave>
  uint64_t push(Chunk c, Leave&& leave) {
    const uint64_t seq = next_seq_++;
    v_.push_back(std::move(c));
    while (size() > capacity_) leave(pop_oldest());
    return seq;
  }
  // Takes the oldest chunk out; one must be held.
  Chunk pop_oldest() {
    Chunk c = std::move(v_[front_++]);
    if (front_ == v_.size()) {
      front_ = 0;
      v_ = {};
    } else if (front_ >= kCutAt && front_ * 2 >= v_.size()) {
      v_.erase(v_.begin(), v_.begin() + static_cast<std::ptrdiff_t>(front_));
      front_ = 0;
      if (sealed_ || v_.capacity() > kSpareAt * v_.size()) v_.shrink_to_fit();
    }
    return c;
  }
  // No chunk is to come any more: the vector gives back the room it kept for more.
  void seal() {
    sealed_ = true;
    if (front_ > 0) v_.erase(v_.begin(), v_.begin() + static_cast<std::ptrdiff_t>(front_));
    front_ = 0;
    v_.shrink_to_fit();
  }
  // Calls f(seq, chunk) for every held chunk numbered from_seq or later, oldest first.
  template <class F>
  void for_each_from(uint64_t from_seq, F&& f) const {
    const uint64_t first = first_seq();
    uint64_t seq = std::max(from_seq, first);
    for (size_t i = front_ + static_cast<size_t>(seq - first); i < v_.size(); ++i, ++seq) f(seq, v_[i]);
  }

 private:
  // The spent front is cut off once it is this long and at least half of the vector, so
  // that cutting costs at most one move per chunk pushed.
  static constexpr size_t kCutAt = 32;
  // A cut vector whose room is this many times what it still holds gives the room back.
  // Taking out only the chunks beyond the capacity never leaves it so (after such a cut it
  // holds half its room); a budget that takes most of a stream's chunks does, and
  // the room it leaves would otherwise stay with the open stream uncounted (kChunkRecord
  // covers the room of held chunks only).
  static constexpr size_t kSpareAt = 4;

  const size_t capacity_;
  std::vector<Chunk> v_;
  size_t front_ = 0;
  uint64_t next_seq_ = 0;
  bool sealed_ = false;
};

}  // namespace kov::nethost_feed
