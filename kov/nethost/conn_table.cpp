/*
 * Keeps one row per connection in rows_ and, for rows that have a connection, the row's id in its
 * peer's set in by_peer_; add, remove and close_all change both under mu_ so that the two agree.
 * An idle connection goes in two steps: give_up marks the row and puts the connection on a list
 * for the caller, and a later remove erases the row. The idle test draws on the counts and times
 * that begin_use, end_use and stream_rows_changed maintain. Scans run in ascending id order, which
 * serves as oldest first.
 */
#include "kov/nethost/conn_table.hpp"

#include <algorithm>
#include <utility>

namespace kov {

ConnTable::ConnTable(Limits limits)
    : incoming_(HeldTickets::make("connections", "closed", limits.per_peer, limits.per_host)),
      idle_per_peer_(limits.idle_per_peer),
      quiet_(limits.quiet) {}

bool ConnTable::idle(const Row& r, Clock::time_point now, bool at_bound) const {
  // The loopback row fails here for want of a connection, so whoever finds a row idle may
  // dereference its connection.
  if (r.leaving || !r.row.connection || r.uses != 0) return false;
  // Held rows don't matter at a bound. With a quiet time of 10 s, a row entered at t0 that has
  // carried no stream becomes idle at t0 + 10 s exactly.
  if (at_bound) return r.live == 0 && (r.carried || now - r.last >= quiet_);
  return r.held == 0 && now - r.last >= quiet_;
}

void ConnTable::give_up(uint64_t /*id*/, Row& r, Closing& out) {
  // From here idle() is false for the row, so its connection is handed out only once.
  r.leaving = true;
  r.counted.reset();
  // The row keeps its own connection: find still returns it, and remove needs it to know that
  // by_peer_ holds the id.
  out.push_back(*r.row.connection);
}

void ConnTable::sweep_peer(const std::string& peer, Clock::time_point now, Closing& out) {
  auto p = by_peer_.find(peer);
  if (p == by_peer_.end()) return;
  // Only the rows this node dialed: the node that dialed a connection alone knows whether it
  // will use it again, and a peer that is about to reuse one must never find it closed.
  size_t idle_rows = 0;
  for (uint64_t id : p->second) {
    const Row& r = rows_.at(id);
    idle_rows += !r.incoming && idle(r, now, false) ? 1 : 0;
  }
  // The oldest idle rows past the number kept go.
  for (auto it = p->second.begin(); it != p->second.end() && idle_rows > idle_per_peer_; ++it) {
    Row& r = rows_.at(*it);
    // Skipped rows don't use up the number kept, since the first pass left them out of the count
    // too.
    if (r.incoming || !idle(r, now, false)) continue;
    give_up(*it, r, out);
    // With three idle rows and one to keep, the count goes 3, 2, 1 and the loop stops with the
    // newest left.
    --idle_rows;
  }
}

std::optional<uint64_t> ConnTable::oldest_idle_incoming(const std::string* peer, Clock::time_point now) const {
  // A row with a request still to be answered goes only when no other is idle.
  for (bool with_unanswered : {false, true}) {
    if (peer) {
      auto p = by_peer_.find(*peer);
      if (p == by_peer_.end()) return std::nullopt;
      for (uint64_t id : p->second) {
        const Row& r = rows_.at(id);
        if (r.incoming && idle(r, now, true) && (with_unanswered || r.held == 0)) return id;
      }
      // On to the second pass; falling through to the scan below would take another peer's row for
      // this peer's bound.
      continue;
    }
    for (const auto& [id, r] : rows_) {
      if (r.incoming && idle(r, now, true) && (with_unanswered || r.held == 0)) return id;
    }
  }
  return std::nullopt;
}

ConnTable::Admission ConnTable::admit_incoming(const std::string& peer, Clock::time_point now) {
  Admission a;
  MutexLock lk(mu_);
  for (;;) {
    const HeldBounds::Cause cause = incoming_->blocked(peer);
    if (cause == HeldBounds::Cause::None) break;
    // At the peer's own bound only one of its own rows can make room. Each round marks one more
    // row as leaving, so the loop ends.
    auto victim = oldest_idle_incoming(cause == HeldBounds::Cause::Peer ? &peer : nullptr, now);
    // With nothing to give up, take below still runs and supplies the refusal's line.
    if (!victim) break;
    give_up(*victim, rows_.at(*victim), a.idle);
  }
  HeldTickets::Taken t = incoming_->take(peer);
  a.ticket = std::move(t.ticket);
  a.line = std::move(t.line);
  return a;
}

bool ConnTable::add(uint64_t id, ConnRow row, Ticket counted, Clock::time_point now, Closing& idle_out) {
  MutexLock lk(mu_);
  if (closed_) return false;
  // Read before `row` is moved from, as is the peer's name.
  const bool has_connection = row.connection.has_value();
  const std::string peer = row.remote_id_hex;
  Row r;
  r.row = std::move(row);
  r.incoming = static_cast<bool>(counted);
  r.counted = std::move(counted);
  r.last = now;
  // Must come before sweep_peer, which looks up each id of the peer with at() and would throw on a
  // missing row.
  rows_.emplace(id, std::move(r));
  if (has_connection) {
    by_peer_[peer].insert(id);
    sweep_peer(peer, now, idle_out);
  }
  return true;
}

uint64_t ConnTable::loopback(const std::string& own_hex, std::atomic<uint64_t>& next_id) {
  MutexLock lk(mu_);
  if (loopback_) return *loopback_;
  const uint64_t id = next_id.fetch_add(1);
  // Remembered even when the table is closed, so that later calls return the same id and draw no
  // new one.
  loopback_ = id;
  if (closed_) return id;
  Row r;
  r.row.remote_id_hex = own_hex;
  r.last = Clock::now();
  rows_.emplace(id, std::move(r));
  return id;
}

std::optional<ConnRow> ConnTable::remove(uint64_t id) {
  MutexLock lk(mu_);
  auto it = rows_.find(id);
  if (it == rows_.end()) return std::nullopt;
  Row& r = it->second;
  if (r.row.connection) {
    auto p = by_peer_.find(r.row.remote_id_hex);
    if (p != by_peer_.end()) {
      p->second.erase(id);
      // An empty set would otherwise stay behind for each peer that has gone.
      if (p->second.empty()) by_peer_.erase(p);
    }
  }
  // Moved out to the caller, so the connection handle isn't dropped under the lock.
  std::optional<ConnRow> out(std::move(r.row));
  rows_.erase(it);  // its ticket, if it still holds one, gives its count back
  return out;
}

std::optional<ConnTable::Found> ConnTable::find(uint64_t id) const {
  MutexLock lk(mu_);
  auto it = rows_.find(id);
  if (it == rows_.end()) return std::nullopt;
  return Found{it->second.row.remote_id_hex, it->second.row.connection};
}

std::optional<std::string> ConnTable::remote_id(uint64_t id) const {
  MutexLock lk(mu_);
  auto it = rows_.find(id);
  if (it == rows_.end()) return std::nullopt;
  return it->second.row.remote_id_hex;
}

std::optional<ConnTable::Found> ConnTable::begin_use(uint64_t id, Clock::time_point now) {
  MutexLock lk(mu_);
  auto it = rows_.find(id);
  if (it == rows_.end() || it->second.leaving) return std::nullopt;
  ++it->second.uses;
  it->second.last = now;
  return Found{it->second.row.remote_id_hex, it->second.row.connection};
}

void ConnTable::end_use(uint64_t id, Clock::time_point now) {
  MutexLock lk(mu_);
  auto it = rows_.find(id);
  // The row may have been removed while the operation ran; the zero test keeps the unsigned count
  // from wrapping.
  if (it == rows_.end() || it->second.uses == 0) return;
  --it->second.uses;
  it->second.last = now;
}

void ConnTable::stream_rows_changed(uint64_t id, RowCount which, int delta, Clock::time_point now) {
  auto it = rows_.find(id);
  if (it == rows_.end()) return;
  Row& r = it->second;
  size_t& n = which == RowCount::Live ? r.live : r.held;
  // Only the sign of `delta` counts: the change is always by one.
  if (delta > 0) {
    ++n;
    // Never cleared, so once its live count is back to zero the row is idle at a bound without a
    // quiet time.
    r.carried = true;
  } else if (n > 0) {
    --n;
  }
  r.last = now;
}

std::vector<ConnTable::Candidate> ConnTable::reclaim_candidates(const std::string* peer, Clock::time_point now) const {
  std::vector<Candidate> out;
  MutexLock lk(mu_);
  std::vector<uint64_t> ids;
  if (peer) {
    if (auto p = by_peer_.find(*peer); p != by_peer_.end()) ids.assign(p->second.begin(), p->second.end());
  } else {
    for (const auto& [id, r] : rows_) ids.push_back(id);
  }
  for (uint64_t id : ids) {
    const Row& r = rows_.at(id);
    if (idle(r, now, true)) out.push_back({id, r.row.remote_id_hex, *r.row.connection, r.incoming, r.held != 0});
  }
  // Dialed here before incoming, rows with nothing left to answer before the others, and
  // the oldest first.
  std::stable_sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) {
    // False sorts before true, giving dialed, dialed with an answer due, incoming, incoming with
    // an answer due. The stable sort keeps the ascending ids within each group.
    return std::pair(a.incoming, a.unanswered) < std::pair(b.incoming, b.unanswered);
  });
  return out;
}

