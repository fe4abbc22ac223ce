// The data received on one stream of the network host, kept for replay and fed to at most
// one subscriber, as kov/nethost/nethost_tables.hpp states for both tables; what it holds
// may count against a StreamBudget (kov/nethost/stream_budget.hpp).
//
// This header stays free of the asynchronous byte-stream interface (kov/runtime/bytestream)
// and of the local codec's one: the host's runtime side includes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kov/netapi/nethost_api.hpp"
#include "kov/nethost/nethost_tables.hpp"
#include "kov/proto/msg.hpp"
#include "kov/runtime/runtime.hpp"

namespace kov {

class StreamBudget;

// The data received on one stream. Thread-safe.
class StreamBuffer {
 public:
  // The most events queued for the subscriber before `has_room` turns false.
  static constexpr size_t kQueueLimit = 64;

  // What one held chunk takes besides its bytes: its record in the buffer (and, for one
  // in memory of its own, the allocation's bookkeeping).
  static constexpr size_t kChunkRecord = 128;

  // Where a held chunk's bytes live: in an allocation of their own of `alloc` bytes, or in
  // the arena block `block` (ChunkArena::block), which stays whole in memory as long as any
  // chunk carved from it is held.
  struct ChunkMemory {
    size_t alloc = 0;
    const void* block = nullptr;
  };

  // A buffer whose held chunks count against nothing but its capacity.
  explicit StreamBuffer(uint64_t stream_id, size_t capacity = kNetTableCapacity);
  // A buffer of connection `conn_id` whose held memory counts against `budget`.
  StreamBuffer(uint64_t stream_id, uint64_t conn_id, std::shared_ptr<StreamBudget> budget,
               size_t capacity = kNetTableCapacity);
  ~StreamBuffer();
  StreamBuffer(const StreamBuffer&) = delete;
  StreamBuffer& operator=(const StreamBuffer&) = delete;

  // Numbers the chunk `next_seq`, keeps it (dropping the oldest beyond capacity, and held
  // data wherever the budget says) and queues it for the subscriber as "net-stream-data".
  // Never waits.
  // The buffer's copy is an allocation of the chunk's size.
  void push(std::span<const uint8_t> bytes);
  // The same with the buffer's copy made beforehand: the first `size` bytes of `bytes`,
  // which the buffer keeps and never writes to, and which live where `memory` says.
  void push(std::shared_ptr<const uint8_t[]> bytes, size_t size, ChunkMemory memory);
  // Marks the incoming side ended and queues "net-stream-eof" with `next_seq` for the
  // subscriber. Later calls do nothing: the end is announced once.
  void finish();
  // `writer` becomes the only subscriber (the previous one hears nothing pushed from now
  // on) and is sent every held chunk numbered from `from_seq` on, oldest first, then
  // "net-stream-eof" if the stream has ended. Fails, changing nothing, when the writer
  // thread cannot start ("could not start the feed writer thread: {}").
  Status subscribe(ConnWriterPtr writer, uint64_t from_seq);
  // Clears the subscriber if it is this very writer, and drops what is queued for it.
  void unsubscribe(const ConnWriterPtr& writer);

  // False while the subscriber's queue holds kQueueLimit events or more.
  bool has_room() const;
  // Resumes once has_room() holds (at once when it does), or when the wait is cancelled.
  asio::awaitable<void> wait_for_room();

  struct Snapshot {
    uint64_t next_seq = 0;
    bool finished = false;
    bool subscribed = false;  // a client is subscribed
  };
  Snapshot snapshot() const;
  // Tests only: the sequence numbers of the held chunks, oldest first.
  std::vector<uint64_t> held_seqs_for_testing() const;
  // The memory the held chunks take: kChunkRecord and its allocation for each, and each
  // arena block that a held chunk is carved from, whole (ChunkArena::kBlockSize).
  size_t held_memory() const;

  // The state shared with the buffer's writer thread, which may outlive the buffer.
  struct Core;
  // The state shared with the writer thread, for a caller whose lock is ordered before the
  // buffer's and that reads the snapshot under that lock itself (Core::snapshot), so that
  // the lock check sees the order (the host's stream table).
  Core& core() const { return *core_; }

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<StreamBudget> budget_;  // or none
};

}  // namespace kov
