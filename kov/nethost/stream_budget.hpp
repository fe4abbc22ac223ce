// The bound on the memory that the stream buffers of one host hold for replay.
//
// This header stays free of the asynchronous byte-stream interface (kov/runtime/bytestream)
// and of the local codec's one: the host's runtime side includes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "kov/nethost/stream_buffer.hpp"

namespace kov {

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

}  // namespace kov