bool ConnTable::give_up_if_idle(uint64_t id, Clock::time_point now, Closing& out) {
  MutexLock lk(mu_);
  auto it = rows_.find(id);
  // Tested again under the lock, because an operation may have begun since the candidates were
  // listed.
  if (it == rows_.end() || !idle(it->second, now, true)) return false;
  give_up(id, it->second, out);
  return true;
}

ConnTable::Closing ConnTable::sweep(Clock::time_point now) {
  Closing out;
  MutexLock lk(mu_);
  std::vector<std::string> peers;
  peers.reserve(by_peer_.size());
  for (const auto& [peer, ids] : by_peer_) {
    // A peer with no more rows than the number kept can't have idle ones to spare.
    if (ids.size() > idle_per_peer_) peers.push_back(peer);
  }
  for (const auto& peer : peers) sweep_peer(peer, now, out);
  return out;
}

size_t ConnTable::size() const {
  MutexLock lk(mu_);
  return rows_.size();
}

size_t ConnTable::counted(const std::string& peer) const { return incoming_->held(peer); }

// Closes nothing by itself; rows give way to a lowered bound only when a later admit_incoming is
// blocked.
void ConnTable::set_bounds(size_t per_peer, size_t per_host) { incoming_->set_bounds(per_peer, per_host); }

void ConnTable::set_idle(size_t idle_per_peer, Clock::duration quiet) {
  MutexLock lk(mu_);
  idle_per_peer_ = idle_per_peer;
  quiet_ = quiet;
}

std::map<uint64_t, ConnRow> ConnTable::close_all() {
  std::map<uint64_t, ConnRow> out;
  MutexLock lk(mu_);
  closed_ = true;
  // Takes the loopback row and the rows already given up as well.
  for (auto& [id, r] : rows_) out.emplace(id, std::move(r.row));
  rows_.clear();  // their tickets give their counts back
  by_peer_.clear();
  return out;
}

}  // namespace kov
