#include "kov/base/chunk_arena.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

namespace kov {

struct ChunkArena::Block {
  uint8_t* base = nullptr;
  bool mapped = false;  // from mmap (else from operator new, when mapping failed)

  Block() {
    // Map twice the size and keep the aligned middle, so the block is one huge page.
    const size_t want = 2 * kBlockSize;
    void* raw = mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) {
      base = static_cast<uint8_t*>(::operator new(kBlockSize));
      return;
    }
    auto* r = static_cast<uint8_t*>(raw);
    const auto addr = reinterpret_cast<uintptr_t>(r);
    auto* aligned = reinterpret_cast<uint8_t*>((addr + kBlockSize - 1) & ~(uintptr_t{kBlockSize} - 1));
    if (aligned > r) munmap(r, static_cast<size_t>(aligned - r));
    if (uint8_t* end = aligned + kBlockSize; end < r + want) munmap(end, static_cast<size_t>(r + want - end));
    // Advice only: without huge pages the block is faulted in page by page as before.
    (void)madvise(aligned, kBlockSize, MADV_HUGEPAGE);
    base = aligned;
    mapped = true;
  }
  ~Block() {
    if (mapped) {
      munmap(base, kBlockSize);
    } else {
      ::operator delete(base);
    }
  }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
};

std::span<uint8_t> ChunkArena::reserve(size_t max) {
  if (!cur_ || kBlockSize - used_ < max) {
    cur_ = std::make_shared<Block>();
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
  if (!cur_) return;
  if (cur_->mapped) {
    const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t keep = (used_ + page - 1) / page * page;
    if (keep < kBlockSize) (void)madvise(cur_->base + keep, kBlockSize - keep, MADV_DONTNEED);
  }
  cur_.reset();
  used_ = 0;
}

}  // namespace kov
