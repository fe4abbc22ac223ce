/*
 * Numbers the chunks received on one stream, holds them for replay and queues them as events for
 * the current subscriber, if there is one. The state sits in a shared core under one mutex, where
 * push, finish and subscribe append events and kick the feed that writes them out. Those three
 * report to the budget, if one is set, only after that mutex is released, because the budget takes
 * its own lock first and then the buffer's.
 */
#include "kov/nethost/stream_buffer.hpp"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "kov/base/mutex.hpp"
#include "kov/nethost/feed.hpp"
#include "kov/nethost/held_chunks.hpp"
#include "kov/nethost/stream_budget.hpp"
#include "kov/nethost/stream_buffer_core.hpp"

namespace kov {

StreamBuffer::StreamBuffer(uint64_t stream_id, size_t capacity)
    : core_(std::make_shared<Core>(stream_id, 0, capacity)) {}

StreamBuffer::StreamBuffer(uint64_t stream_id, uint64_t conn_id, std::shared_ptr<StreamBudget> budget,
                           size_t capacity)
    : core_(std::make_shared<Core>(stream_id, conn_id, capacity)), budget_(std::move(budget)) {}

StreamBuffer::~StreamBuffer() {
  nethost_feed::close_feed(*core_);
  if (budget_) budget_->forget(core_->stream_id);
}

void StreamBuffer::push(std::span<const uint8_t> bytes) {
  auto copy = std::make_shared_for_overwrite<uint8_t[]>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), copy.get());
  push(std::move(copy), bytes.size(), ChunkMemory{bytes.size(), nullptr});
}

void StreamBuffer::push(std::shared_ptr<const uint8_t[]> bytes, size_t size, ChunkMemory memory) {
  Chunk chunk{std::move(bytes), size, memory};
  std::vector<Chunk> dropped;  // released after the lock
  {
    UniqueLock lk(core_->mu);
    // The held copy and the queued event share the same bytes, so the event stays whole even if
    // capacity or the budget drops the held chunk before it is written.
    const uint64_t seq = core_->hold(chunk, dropped);
    if (core_->subscriber) {
      core_->queue.push_back({core_->subscriber, {seq, std::move(chunk)}});
      nethost_feed::kick(*core_);
    } else {
      // A single chunk that went to no subscriber moves the whole stream to a later place in the
      // budget's release order.
      core_->handed_all = false;
    }
  }
  if (budget_) budget_->refresh(core_);
}

void StreamBuffer::finish() {
  {
    UniqueLock lk(core_->mu);
    if (core_->finished) return;
    core_->finished = true;
    core_->chunks.seal();
    if (core_->subscriber) {
      core_->queue.push_back({core_->subscriber, {core_->chunks.next_seq(), {}}});
      nethost_feed::kick(*core_);
    }
  }
  if (budget_) budget_->refresh(core_);
}

Status StreamBuffer::subscribe(ConnWriterPtr writer, uint64_t from_seq) {
  Result<ConnWriterPtr> replaced;  // released after the lock
  {
    MutexLock lk(core_->mu);
    replaced = nethost_feed::take_subscriber(core_, writer);
    if (!replaced) return std::unexpected(std::move(replaced.error()));
    if (!core_->subscriber) return {};
    core_->chunks.for_each_from(from_seq, [&](uint64_t seq, const Chunk& bytes) {
      core_->mu.assert_held();  // called in place, under the lock above
      core_->queue.push_back({core_->subscriber, {seq, bytes}});
    });
    // With chunks 4 to 9 held, from_seq 4 queues them all and sets the flag; from_seq 6 skips 4
    // and 5, so the flag stays as it was.
    if (core_->chunks.empty() || core_->chunks.first_seq() >= from_seq) core_->handed_all = true;
    if (core_->finished) core_->queue.push_back({core_->subscriber, {core_->chunks.next_seq(), {}}});
    if (!core_->queue.empty()) nethost_feed::kick(*core_);
  }
  if (budget_) budget_->refresh(core_);
  return {};
}

void StreamBuffer::unsubscribe(const ConnWriterPtr& writer) {
  nethost_feed::remove_subscriber(*core_, writer);
}

bool StreamBuffer::has_room() const {
  MutexLock lk(core_->mu);
  // Neither push nor a replay checks this limit, so the queue can grow past it.
  return core_->queue.size() < kQueueLimit;
}

asio::awaitable<void> StreamBuffer::wait_for_room() {
  // The coroutine's own reference keeps the mutex and queue alive if the buffer is destroyed
  // during the wait.
  std::shared_ptr<Core> core = core_;
  UniqueLock lk(core->mu);
  while (core->queue.size() >= kQueueLimit && !core->closing) {
    // The wait returns with the lock released, so it is retaken before the queue is read again.
    if (co_await core->room.wait(lk)) co_return;
    lk.lock();
  }
}

StreamBuffer::Snapshot StreamBuffer::snapshot() const {
  MutexLock lk(core_->mu);
  return core_->snapshot();
}

std::vector<uint64_t> StreamBuffer::held_seqs_for_testing() const {
  MutexLock lk(core_->mu);
  std::vector<uint64_t> out;
  out.reserve(core_->chunks.size());
  core_->chunks.for_each_from(0, [&](uint64_t seq, const Chunk&) { out.push_back(seq); });
  return out;
}

size_t StreamBuffer::held_memory() const {
  MutexLock lk(core_->mu);
  return core_->held_memory;
}

}  // namespace kov
