#include "kov/daemon/nethost_tables.hpp"

#include <utility>

#include "kov/daemon/broker.hpp"

namespace kov {

void StreamBuffer::send_data(uint64_t seq, std::span<const uint8_t> bytes) {
  // Failures are ignored, as for every event: the writer is then broken and drops the rest.
  FramePtr frame = broker::data_event_frame("net-stream-data", "stream_id", stream_id_, seq, bytes);
  (void)subscriber_->write_encoded(std::span(&frame, 1));
}

void StreamBuffer::push(std::span<const uint8_t> bytes) {
  std::lock_guard lk(mu_);
  const uint64_t seq = next_seq_++;
  chunks_.emplace_back(seq, std::vector<uint8_t>(bytes.begin(), bytes.end()));
  while (chunks_.size() > capacity_) chunks_.pop_front();
  if (subscriber_) send_data(seq, bytes);
}

void StreamBuffer::finish() {
  std::lock_guard lk(mu_);
  if (finished_) return;
  finished_ = true;
  if (subscriber_) broker::send_event(*subscriber_, msg::net_stream_eof_event(stream_id_, next_seq_));
}

void StreamBuffer::subscribe(ConnWriterPtr writer, uint64_t from_seq) {
  ConnWriterPtr replaced;  // released after the lock
  std::lock_guard lk(mu_);
  replaced = std::exchange(subscriber_, std::move(writer));
  if (!subscriber_) return;
  for (const auto& [seq, bytes] : chunks_) {
    if (seq >= from_seq) send_data(seq, bytes);
  }
  if (finished_) broker::send_event(*subscriber_, msg::net_stream_eof_event(stream_id_, next_seq_));
}

void StreamBuffer::unsubscribe(const ConnWriterPtr& writer) {
  ConnWriterPtr gone;  // released after the lock
  std::lock_guard lk(mu_);
  if (subscriber_ == writer) gone = std::move(subscriber_);
}

StreamBuffer::Snapshot StreamBuffer::snapshot() const {
  std::lock_guard lk(mu_);
  return {next_seq_, finished_};
}

std::vector<uint64_t> StreamBuffer::held_seqs() const {
  std::lock_guard lk(mu_);
  std::vector<uint64_t> out;
  out.reserve(chunks_.size());
  for (const auto& c : chunks_) out.push_back(c.first);
  return out;
}

void PresenceLog::push(std::string_view kind, uint64_t conn_id, std::string_view remote_id_hex) {
  std::lock_guard lk(mu_);
  NetPresenceEvent ev{next_seq_++, std::string(kind), conn_id, std::string(remote_id_hex)};
  events_.push_back(ev);
  while (events_.size() > capacity_) events_.pop_front();
  if (subscriber_) broker::send_event(*subscriber_, msg::net_presence_event(ev));
}

void PresenceLog::subscribe(ConnWriterPtr writer, uint64_t from_seq) {
  ConnWriterPtr replaced;
  std::lock_guard lk(mu_);
  replaced = std::exchange(subscriber_, std::move(writer));
  if (!subscriber_) return;
  for (const auto& ev : events_) {
    if (ev.seq >= from_seq) broker::send_event(*subscriber_, msg::net_presence_event(ev));
  }
}

void PresenceLog::unsubscribe(const ConnWriterPtr& writer) {
  ConnWriterPtr gone;
  std::lock_guard lk(mu_);
  if (subscriber_ == writer) gone = std::move(subscriber_);
}

uint64_t PresenceLog::next_seq() const {
  std::lock_guard lk(mu_);
  return next_seq_;
}

}  // namespace kov
