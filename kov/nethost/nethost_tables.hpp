// The sequence-numbered tables of the network host that a local client subscribes to:
// one StreamBuffer per stream (the chunks received on it) and one PresenceLog per host
// (connections coming and going).
//
// Each keeps the last `capacity` entries (kNetTableCapacity in the host), numbered from 0
// in arrival order (a SeqLog, as a terminal session's replay), and at most one subscriber:
// a client connection's ConnWriter. A subscriber sees each number at most once per
// subscription, in order, and a replay is never interleaved with a live entry. Failed
// writes to a subscriber are ignored (the subscription and the data stay) and a broken
// writer drops the frame. The tables never close the connection.
//
// Neither table writes to its subscriber on the thread that pushes (a runtime thread of the
// host, which must never wait for a client): an entry is queued for the subscriber, and a
// writer thread of the table encodes the queued events and writes them in as few writes as
// it can. The thread is started by subscribe, on the subscribing thread (a broker thread),
// so pushing never starts one: should it not start, subscribe fails with the start's error
// and leaves the table as it was, and the client hears of it in the subscribe command's
// reply. The thread ends when nothing more can come to its subscriber (the subscription
// was replaced or ended, or the stream's end has been written), so a client that follows
// one ended stream after another keeps no thread per stream. Events still queued for a
// subscriber that subscribes again are written to it before the new subscription's replay,
// as if they had been written at once; those still queued for a subscriber that another
// replaced, or that unsubscribed, are dropped (a replaced writer that is mid-write finishes,
// or fails, that write alone). The queues are bounded, each in its own way:
//   - a StreamBuffer's (kQueueLimit events) holds back its receive pump: the pump waits,
//     asynchronously, leaving the runtime thread free, until the writer has caught up, so a
//     client that reads slowly still slows the pump that feeds it and, through QUIC flow
//     control, the sending peer;
//   - the PresenceLog's (as many events as the log holds) drops: events come from
//     connections coming and going, which nothing should hold back, so once a subscriber
//     has that many events waiting, later events are not queued for it. The log itself
//     keeps them; the subscriber sees a gap (its client's sequence check reports it) and
//     never a number twice or out of order, and a new subscription replays what the log
//     holds, as after entries dropped beyond its capacity.
//
// The memory of the chunks a StreamBuffer holds for replay may count against a StreamBudget,
// which bounds what the buffers of one host keep in all and per connection (below). That
// memory is counted by the buffer itself, beside its log's count bound: the budget releases
// chunks across buffers, in an order no single log could know.
//
// Lock order: a stream budget before a stream buffer. Nothing else is taken under a
// table's lock: the writer threads write to the subscriber with no table lock held. Every
// public operation takes the locks it needs itself; callers hold none of a table's.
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
#include "kov/proto/msg.hpp"
#include "kov/runtime/runtime.hpp"

namespace kov {

// The entries a host's stream buffer and presence log keep.
inline constexpr size_t kNetTableCapacity = 4096;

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

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<StreamBudget> budget_;  // or none
};

// Bounds the memory that the stream buffers of one host hold for replay (as
// StreamBuffer::held_memory counts it: the chunks' records, their allocations and the
// arena blocks they pin): `host_bytes` in all and `conn_bytes` for the streams of any one
// connection (by default kHostBytes and kConnBytes). Stream rows outlive their streams, and
// a peer may open one finished stream after another; without a bound each would pin a
// buffer's capacity of full chunks for the host's life. Counting memory rather than data also bounds what
// a peer can make the host keep with many tiny chunks or with chunks that pin large blocks.
//
// A buffer's push, end or subscription that leaves either bound exceeded releases held
// data, in this order, until both hold again:
//   1. streams that have ended and whose every held chunk was handed to a subscriber: all
//      of their data, oldest stream first;
//   2. open streams whose every held chunk was handed to a subscriber: their oldest chunks,
//      oldest stream first;
//   3. streams that have ended with data no subscriber was handed: all of it, oldest
//      stream first;
//   4. open streams with such data: their oldest chunks, oldest stream first.
// A chunk is handed to a subscriber when it is queued for it (the queued event keeps the
// bytes until they are written). Releasing touches nothing but the held chunks: a stream's
// sequence numbers and end stay, and a later subscription replays what is still held, then
// the end if it has come, as after chunks dropped beyond the buffer's capacity. The bounds
// hold whenever no push is under way; while pushes run on several threads, each may add
// its one chunk (in the host at most a received chunk's limit and its record, or a new
// block) before it is counted.
//
// Thread-safe; the budget's lock is taken before a buffer's, never under one.
class StreamBudget {
 public:
  // The default bounds: 64 MiB for the host, 16 MiB for one connection.
  static constexpr size_t kHostBytes = size_t{64} << 20;
  static constexpr size_t kConnBytes = size_t{16} << 20;

  explicit StreamBudget(size_t host_bytes = kHostBytes, size_t conn_bytes = kConnBytes);
  ~StreamBudget();
  StreamBudget(const StreamBudget&) = delete;
  StreamBudget& operator=(const StreamBudget&) = delete;

  // Memory held by all buffers of the budget, and by those of one connection.
  size_t held() const;
  size_t held_by_conn_for_testing(uint64_t conn_id) const;

 private:
  friend class StreamBuffer;
  // Takes the buffer's held memory and standing afresh, then releases what the bounds ask.
  void refresh(const std::shared_ptr<StreamBuffer::Core>& core);
  // The buffer is gone.
  void forget(uint64_t stream_id);

  struct State;
  std::unique_ptr<State> st_;
};

// The host's presence log. Thread-safe.
class PresenceLog {
 public:
  explicit PresenceLog(size_t capacity = kNetTableCapacity);
  ~PresenceLog();
  PresenceLog(const PresenceLog&) = delete;
  PresenceLog& operator=(const PresenceLog&) = delete;

  // Logs `kind` ("connected" or "disconnected") for the connection and queues it for the
  // subscriber as "net-presence-event", unless `capacity` events already wait for it.
  // Never waits.
  void push(std::string_view kind, uint64_t conn_id, std::string_view remote_id_hex);
  // `writer` becomes the only subscriber and is sent every held event numbered from
  // `from_seq` on, oldest first, as far as its queue takes them; no end marker follows.
  // Fails as StreamBuffer::subscribe does.
  Status subscribe(ConnWriterPtr writer, uint64_t from_seq);
  void unsubscribe(const ConnWriterPtr& writer);

  uint64_t next_seq() const;

  // The state shared with the log's writer thread, which may outlive the log.
  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace kov
