// The sequence-numbered tables of the network host that a local client subscribes to:
// one StreamBuffer per stream (the chunks received on it) and one PresenceLog per host
// (connections coming and going).
//
// Each keeps the last `capacity` entries (4096 in the host), numbered from 0 in arrival
// order, and at most one subscriber: a client connection's ConnWriter. Every push goes
// to the subscriber as one event frame while the table's own lock is held, so a replay
// is never interleaved with a live entry and a subscriber sees each number at most once
// per subscription, in order. Writes to a subscriber are blocking; their failures are
// ignored (the subscription and the data stay) and a broken writer drops the frame. The
// table never closes the connection.
//
// Lock order: a table's lock is taken before the subscriber's ConnWriter lock, and no
// other lock is taken under it.
//
// This header stays free of the asynchronous byte-stream interface (kov/net/bytestream)
// and of the local codec's one: the host's runtime side includes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "kov/daemon/msg.hpp"
#include "kov/daemon/nethost_api.hpp"

namespace kov {

inline constexpr size_t kNetTableCapacity = 4096;

// The data received on one stream. Thread-safe.
class StreamBuffer {
 public:
  StreamBuffer(uint64_t stream_id, size_t capacity = kNetTableCapacity)
      : stream_id_(stream_id), capacity_(capacity) {}
  StreamBuffer(const StreamBuffer&) = delete;
  StreamBuffer& operator=(const StreamBuffer&) = delete;

  // Numbers the chunk `next_seq`, keeps a copy (dropping the oldest beyond capacity) and
  // sends it to the subscriber as "net-stream-data".
  void push(std::span<const uint8_t> bytes);
  // Marks the incoming side ended and sends the subscriber "net-stream-eof" with
  // `next_seq`. Later calls do nothing: the end is announced once.
  void finish();
  // `writer` becomes the only subscriber (the previous one hears nothing more) and is sent
  // every held chunk numbered from `from_seq` on, oldest first, then "net-stream-eof"
  // if the stream has ended.
  void subscribe(ConnWriterPtr writer, uint64_t from_seq);
  // Clears the subscriber if it is this very writer.
  void unsubscribe(const ConnWriterPtr& writer);

  struct Snapshot {
    uint64_t next_seq = 0;
    bool finished = false;
  };
  Snapshot snapshot() const;
  // Sequence numbers of the held chunks, oldest first (for tests).
  std::vector<uint64_t> held_seqs() const;

 private:
  // Writes one "net-stream-data" event to the subscriber; called with mu_ held.
  void send_data(uint64_t seq, std::span<const uint8_t> bytes);
  const uint64_t stream_id_;
  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<std::pair<uint64_t, std::vector<uint8_t>>> chunks_;
  uint64_t next_seq_ = 0;
  bool finished_ = false;
  ConnWriterPtr subscriber_;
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
