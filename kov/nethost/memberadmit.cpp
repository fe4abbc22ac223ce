/*
 * Gathers the secrets, hooks and own address before awaiting the seed-proof exchange, so hooks
 * replaced meanwhile do not affect it.
 */
#include "kov/nethost/memberadmit.hpp"

namespace kov::memberadmit {

asio::awaitable<std::optional<ProvenSet>> admit(const MemberAdmission& admission,
                                                quic::Connection& conn, SeedProofRole role) {
  // An empty set is still a value, so the caller sees an admission, not a drop.
  if (!admission.seed_source || !*admission.seed_source) co_return ProvenSet{};
  std::vector<SubnetSecret> secrets = (*admission.seed_source)();
  std::shared_ptr<const MeshHooks> hooks = admission.hooks ? admission.hooks->get() : nullptr;
  json::Value own_addr = hooks && admission.own_addr ? admission.own_addr() : json::Value();
  auto proven = co_await seedproofx::run(conn, role, admission.node_key, std::move(secrets),
                                         std::move(hooks), std::move(own_addr));
  co_return proven;
}

}  // namespace kov::memberadmit
