// What one client connection has subscribed to, for the clean-up when it ends: the
// sessions it controls or views (spawned or subscribed), the streams whose data it takes,
// and whether it takes presence events. The broker's connection thread alone uses it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace kov::broker {

class ConnRecord {
 public:
  // Each id is kept once, however often it is subscribed; an unsubscribed session leaves,
  // so what a long-lived connection keeps is what it is subscribed to, not its history.
  void add_session(uint64_t id) { add(sessions_, id); }
  void remove_session(uint64_t id) {
    auto it = std::lower_bound(sessions_.begin(), sessions_.end(), id);
    if (it != sessions_.end() && *it == id) sessions_.erase(it);
  }
  void add_stream(uint64_t id) { add(streams_, id); }
  void add_presence() { presence_ = true; }

  std::span<const uint64_t> sessions() const { return sessions_; }
  std::span<const uint64_t> streams() const { return streams_; }
  bool presence() const { return presence_; }

 private:
  static void add(std::vector<uint64_t>& ids, uint64_t id) {
    auto it = std::lower_bound(ids.begin(), ids.end(), id);
    if (it == ids.end() || *it != id) ids.insert(it, id);
  }

  std::vector<uint64_t> sessions_;  // ascending
  std::vector<uint64_t> streams_;   // ascending
  bool presence_ = false;
};

}  // namespace kov::broker
