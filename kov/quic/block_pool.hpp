// Blocks of kChunk bytes kept for reuse by the send queues and receive buffers of one
// endpoint's streams. Bytes move through a stream at line rate in 64 KiB blocks; freeing
// each block and allocating a fresh one would keep the allocator growing and trimming the
// heap, and every fresh block would fault its pages in again.
//
// Contract:
//   - take() gives an empty block whose capacity is at least kChunk, so that appending up
//     to kChunk bytes never moves its memory (RecvBuffer relies on this).
//   - give() keeps a block of at least kChunk capacity while fewer than kMaxSpare are
//     kept; any other block is freed.
//   - Thread-safe with a lock of its own: writers take blocks without the endpoint's lock.
//     The pool's lock may be taken with the endpoint's held, never the other way round;
//     nothing else is ever called with it held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "kov/base/lockmarks.hpp"
#include "kov/base/mutex.hpp"

namespace kov::quic {

// The size of a stream's send and receive blocks.
inline constexpr size_t kChunk = 64 * 1024;

class BlockPool {
 public:
  static constexpr size_t kMaxSpare = 256;

  std::vector<uint8_t> take() {
    std::vector<uint8_t> v;
    {
      MutexLock lk(mu_);
      if (!spare_.empty()) {
        v = std::move(spare_.back());  // the last given back: the likeliest to be in cache
        spare_.pop_back();
      } else {
        ++made_;
      }
    }
    v.clear();
    v.reserve(kChunk);
    return v;
  }

  void give(std::vector<uint8_t>&& v) {
    if (v.capacity() < kChunk) return;
    MutexLock lk(mu_);
    if (spare_.size() < kMaxSpare) spare_.push_back(std::move(v));
  }

  // Blocks kept for reuse.
  size_t spare() const {
    MutexLock lk(mu_);
    return spare_.size();
  }
  // Blocks take() has allocated rather than reused.
  uint64_t made() const {
    MutexLock lk(mu_);
    return made_;
  }

 private:
  mutable Mutex mu_;
  std::vector<std::vector<uint8_t>> spare_ KOV_GUARDED_BY(mu_);
  uint64_t made_ KOV_GUARDED_BY(mu_) = 0;
};

}  // namespace kov::quic
