// The network host's presence log: connections coming and going, kept for replay and fed
// to at most one subscriber, as kov/nethost/nethost_tables.hpp states for both tables.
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
