// Byte chunks carved one after another out of 2 MiB blocks, for a producer that keeps
// much of what it receives (a stream's replay buffer): fresh memory is costly to fault in
// page by page, so each block asks the kernel for a huge page and the chunks share it.
//
// A chunk is a shared pointer that keeps its block alive, and only the chunks do: the
// arena holds its current block only from a reservation to its commit, so a block whose
// every chunk has been released (on any thread) is gone even while the arena would carve
// its next chunk from it, and a producer that waits between chunks pins no block of its
// own. A released block's memory goes to the arena's pool, which keeps a few blocks for the
// next blocks of the arenas that share it: a producer whose old chunks age out as it goes
// (a bounded replay buffer) then reuses faulted-in memory instead of mapping and zeroing a
// fresh huge page for every 2 MiB. Blocks beyond what the pool keeps go back to the system.
//
// An arena is not thread-safe: one arena per producer. Chunks may be read and released
// from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kov/base/mutex.hpp"

namespace kov {

class ChunkArena {
 public:
  static constexpr size_t kBlockSize = size_t{2} << 20;

  // The memory of released blocks, up to `blocks` of them, for the next blocks of the
  // arenas made with it. Thread-safe; shared by its arenas and their blocks, since the last
  // chunk of a block may be released after its arena's end. What it keeps goes back to the
  // system when the pool goes.
  class Pool {
   public:
    explicit Pool(size_t blocks);
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Blocks kept now.
    size_t kept() const;

   private:
    friend class ChunkArena;
    // Keeps `b` if there is room and the pool is open; false: the caller unmaps it.
    bool keep(uint8_t* b);
    // The most recently kept block (the likeliest still in cache), or null; opens the pool.
    uint8_t* take();
    // Gives back every kept block and keeps none until the next take().
    void close();

    const size_t limit_;
    mutable Mutex mu_;
    std::vector<uint8_t*> kept_ KOV_GUARDED_BY(mu_);
    bool open_ KOV_GUARDED_BY(mu_) = true;
  };

  // An arena with a pool of its own that keeps two blocks (a bounded replay spans a number
  // of blocks that drifts by one as its chunks' sizes vary, so that now and then two blocks
  // are released before the arena needs its next one); trim() and the arena's end give them
  // back to the system.
  ChunkArena();
  // An arena whose released blocks go to `pool`, shared with other arenas; trim() leaves
  // what the pool keeps.
  explicit ChunkArena(std::shared_ptr<Pool> pool);
  ~ChunkArena() { trim(); }
  ChunkArena(const ChunkArena&) = delete;
  ChunkArena& operator=(const ChunkArena&) = delete;

  // Writable room for up to `max` bytes (1 ≤ max ≤ kBlockSize): the free end of the
  // current block, or the start of a new one when that is shorter or the current block is
  // gone. Valid until the next reserve or commit.
  std::span<uint8_t> reserve(size_t max);
  // The first `n` bytes of the last reservation become a chunk; the rest of it stays free.
  std::shared_ptr<const uint8_t[]> commit(size_t n);
  // The block the last commit carved its chunk from, as an identity only (which chunks
  // share one block, and so pin it together); null before any commit.
  const void* block() const { return block_id_; }
  // Returns the unused end of the current block to the system and starts afresh next time;
  // an arena with a pool of its own also gives back what its pool keeps (for a producer
  // that has stopped, so an idle arena holds no more than its chunks).
  void trim();

 private:
  struct Block;
  std::shared_ptr<Pool> pool_;
  bool own_pool_ = false;
  std::weak_ptr<Block> cur_;    // while a chunk of it is held
  std::shared_ptr<Block> hold_; // from a reservation in a new block to its commit
  uint8_t* base_ = nullptr;     // of the current block
  const void* block_id_ = nullptr;
  size_t used_ = 0;
};

}  // namespace kov
