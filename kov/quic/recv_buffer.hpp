// The receiving side of one stream: the bytes ngtcp2 delivered, in order, that the reader
// has not consumed yet, in blocks of kChunk bytes taken from the endpoint's pool (and a
// small one of its own for a few bytes that arrive into an empty buffer). Blocks
// are filled in place and handed back as the reader empties them, so a byte is copied once
// in (append) and once out (by the reader from peek's spans).
//
// Contract:
//   - Every call is made with the owner's lock held (the engine's: the endpoint's mutex).
//   - peek() points into the held blocks. Those bytes stay where they are until consume()
//     or drop(): append() only adds behind them, and a block never grows past the capacity
//     it was taken with, so its memory never moves. A single reader may therefore copy them
//     out without the lock, provided nothing consumes or drops them meanwhile.
//   - Blocks go back to the pool as soon as every byte in them is consumed, or at drop().
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <utility>
#include <vector>

#include "kov/quic/block_pool.hpp"

namespace kov::quic {

class RecvBuffer {
 public:
  // Bytes held, not yet consumed.
  size_t unread() const { return unread_; }

  // Held bytes that arrive into an empty buffer fewer than this at a time take a block of
  // their own size rather than one of the pool's: a stream whose reader has not come yet
  // then pins what it holds, not a whole block (a peer may hold thousands of streams with
  // a byte or two on each).
  static constexpr size_t kSmall = kChunk / 16;

  // Holds `n` more bytes from `p`, behind those held.
  void append(BlockPool& pool, const uint8_t* p, size_t n) {
    if (blocks_.empty() && n > 0 && n < kSmall) {
      std::vector<uint8_t> own;
      own.reserve(n);
      blocks_.push_back(std::move(own));
    }
    unread_ += n;
    while (n > 0) {
      if (blocks_.empty() || blocks_.back().size() == room_of(blocks_.back())) blocks_.push_back(pool.take());
      auto& b = blocks_.back();
      const size_t k = std::min(n, room_of(b) - b.size());
      b.insert(b.end(), p, p + k);
      p += k;
      n -= k;
    }
  }

  // Where the next `n` bytes to read lie (n <= unread()), as at most spans.size() spans
  // into the held blocks, `count` of them; returns the bytes they cover (fewer than `n`
  // when the spans ran out).
  size_t peek(size_t n, std::span<std::span<const uint8_t>> spans, size_t& count) const {
    size_t got = 0, off = head_;
    count = 0;
    for (size_t i = 0; i < blocks_.size() && got < n && count < spans.size(); ++i, off = 0) {
      const auto& b = blocks_[i];
      const size_t k = std::min(n - got, b.size() - off);
      spans[count++] = std::span<const uint8_t>(b.data() + off, k);
      got += k;
    }
    return got;
  }

  // Drops the first `n` bytes held (n <= unread()), handing emptied blocks back.
  void consume(BlockPool& pool, size_t n) {
    unread_ -= n;
    while (n > 0) {
      auto& b = blocks_.front();
      const size_t k = std::min(n, b.size() - head_);
      head_ += k;
      n -= k;
      if (head_ == b.size()) {
        pool.give(std::move(b));
        blocks_.pop_front();
        head_ = 0;
      }
    }
  }

  // Drops everything held, handing every block back.
  void drop(BlockPool& pool) {
    for (auto& b : blocks_) pool.give(std::move(b));
    blocks_.clear();
    head_ = 0;
    unread_ = 0;
  }

 private:
  // What a block may hold: it never grows past the capacity it was taken with.
  static size_t room_of(const std::vector<uint8_t>& b) { return std::min(b.capacity(), kChunk); }

  std::deque<std::vector<uint8_t>> blocks_;
  size_t head_ = 0;    // bytes of blocks_.front() already consumed
  size_t unread_ = 0;
};

}  // namespace kov::quic
