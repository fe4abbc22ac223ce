/*
 * Numbers connection events, holds the newest up to a fixed capacity and queues them for the
 * current subscriber. Both push and subscribe fill the feed's queue under one mutex and then kick
 * the feed. Replayed and live events therefore share one queue and keep one order.
 */
#include "kov/nethost/presence_log.hpp"

#include <string>
#include <utility>

#include "kov/base/lockmarks.hpp"
#include "kov/base/mutex.hpp"
#include "kov/base/seqlog.hpp"
#include "kov/nethost/feed.hpp"
#include "kov/proto/connwriter.hpp"

namespace kov {

struct PresenceLog::Core : nethost_feed::Feed<NetPresenceEvent> {
  explicit Core(size_t cap) : events(cap) {}

  SeqLog<NetPresenceEvent> events KOV_GUARDED_BY(mu);

  FramePtr encode(const NetPresenceEvent& ev) const {
    return connwriter::frame_or_error(msg::net_presence_event(ev));
  }
  static size_t weight(const NetPresenceEvent&) { return 0; }
  size_t room_below() const KOV_REQUIRES(mu) { return events.capacity(); }
  bool ended() const { return false; }
};

PresenceLog::PresenceLog(size_t capacity) : core_(std::make_shared<Core>(capacity)) {}

PresenceLog::~PresenceLog() { nethost_feed::close_feed(*core_); }

void PresenceLog::push(std::string_view kind, uint64_t conn_id, std::string_view remote_id_hex) {
  UniqueLock lk(core_->mu);
  // The number is read under the same lock that covers the push below, so no other push can take
  // it in between.
  NetPresenceEvent ev{core_->events.next_seq(), std::string(kind), conn_id, std::string(remote_id_hex)};
  core_->events.push(ev);
  // The event is already in the log here, so a full queue costs only its live delivery; a later
  // subscribe can still replay it while it is held.
  if (!core_->subscriber || core_->queue.size() >= core_->events.capacity()) return;
  core_->queue.push_back({core_->subscriber, std::move(ev)});
  nethost_feed::kick(*core_);
}

Status PresenceLog::subscribe(ConnWriterPtr writer, uint64_t from_seq) {
  Result<ConnWriterPtr> replaced;  // released after the lock
  MutexLock lk(core_->mu);
  replaced = nethost_feed::take_subscriber(core_, writer);
  if (!replaced) return std::unexpected(std::move(replaced.error()));
  if (!core_->subscriber) return {};
  core_->events.for_each_from(from_seq, [&](uint64_t, const NetPresenceEvent& ev) {
    core_->mu.assert_held();  // called in place, under the lock above
    // Entries already waiting count too: with capacity 8 and 3 queued, replay adds the 5 oldest
    // matches and skips the rest.
    if (core_->queue.size() < core_->events.capacity()) core_->queue.push_back({core_->subscriber, ev});
  });
  if (!core_->queue.empty()) nethost_feed::kick(*core_);
  return {};
}

void PresenceLog::unsubscribe(const ConnWriterPtr& writer) {
  nethost_feed::remove_subscriber(*core_, writer);
}

uint64_t PresenceLog::next_seq() const {
  MutexLock lk(core_->mu);
  return core_->events.next_seq();
}

}  // namespace kov
