// Byte chunks carved one after another out of 2 MiB blocks, for a producer that keeps
// much of what it receives (a stream's replay buffer): fresh memory is costly to fault in
// page by page, so each block asks the kernel for a huge page and the chunks share it.
//
// A chunk is a shared pointer that keeps its block alive; a block goes back to the system
// when the arena has moved on and its last chunk is released. Not thread-safe: one arena
// per producer. Chunks may be read from any thread.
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
  // Returns the unused end of the current block to the system and starts afresh next time
  // (for a producer that has stopped, so an idle block holds no more than its chunks).
  void trim();

 private:
  struct Block;
  std::shared_ptr<Block> cur_;
  size_t used_ = 0;
};

}  // namespace kov
