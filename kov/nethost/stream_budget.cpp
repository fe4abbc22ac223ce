#include "kov/nethost/stream_budget.hpp"

#include <array>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#include "kov/base/lockmarks.hpp"
#include "kov/base/mutex.hpp"
#include "kov/nethost/held_chunks.hpp"
#include "kov/nethost/stream_buffer_core.hpp"

namespace kov {

struct StreamBudget::State {
  State(size_t host, size_t conn) : host_limit(host), conn_limit(conn) {}

  // The streams of a scope (the host, or one connection) that hold data, by standing and
  // then by id, which is their age.
  struct Scope {
    size_t held = 0;
    std::array<std::set<uint64_t>, nethost_feed::kStandings> by_standing;
  };
  // One stream that holds data, as last taken from its buffer.
  struct Account {
    uint64_t conn_id = 0;
    std::weak_ptr<StreamBuffer::Core> core;
    size_t held = 0;
    nethost_feed::Standing standing = nethost_feed::kOpenUnhanded;
  };

  const size_t host_limit;
  const size_t conn_limit;
  mutable Mutex mu KOV_ACQUIRED_BEFORE(StreamBuffer::Core::mu);
  std::unordered_map<uint64_t, Account> accounts KOV_GUARDED_BY(mu);
  Scope host KOV_GUARDED_BY(mu);
  std::unordered_map<uint64_t, Scope> conns KOV_GUARDED_BY(mu);

  void leave(uint64_t stream_id) KOV_REQUIRES(mu) {
    auto it = accounts.find(stream_id);
    if (it == accounts.end()) return;
    const Account& a = it->second;
    host.held -= a.held;
    host.by_standing[a.standing].erase(stream_id);
    auto c = conns.find(a.conn_id);
    c->second.held -= a.held;
    c->second.by_standing[a.standing].erase(stream_id);
    if (c->second.held == 0) conns.erase(c);
    accounts.erase(it);
  }
  // Records what the buffer holds now.
  void take(uint64_t stream_id, const std::shared_ptr<StreamBuffer::Core>& core) KOV_REQUIRES(mu, core->mu) {
    leave(stream_id);
    if (core->held_memory == 0) return;
    const Account a{core->conn_id, core, core->held_memory, core->standing()};
    host.held += a.held;
    host.by_standing[a.standing].insert(stream_id);
    Scope& c = conns[a.conn_id];
    c.held += a.held;
    c.by_standing[a.standing].insert(stream_id);
    accounts.emplace(stream_id, a);
  }
  static uint64_t first_to_release(const Scope& s) {
    for (const auto& ids : s.by_standing) {
      if (!ids.empty()) return *ids.begin();
    }
    return 0;  // not reached: a scope that holds data has a stream in it
  }
  // Releases the stream's data: all of it once the stream has ended, otherwise its oldest
  // chunks, until at least `over` bytes of memory are freed.
  void release(uint64_t stream_id, size_t over, std::vector<Chunk>& out) KOV_REQUIRES(mu) {
    auto it = accounts.find(stream_id);
    if (it == accounts.end()) return;
    auto core = it->second.core.lock();
    if (!core) {
      leave(stream_id);
      return;
    }
    MutexLock lk(core->mu);
    const size_t target = core->finished || core->held_memory <= over ? 0 : core->held_memory - over;
    while (!core->chunks.empty() && core->held_memory > target) core->drop_oldest(out);
    take(stream_id, core);
  }
  // Releases until the connection's and the host's bounds hold.
  void enforce(uint64_t conn_id, std::vector<Chunk>& out) KOV_REQUIRES(mu) {
    for (;;) {
      auto c = conns.find(conn_id);
      if (c == conns.end() || c->second.held <= conn_limit) break;
      const size_t over = c->second.held - conn_limit;
      release(first_to_release(c->second), over, out);
    }
    while (host.held > host_limit) release(first_to_release(host), host.held - host_limit, out);
  }
};

StreamBudget::StreamBudget(size_t host_bytes, size_t conn_bytes)
    : st_(std::make_unique<State>(host_bytes, conn_bytes)) {}

StreamBudget::~StreamBudget() = default;

size_t StreamBudget::held() const {
  MutexLock lk(st_->mu);
  return st_->host.held;
}

size_t StreamBudget::held_by_conn_for_testing(uint64_t conn_id) const {
  MutexLock lk(st_->mu);
  auto it = st_->conns.find(conn_id);
  return it == st_->conns.end() ? 0 : it->second.held;
}

void StreamBudget::refresh(const std::shared_ptr<StreamBuffer::Core>& core) {
  std::vector<Chunk> released;  // freed after the locks
  MutexLock lk(st_->mu);
  {
    MutexLock buf(core->mu);
    st_->take(core->stream_id, core);
  }
  st_->enforce(core->conn_id, released);
}

void StreamBudget::forget(uint64_t stream_id) {
  MutexLock lk(st_->mu);
  st_->leave(stream_id);
}

}  // namespace kov
