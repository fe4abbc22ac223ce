#include "kov/base/chunk_arena.hpp"

#include <sys/mman.h>
#include <unistd.h>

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
  // Advice only: where huge pages are not to be had, the block is faulted in page by page.
  (void)madvise(aligned, size, MADV_HUGEPAGE);
  return aligned;
}

}  // namespace

// ------------------------------------------------------------------ Pool

ChunkArena::Pool::Pool(size_t blocks) : limit_(blocks) { kept_.reserve(blocks); }

ChunkArena::Pool::~Pool() {
  for (uint8_t* b : kept_) munmap(b, kBlockSize);
}

size_t ChunkArena::Pool::kept() const {
  MutexLock lk(mu_);
  return kept_.size();
}

bool ChunkArena::Pool::keep(uint8_t* b) {
  MutexLock lk(mu_);
  if (!open_ || kept_.size() >= limit_) return false;
  kept_.push_back(b);
  return true;
}

uint8_t* ChunkArena::Pool::take() {
  MutexLock lk(mu_);
  open_ = true;
  if (kept_.empty()) return nullptr;
  uint8_t* b = kept_.back();
  kept_.pop_back();
  return b;
}

void ChunkArena::Pool::close() {
  std::vector<uint8_t*> gone;
  {
    MutexLock lk(mu_);
    open_ = false;
    gone.swap(kept_);
  }
  for (uint8_t* b : gone) munmap(b, kBlockSize);
}

// ------------------------------------------------------------------ blocks

struct ChunkArena::Block {
  uint8_t* base = nullptr;
  std::shared_ptr<Pool> pool;  // null: from operator new (mapping failed)

  explicit Block(const std::shared_ptr<Pool>& p) {
    base = p->take();
    if (!base) base = map_block(kBlockSize);
    if (!base) {
      base = static_cast<uint8_t*>(::operator new(kBlockSize));
      return;
    }
    pool = p;
  }
  ~Block() {
    if (!pool) {
      ::operator delete(base);
    } else if (!pool->keep(base)) {
      munmap(base, kBlockSize);
    }
  }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
};

// ------------------------------------------------------------------ ChunkArena

ChunkArena::ChunkArena() : pool_(std::make_shared<Pool>(2)), own_pool_(true) {}

ChunkArena::ChunkArena(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

std::span<uint8_t> ChunkArena::reserve(size_t max) {
  if (!hold_) hold_ = cur_.lock();
  if (!hold_ || kBlockSize - used_ < max) {
    hold_.reset();  // released now, its memory serves the new block
    hold_ = std::make_shared<Block>(pool_);
    cur_ = hold_;
    base_ = hold_->base;
    used_ = 0;
  }
  return {base_ + used_, max};
}

std::shared_ptr<const uint8_t[]> ChunkArena::commit(size_t n) {
  const uint8_t* p = base_ + used_;
  used_ += (n + 63) & ~size_t{63};  // chunks start on cache lines
  if (used_ > kBlockSize) used_ = kBlockSize;
  block_id_ = hold_.get();
  return std::shared_ptr<const uint8_t[]>(std::exchange(hold_, nullptr), p);
}

void ChunkArena::trim() {
  if (own_pool_) pool_->close();
  hold_.reset();
  if (auto cur = cur_.lock(); cur && cur->pool) {
    const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t keep = (used_ + page - 1) / page * page;
    if (keep < kBlockSize) (void)madvise(cur->base + keep, kBlockSize - keep, MADV_DONTNEED);
  }
  cur_.reset();
  base_ = nullptr;
  used_ = 0;
}

}  // namespace kov
