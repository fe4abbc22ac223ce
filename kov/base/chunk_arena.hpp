// Byte chunks carved one after another out of 2 MiB blocks, for a producer that keeps
// much of what it receives (a stream's replay buffer): fresh memory is costly to fault in
// page by page, so each block asks the kernel for a huge page and the chunks share it.
//
// A chunk is a shared pointer that keeps its block alive. When the arena has moved on and
// a block's last chunk is released (on any thread), the arena keeps that block's memory
// for its next blocks, two blocks at most: a producer whose old chunks age out as it goes
// (a bounded replay buffer) then reuses faulted-in memory instead of mapping and zeroing
// a fresh huge page for every 2 MiB. Other released blocks go back to the system, and so
// do the kept ones at trim() and at the arena's end. Not thread-safe: one arena per
// producer. Chunks may be read and released from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace kov {

class ChunkArena {
 public:
  static constexpr size_t kBlockSize = size_t{2} << 20;

  ChunkArena() = default;
  ~ChunkArena() { trim(); }
  ChunkArena(const ChunkArena&) = delete;
  ChunkArena& operator=(const ChunkArena&) = delete;

  // Writable room for up to `max` bytes (1 ≤ max ≤ kBlockSize): the free end of the
  // current block, or the start of a new one when that is shorter. Valid until the next
  // reserve or commit.
  std::span<uint8_t> reserve(size_t max);
  // The first `n` bytes of the last reservation become a chunk; the rest of it stays free.
  std::shared_ptr<const uint8_t[]> commit(size_t n);
  // Returns the unused end of the current block and any kept block to the system and
  // starts afresh next time (for a producer that has stopped, so an idle arena holds no
  // more than its chunks).
  void trim();

 private:
  struct Block;
  struct Spare;
  std::shared_ptr<Block> cur_;
  std::shared_ptr<Spare> spare_;
  size_t used_ = 0;
};

}  // namespace kov
