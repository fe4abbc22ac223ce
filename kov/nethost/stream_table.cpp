#include "kov/nethost/stream_table.hpp"

#include <utility>

#include <fmt/format.h>

#include "kov/base/diag.hpp"

namespace kov {

StreamTable::StreamTable(ConnTable& conns, Limits limits)
    : conns_(conns),
      finished_per_conn_(limits.finished_per_conn),
      finished_per_host_(limits.finished_per_host),
      open_rows_(HeldTickets::make("open streams", "reset", limits.open_per_peer, limits.open_per_host)) {}

StreamTable::FinishedRank StreamTable::rank_of(const std::string& peer, const std::set<uint64_t>& rows) {
  return {rows.size(), *rows.begin(), peer};
}

void StreamTable::list_finished(uint64_t id, StreamEntry& e) {
  if (e.finished_row(*this)) return;
  e.finished_row(*this) = true;
  finished_by_conn_[e.conn_id].insert(id);
  std::set<uint64_t>& rows = finished_by_peer_[e.remote_id_hex];
  if (!rows.empty()) finished_ranks_.erase(rank_of(e.remote_id_hex, rows));
  rows.insert(id);
  finished_ranks_.insert(rank_of(e.remote_id_hex, rows));
  ++finished_count_;
}

void StreamTable::unlist_finished(uint64_t id, StreamEntry& e) {
  if (!e.finished_row(*this)) return;
  e.finished_row(*this) = false;
  auto c = finished_by_conn_.find(e.conn_id);
  c->second.erase(id);
  if (c->second.empty()) finished_by_conn_.erase(c);
  auto p = finished_by_peer_.find(e.remote_id_hex);
  finished_ranks_.erase(rank_of(e.remote_id_hex, p->second));
  p->second.erase(id);
  if (p->second.empty()) finished_by_peer_.erase(p);
  else finished_ranks_.insert(rank_of(e.remote_id_hex, p->second));
  --finished_count_;
}

// Whether a peer's row counts as held open: from its registration until it is a finished
// row, and again while it is no longer one.
void StreamTable::hold_open(StreamEntry& e, bool open) {
  HeldTickets::Ticket& count = e.open_count(*this);
  if (!e.peer_opened(*this) || static_cast<bool>(count) == open) return;
  if (open) count = open_rows_->retake(e.remote_id_hex);
  else count.reset();
}

StreamBuffer::Snapshot StreamTable::standing(const StreamEntry& e) const {
  StreamBuffer::Core& core = e.buffer->core();
  MutexLock lk(core.mu);
  return core.snapshot();
}

void StreamTable::set_live(StreamEntry& e, bool live) {
  if (e.live(*this) == live) return;
  e.live(*this) = live;
  MutexLock c(conns_.mu());
  conns_.stream_rows_changed(e.conn_id, ConnTable::RowCount::Live, live ? 1 : -1, ConnTable::Clock::now());
}

void StreamTable::set_held(StreamEntry& e, bool held) {
  if (e.held(*this) == held) return;
  e.held(*this) = held;
  MutexLock c(conns_.mu());
  conns_.stream_rows_changed(e.conn_id, ConnTable::RowCount::Held, held ? 1 : -1, ConnTable::Clock::now());
}

// The finished row `id` leaves the table, unless a client has subscribed to it meanwhile
// (it then only leaves the finished rows).
void StreamTable::drop_finished(uint64_t id, Gone& gone) {
  auto it = rows_.find(id);
  StreamEntry& e = *it->second;
  unlist_finished(id, e);
  if (standing(e).subscribed) {
    hold_open(e, true);
    set_live(e, true);
    return;
  }
  set_held(e, false);
  gone.push_back(std::move(it->second));
  rows_.erase(it);
}

// Takes the row's standing afresh, then drops finished rows beyond the bounds: its
// connection's oldest, then the oldest of whichever peer holds the most.
void StreamTable::settle(uint64_t id, Gone& gone) {
  auto it = rows_.find(id);
  if (it == rows_.end()) return;
  StreamEntry& e = *it->second;
  const SendSide side = e.send_side(*this);
  const StreamBuffer::Snapshot snap = standing(e);
  const bool followed = snap.subscribed || e.pins(*this) != 0;
  // What keeps the connection from the sweep: a client following the row, a send that may
  // still come from here, or a request of the peer's that nobody here has answered yet. A
  // row whose sending half has ended and that nobody follows does not, even while the peer
  // may still send on it: nobody here waits for what it sends.
  set_held(e, followed || side != SendSide::Ended);
  const bool finished = snap.finished && !followed && side != SendSide::Open;
  if (!finished) {
    unlist_finished(id, e);
    hold_open(e, true);
    set_live(e, true);
    return;
  }
  const uint64_t conn_id = e.conn_id;
  hold_open(e, false);
  set_live(e, false);
  list_finished(id, e);
  for (auto c = finished_by_conn_.find(conn_id); c != finished_by_conn_.end() && c->second.size() > finished_per_conn_;
       c = finished_by_conn_.find(conn_id)) {
    drop_finished(*c->second.begin(), gone);
  }
  while (finished_count_ > finished_per_host_) drop_finished(finished_ranks_.begin()->oldest, gone);
}

StreamTable::Ticket StreamTable::admit_peer_stream(const std::string& remote_hex) {
  HeldTickets::Taken t = open_rows_->take(remote_hex);
  if (!t.line.empty()) diag::line(t.line);
  return std::move(t.ticket);
}

bool StreamTable::add(uint64_t id, std::shared_ptr<StreamEntry> entry, SendSide side, Ticket admitted) {
  MutexLock lk(mu_);
  if (closed_) return false;
  StreamEntry& e = *entry;
  e.peer_opened(*this) = static_cast<bool>(admitted);
  e.open_count(*this) = std::move(admitted);
  e.send_side(*this) = side;
  rows_.emplace(id, std::move(entry));
  set_live(e, true);
  set_held(e, true);
  return true;
}

std::shared_ptr<StreamEntry> StreamTable::find(uint64_t id) const {
  MutexLock lk(mu_);
  auto it = rows_.find(id);
  return it == rows_.end() ? nullptr : it->second;
}

size_t StreamTable::size() const {
  MutexLock lk(mu_);
  return rows_.size();
}

void StreamTable::row_changed(uint64_t id) {
  Gone gone;
  MutexLock lk(mu_);
  settle(id, gone);
}

void StreamTable::mark_send(uint64_t id, StreamEntry& e, SendSide side) {
  Gone gone;
  MutexLock lk(mu_);
  if (e.send_side(*this) == SendSide::Ended) return;
  e.send_side(*this) = side;
  settle(id, gone);
}

std::vector<std::shared_ptr<StreamEntry>> StreamTable::conn_closed(uint64_t conn_id) {
  std::vector<std::shared_ptr<StreamEntry>> of_conn;
  Gone gone;
  MutexLock lk(mu_);
  std::vector<uint64_t> ids;
  for (auto& [id, e] : rows_) {
    if (e->conn_id != conn_id) continue;
    e->send_side(*this) = SendSide::Ended;
    ids.push_back(id);
  }
  for (uint64_t id : ids) settle(id, gone);
  for (uint64_t id : ids) {
    if (auto it = rows_.find(id); it != rows_.end()) of_conn.push_back(it->second);
  }
  return of_conn;
}

std::vector<NetStreamInfo> StreamTable::list() const {
  std::vector<NetStreamInfo> out;
  MutexLock lk(mu_);
  out.reserve(rows_.size());
  for (const auto& [id, e] : rows_) {
    auto snap = standing(*e);
    out.push_back(NetStreamInfo{id, e->conn_id, e->remote_id_hex, snap.next_seq, snap.finished, e->initiated_locally});
  }
  return out;
}

// The pin keeps the row out of the finished rows (settle) while the subscription is made
// without the lock, so no eviction drops the row between its finding and the subscribing
// and leaves the client following a row the host no longer lists.
Status StreamTable::subscribe(uint64_t id, ConnWriterPtr writer, uint64_t from_seq) {
  Gone gone;
  std::shared_ptr<StreamEntry> entry;
  std::function<void()> hook;
  {
    MutexLock lk(mu_);
    auto it = rows_.find(id);
    if (it == rows_.end()) return io_error(IoKind::NotFound, fmt::format("no such stream {}", id));
    entry = it->second;
    ++entry->pins(*this);
    settle(id, gone);
    hook = subscribe_hook_;
  }
  if (hook) hook();
  Status subscribed = entry->buffer->subscribe(std::move(writer), from_seq);
  MutexLock lk(mu_);
  --entry->pins(*this);
  settle(id, gone);
  return subscribed;
}

std::vector<std::shared_ptr<StreamEntry>> StreamTable::entries() const {
  std::vector<std::shared_ptr<StreamEntry>> out;
  MutexLock lk(mu_);
  out.reserve(rows_.size());
  for (const auto& [id, e] : rows_) out.push_back(e);
  return out;
}

std::unordered_map<uint64_t, std::shared_ptr<StreamEntry>> StreamTable::close_all() {
  std::unordered_map<uint64_t, std::shared_ptr<StreamEntry>> out;
  MutexLock lk(mu_);
  closed_ = true;
  out.swap(rows_);
  finished_by_conn_.clear();
  finished_by_peer_.clear();
  finished_ranks_.clear();
  finished_count_ = 0;
  return out;  // the open rows' tickets give their counts back as the rows go
}

void StreamTable::set_finished_bounds(size_t per_conn, size_t per_host) {
  MutexLock lk(mu_);
  finished_per_conn_ = per_conn;
  finished_per_host_ = per_host;
}

void StreamTable::set_open_bounds(size_t per_peer, size_t per_host) { open_rows_->set_bounds(per_peer, per_host); }

void StreamTable::set_subscribe_hook(std::function<void()> hook) {
  std::function<void()> replaced;  // released after the lock
  MutexLock lk(mu_);
  replaced = std::exchange(subscribe_hook_, std::move(hook));
}

}  // namespace kov
