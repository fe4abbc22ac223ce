// Admission of member connections ("kov-core/net/0") on a network host: without a seed
// source a connection is admitted at once with an empty proven set; with one, the
// source is called once for the connection and the seed-proof exchange decides.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <asio.hpp>

#include "kov/base/json.hpp"
#include "kov/base/mutex.hpp"
#include "kov/nethost/seedproofx.hpp"
#include "kov/quic/quic.hpp"
#include "kov/store/identity.hpp"

namespace kov {

// The host's slot for mesh hooks: every admission copies its content when it starts, so
// a change applies to connections begun afterwards. The lock is held only to copy.
class MeshHooksSlot {
 public:
  std::shared_ptr<const MeshHooks> get() const {
    MutexLock lk(mu_);
    return hooks_;
  }
  void set(std::shared_ptr<const MeshHooks> hooks) {
    std::shared_ptr<const MeshHooks> old;  // dropped after the lock
    MutexLock lk(mu_);
    old = std::exchange(hooks_, std::move(hooks));
  }

 private:
  mutable Mutex mu_;
  std::shared_ptr<const MeshHooks> hooks_ KOV_GUARDED_BY(mu_);
};

// What a host keeps to admit its member connections. Shared with the runtime's tasks.
struct MemberAdmission {
  SeedSource seed_source;  // null: every member connection is admitted at once
  std::shared_ptr<MeshHooksSlot> hooks = std::make_shared<MeshHooksSlot>();
  PublicKey node_key;
  // The node's own endpoint address as JSON (null when it has none to give), handed to
  // the roster snapshot hook.
  std::function<json::Value()> own_addr;
};

namespace memberadmit {

// The subnets the peer proved, or nothing when the connection is to be dropped. The
// dialer runs within its caller's bound; the acceptor is bounded by
// seedproofx::kAcceptBound.
asio::awaitable<std::optional<ProvenSet>> admit(const MemberAdmission& admission,
                                                quic::Connection& conn, SeedProofRole role);

}  // namespace memberadmit
}  // namespace kov
