#include "kov/base/chunk_arena.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <utility>

namespace kov {

namespace {

// Maps one block-sized, block-aligned region (so that it can be one huge page); null when
// the system refuses.
uint8_t* map_block(size_t size) {
  // Map twice the size and keep the aligned middle.
  const size_t want = 2 * size;
  void* raw = mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  auto* r = static_cast<uint8_t*>(raw);
  const auto addr = reinterpret_cast<uintptr_t>(r);
  auto* aligned = reinterpret_cast<uint8_t*>((addr + size - 1) & ~(uintptr_t{size} - 1));
  if (aligned > r) munmap(r, static_cast<size_t>(aligned - r));
  if (uint8_t* end = aligned + size; end < r + want) munmap(end, static_cast<size_t>(r + want - end));
  // Advice only: without huge pages the block is faulted in page by page as before.
  (void)madvise(aligned, size, MADV_HUGEPAGE);
  return aligned;
}

}  // namespace

// The memory of released blocks, kept for the arena's next blocks while the arena is
// producing; shared by the arena and its blocks, since the last chunk of a block may be
// released on any thread, also after the arena's end.
//
// Two blocks, not one: a bounded replay spans a number of blocks that drifts by one as its
// chunks' sizes vary, so that now and then two blocks are released before the arena needs
// its next one and then none; with room for one, the second would go back to the system
// and the arena would fault in a fresh block the next time.
struct ChunkArena::Spare {
  static constexpr size_t kKept = 2;
  std::mutex mu;
  uint8_t* base[kKept] = {};  // guarded by mu; the kept blocks, the first count of them
  size_t count = 0;           // guarded by mu
  bool open = true;           // guarded by mu; false once trimmed or ended

  ~Spare() {
    for (size_t i = 0; i < count; ++i) munmap(base[i], kBlockSize);
  }

  // Keeps `b` if there is room and the arena is open; false: the caller unmaps it.
  bool keep(uint8_t* b) {
    std::lock_guard lk(mu);
    if (!open || count == kKept) return false;
    base[count++] = b;
    return true;
  }
  // The most recently kept block (the likeliest still in cache), or null.
  uint8_t* take() {
    std::lock_guard lk(mu);
    open = true;
    return count > 0 ? std::exchange(base[--count], nullptr) : nullptr;
  }
  void close() {
    uint8_t* b[kKept];
    size_t n;
    {
      std::lock_guard lk(mu);
      open = false;
      n = std::exchange(count, 0);
      for (size_t i = 0; i < n; ++i) b[i] = std::exchange(base[i], nullptr);
    }
    for (size_t i = 0; i < n; ++i) munmap(b[i], kBlockSize);
  }
};

struct ChunkArena::Block {
  uint8_t* base = nullptr;
  std::shared_ptr<Spare> spare;  // null: from operator new (mapping failed)

  explicit Block(const std::shared_ptr<Spare>& s) {
    base = s->take();
    if (!base) base = map_block(kBlockSize);
    if (!base) {
      base = static_cast<uint8_t*>(::operator new(kBlockSize));
      return;
    }
    spare = s;
  }
  ~Block() {
    if (!spare) {
      ::operator delete(base);
    } else if (!spare->keep(base)) {
      munmap(base, kBlockSize);
    }
  }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
};

std::span<uint8_t> ChunkArena::reserve(size_t max) {
  if (!cur_ || kBlockSize - used_ < max) {
    if (!spare_) spare_ = std::make_shared<Spare>();
    cur_.reset();  // released now, its memory serves the new block
    cur_ = std::make_shared<Block>(spare_);
    used_ = 0;
  }
  return {cur_->base + used_, max};
}

std::shared_ptr<const uint8_t[]> ChunkArena::commit(size_t n) {
  const uint8_t* p = cur_->base + used_;
  used_ += (n + 63) & ~size_t{63};  // chunks start on cache lines
  if (used_ > kBlockSize) used_ = kBlockSize;
  return std::shared_ptr<const uint8_t[]>(cur_, p);
}

void ChunkArena::trim() {
  if (spare_) spare_->close();
  if (!cur_) return;
  if (cur_->spare) {
    const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t keep = (used_ + page - 1) / page * page;
    if (keep < kBlockSize) (void)madvise(cur_->base + keep, kBlockSize - keep, MADV_DONTNEED);
  }
  cur_.reset();
  used_ = 0;
}

}  // namespace kov
