// The sequence-numbered tables of the network host that a local client subscribes to:
// one StreamBuffer per stream (the chunks received on it) and one PresenceLog per host
// (connections coming and going).
//
// Each keeps the last `capacity` entries (4096 in the host), numbered from 0 in arrival
// order, and at most one subscriber: a client connection's ConnWriter. A subscriber sees
// each number at most once per subscription, in order, and a replay is never interleaved
// with a live entry. Failed writes to a subscriber are ignored (the subscription and the
// data stay) and a broken writer drops the frame. The tables never close the connection.
//
// PresenceLog writes each event to its subscriber itself, blocking, under its lock. A
// StreamBuffer carries bulk data, so the thread that pushes (a runtime thread of the host)
// never writes: it queues the chunk, shared with the buffer's own copy, and a writer thread
// of the buffer encodes the queued events and writes them in as few writes as it can. The
// queue is bounded: the receive pump waits (asynchronously, leaving the runtime thread free)
// until the writer has caught up, so a client that reads slowly still slows the pump that
// feeds it and, through QUIC flow control, the sending peer. Events queued for a replaced
// subscriber are still written to it, before the new subscriber's replay, as if they had
// been written at once; an unsubscribed writer's queued events are dropped.
//
// Lock order: a table's lock is taken before the subscriber's ConnWriter lock (PresenceLog
// only; the stream writer thread writes with no table lock held), and no other lock is taken
// under it.
//
// This header stays free of the asynchronous byte-stream interface (kov/net/bytestream)
// and of the local codec's one: the host's runtime side includes it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "kov/daemon/msg.hpp"
#include "kov/daemon/nethost_api.hpp"
#include "kov/net/runtime.hpp"

namespace kov {

inline constexpr size_t kNetTableCapacity = 4096;

// The data received on one stream. Thread-safe.
class StreamBuffer {
 public:
  // The most events queued for the subscriber before `has_room` turns false.
  static constexpr size_t kQueueLimit = 64;

  StreamBuffer(uint64_t stream_id, size_t capacity = kNetTableCapacity);
  ~StreamBuffer();
  StreamBuffer(const StreamBuffer&) = delete;
  StreamBuffer& operator=(const StreamBuffer&) = delete;

  // Numbers the chunk `next_seq`, keeps it (dropping the oldest beyond capacity) and queues
  // it for the subscriber as "net-stream-data". Never waits.
  void push(std::span<const uint8_t> bytes);
  // The same with the buffer's copy made beforehand: the first `size` bytes of `bytes`,
  // which the buffer keeps and never writes to.
  void push(std::shared_ptr<const uint8_t[]> bytes, size_t size);
  // Marks the incoming side ended and queues "net-stream-eof" with `next_seq` for the
  // subscriber. Later calls do nothing: the end is announced once.
  void finish();
  // `writer` becomes the only subscriber (the previous one hears nothing pushed from now
  // on) and is sent every held chunk numbered from `from_seq` on, oldest first, then
  // "net-stream-eof" if the stream has ended.
  void subscribe(ConnWriterPtr writer, uint64_t from_seq);
  // Clears the subscriber if it is this very writer, and drops what is queued for it.
  void unsubscribe(const ConnWriterPtr& writer);

  // False while the subscriber's queue holds kQueueLimit events or more.
  bool has_room() const;
  // Resumes once has_room() holds (at once when it does), or when the wait is cancelled.
  asio::awaitable<void> wait_for_room();

  struct Snapshot {
    uint64_t next_seq = 0;
    bool finished = false;
  };
  Snapshot snapshot() const;
  // Sequence numbers of the held chunks, oldest first (for tests).
  std::vector<uint64_t> held_seqs() const;

 // The state shared with the buffer's writer thread, which may outlive the buffer.
  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

// The host's presence log. Thread-safe.
class PresenceLog {
 public:
  explicit PresenceLog(size_t capacity = kNetTableCapacity) : capacity_(capacity) {}
  PresenceLog(const PresenceLog&) = delete;
  PresenceLog& operator=(const PresenceLog&) = delete;

  // Logs `kind` ("connected" or "disconnected") for the connection and sends it to the
  // subscriber as "net-presence-event".
  void push(std::string_view kind, uint64_t conn_id, std::string_view remote_id_hex);
  // `writer` becomes the only subscriber and is sent every held event numbered from
  // `from_seq` on, oldest first; no end marker follows.
  void subscribe(ConnWriterPtr writer, uint64_t from_seq);
  void unsubscribe(const ConnWriterPtr& writer);

  uint64_t next_seq() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<NetPresenceEvent> events_;
  uint64_t next_seq_ = 0;
  ConnWriterPtr subscriber_;
};

}  // namespace kov
