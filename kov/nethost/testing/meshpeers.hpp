// Test support for the seed-proof exchange: subnet secrets from one seed byte, both
// halves run at once over an in-memory duplex pipe, and mesh hooks that record every
// call they receive.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kov/nethost/rosterx.hpp"
#include "kov/nethost/seedproofx.hpp"
#include "kov/runtime/runtime.hpp"
#include "kov/store/identity.hpp"

namespace kov::testing {

// 20 bytes of `b`.
std::vector<uint8_t> seed_of(uint8_t b);
// A subnet with seed_of(s) at `epoch` and, when given, seed_of(prev.first) at
// prev.second as the seed before the last rotation.
SubnetSecret secret(std::string name, uint8_t s, uint64_t epoch,
                    std::optional<std::pair<uint8_t, uint64_t>> prev = std::nullopt);

using ExchangeResults = std::pair<std::optional<ProvenSet>, std::optional<ProvenSet>>;

// Dialer and acceptor halves of one exchange at once over a pipe (own addresses the JSON
// strings "dialer-addr" and "acceptor-addr"); a test failure and nothing on both sides
// when it has not ended within `bound`.
ExchangeResults run_over_pipe(Runtime& rt, const Identity& dialer, const Identity& acceptor,
                              std::vector<SubnetSecret> ds, std::vector<SubnetSecret> as,
                              std::shared_ptr<const MeshHooks> dh,
                              std::shared_ptr<const MeshHooks> ah,
                              std::chrono::milliseconds bound = std::chrono::seconds(5));

// Every call a set of recording hooks received.
struct HookCalls {
  struct Snapshot {
    ProvenSet proven;
    json::Value own_addr;
  };
  std::vector<Snapshot> snapshots;
  std::vector<rosterx::RosterSnapshot> merges;
  std::vector<std::string> standings;  // "subnet/peer hex"
  std::vector<SeedHandover> adopted;
};

// The calls, guarded for hooks called from any thread.
class HookLog {
 public:
  HookCalls copy() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  template <class F>
  auto record(F f) {
    std::lock_guard lk(mu_);
    return f(calls_);
  }

 private:
  mutable std::mutex mu_;
  HookCalls calls_;
};

// Hooks that log into `log`, answer every snapshot with `snapshot` and every standing
// with `standing`.
std::shared_ptr<const MeshHooks> recording_hooks(std::shared_ptr<HookLog> log,
                                                 rosterx::RosterSnapshot snapshot = {},
                                                 PeerStanding standing = PeerStanding::NoOpinion);

}  // namespace kov::testing
