/*
 * Packs and unpacks roster and handover bodies and runs the two steps that swap them over an open
 * stream. A received roster is decoded after the peer is found admitted and is then filtered by
 * subnet, while a received handover is decoded first and its entries are then tested one by one
 * against the peer's proof tags. What survives goes to the mesh hooks, the one place where a step
 * leaves a lasting effect. The bodies carry no field names, so an encoder and its decoder must
 * change together. The two ends need opposite roles, because the role alone decides who writes
 * first.
 */
#include "kov/nethost/rosterx.hpp"

#include <algorithm>

#include "kov/base/wirebytes.hpp"

namespace kov::rosterx {
namespace {

using seedproofx::kFrameLimit;
using seedproofx::read_frame;
using seedproofx::write_frame;

// g++ 12 may destroy a temporary of a co_await full-expression twice, so every value a
// co_await needs is held in a named variable first.

std::optional<RosterEntry> read_member(wirebytes::FieldReader& r) {
  // The fields stay in locals until the last read succeeds, so a record cut short gives nothing at
  // all. The reads must keep the order in which encode_roster writes.
  RosterEntry e;
  auto key = r.lp_text();
  if (!key) return std::nullopt;
  auto subnet = r.lp_text();
  if (!subnet) return std::nullopt;
  auto label = r.lp_text();
  if (!label) return std::nullopt;
  auto machine = r.lp_text();
  if (!machine) return std::nullopt;
  auto addr = r.lp_bytes();
  if (!addr) return std::nullopt;
  // Length 0 leaves the address unset, while the four bytes "null" parse to a JSON null and leave
  // it set. The two stay distinct when encoded again.
  if (!addr->empty()) {
    auto v = json::parse(
        std::string_view(reinterpret_cast<const char*>(addr->data()), addr->size()));
    if (!v) return std::nullopt;
    e.address = std::move(*v);
  }
  auto last_seen = r.lp_text();
  if (!last_seen) return std::nullopt;
  auto lease = r.u64();
  if (!lease) return std::nullopt;
  e.pubkey_hex = std::move(*key);
  e.subnet = std::move(*subnet);
  e.label = std::move(*label);
  e.machine_id = std::move(*machine);
  e.last_seen = std::move(*last_seen);
  e.lease_epoch = *lease;
  return e;
}

// Same field order as the tombstone loop in encode_roster. The stamp is passed on as text without
// being parsed.
std::optional<Tombstone> read_tombstone(wirebytes::FieldReader& r) {
  auto key = r.lp_text();
  if (!key) return std::nullopt;
  auto subnet = r.lp_text();
  if (!subnet) return std::nullopt;
  auto stamp = r.lp_text();
  if (!stamp) return std::nullopt;
  return Tombstone{std::move(*key), std::move(*subnet), std::move(*stamp)};
}

// The received snapshot cut down to the subnets the peer proved; nothing for a peer the
// exchange does not admit.
std::optional<RosterSnapshot> vouched(const std::optional<std::vector<uint8_t>>& frame,
                                      const PeerEvidence& evidence) {
  // Admission is tested before decoding, so the body of a refused peer is not parsed.
  if (!frame || !evidence.admitted()) return std::nullopt;
  auto snap = decode_roster(*frame);
  if (!snap) return std::nullopt;
  // Both lists need the filter: without the second one a peer could send tombstones for subnets it
  // did not prove. A snapshot left empty by the filter is still returned and still reaches the
  // merge hook.
  std::erase_if(snap->first, [&](const RosterEntry& e) { return !evidence.vouches_for(e.subnet); });
  std::erase_if(snap->second, [&](const Tombstone& t) { return !evidence.vouches_for(t.subnet); });
  return snap;
}

void merge(const MeshHooks& hooks, std::optional<RosterSnapshot> snap) {
  // An empty optional stands for every earlier refusal, so callers can pass the result of vouched
  // straight in.
  if (snap && hooks.roster_merge) hooks.roster_merge(std::move(snap->first), std::move(snap->second));
}

std::vector<uint8_t> own_snapshot(const MeshHooks& hooks, const ProvenSet& proven,
                                  const json::Value& own_addr) {
  // Without a snapshot hook the body is two zero counts, eight bytes, so the peer's read still
  // gets a valid frame.
  if (!hooks.roster_snapshot) return encode_roster({}, {});
  auto [members, tombstones] = hooks.roster_snapshot(proven, own_addr);
  return encode_roster(members, tombstones);
}

void adopt(const MeshHooks& hooks, const std::optional<std::vector<uint8_t>>& frame,
           const PeerEvidence& evidence) {
  // A body that fails to decode is dropped whole, but in one that decodes a refused entry does not
  // stop the ones after it.
  if (!frame || !hooks.adopt_seed) return;
  auto entries = decode_handover(*frame);
  if (!entries) return;
  for (const auto& h : *entries) {
    if (evidence.proves_seed(h)) hooks.adopt_seed(h.subnet, h.seed, h.epoch);
  }
}

}  // namespace

std::vector<uint8_t> encode_roster(const std::vector<RosterEntry>& members,
                                   const std::vector<Tombstone>& tombstones) {
  wirebytes::Bytes out;
  wirebytes::put_u32(out, static_cast<uint32_t>(members.size()));
  for (const auto& m : members) {
    wirebytes::put_lp(out, m.pubkey_hex);
    wirebytes::put_lp(out, m.subnet);
    wirebytes::put_lp(out, m.label);
    wirebytes::put_lp(out, m.machine_id);
    std::string addr;
    // A failed dump leaves addr empty, so the member is still sent and the field keeps its place
    // in the record.
    if (m.address) {
      if (auto text = json::try_dump(*m.address)) addr = std::move(*text);
    }
    wirebytes::put_lp(out, addr);
    wirebytes::put_lp(out, m.last_seen);
    wirebytes::put_u64(out, m.lease_epoch);
  }
  wirebytes::put_u32(out, static_cast<uint32_t>(tombstones.size()));
  for (const auto& t : tombstones) {
    wirebytes::put_lp(out, t.pubkey_hex);
    wirebytes::put_lp(out, t.subnet);
    wirebytes::put_lp(out, t.stamp);
  }
  return out;
}

// One entry for "home" with a 32-byte seed takes 4 + (4 + 4) + (4 + 32) + 8 = 56 bytes.
std::vector<uint8_t> encode_handover(const std::vector<SeedHandover>& entries) {
  wirebytes::Bytes out;
  wirebytes::put_u32(out, static_cast<uint32_t>(entries.size()));
  for (const auto& h : entries) {
    wirebytes::put_lp(out, h.subnet);
    wirebytes::put_lp(out, h.seed);
    wirebytes::put_u64(out, h.epoch);
  }
  return out;
}

std::optional<RosterSnapshot> decode_roster(std::span<const uint8_t> body) {
  wirebytes::FieldReader r(body);
  RosterSnapshot snap;
  auto members = r.u32();
  if (!members) return std::nullopt;
  // The received count just bounds the loop. With a count of 0xFFFFFFFF and one real member, the
  // loop ends at the first read that finds too few bytes.
  for (uint32_t i = 0; i < *members; ++i) {
    auto m = read_member(r);
    if (!m) return std::nullopt;
    snap.first.push_back(std::move(*m));
  }
  auto tombstones = r.u32();
  if (!tombstones) return std::nullopt;
  for (uint32_t i = 0; i < *tombstones; ++i) {
    auto t = read_tombstone(r);
    if (!t) return std::nullopt;
    snap.second.push_back(std::move(*t));
  }
  if (!r.at_end()) return std::nullopt;
  return snap;
}

std::optional<std::vector<SeedHandover>> decode_handover(std::span<const uint8_t> body) {
  wirebytes::FieldReader r(body);
  std::vector<SeedHandover> out;
  auto count = r.u32();
  if (!count) return std::nullopt;
  for (uint32_t i = 0; i < *count; ++i) {
    auto subnet = r.lp_text();
    if (!subnet) return std::nullopt;
    // The seed is read as raw bytes, since lp_text would refuse one that is not UTF-8.
    auto seed = r.lp_bytes();
    if (!seed) return std::nullopt;
    auto epoch = r.u64();
    if (!epoch) return std::nullopt;
    out.push_back(SeedHandover{std::move(*subnet), {seed->begin(), seed->end()}, *epoch});
  }
  if (!r.at_end()) return std::nullopt;
  return out;
}

// This is wider than proves_seed: a subnet proved just with the previous seed counts for rosters
// but not for handovers.
bool PeerEvidence::vouches_for(std::string_view subnet) const {
  const auto& lag = verification.lagging;
  return verification.proven.contains(std::string(subnet)) ||
         std::find(lag.begin(), lag.end(), subnet) != lag.end();
}

bool PeerEvidence::proves_seed(const SeedHandover& h) const {
  if (!admitted() || !verification.proven.contains(h.subnet)) return false;
  // The two lists are matched by index, so the shorter one bounds the loop and a context without
  // received entries is not looked up.
  const size_t n = std::min(contexts.size(), received.size());
  for (size_t i = 0; i < n; ++i) {
    const ProofContext& cur = contexts[i].current;
    if (contexts[i].name != h.subnet) continue;
    // The tag is checked against the same keys and nonces as this connection's proof, with just
    // the epoch and mesh key swapped for the handed ones. If this side holds epoch 1 and is handed
    // epoch 2, the peer's entry for epoch 2 must verify under the key made from the handed seed.
    ProofContext handed;
    handed.subnet = h.subnet;
    handed.epoch = h.epoch;
    handed.dialer_key = cur.dialer_key;
    handed.acceptor_key = cur.acceptor_key;
    handed.dialer_nonce = cur.dialer_nonce;
    handed.acceptor_nonce = cur.acceptor_nonce;
    handed.mesh_key = seedproof::mesh_key(h.seed, h.subnet, h.epoch);
    for (const auto& e : received[i]) {
      // The cheap epoch comparison comes first, so a tag is computed just for entries that claim
      // the handed epoch.
      if (e.epoch == h.epoch &&
          seedproof::verify_tag(handed, handed.mesh_key, peer_role, e.tag)) {
        return true;
      }
    }
    return false;
  }
  return false;
}

asio::awaitable<void> exchange_rosters(ByteReader& r, ByteWriter& w, SeedProofRole role,
                                       const MeshHooks* hooks, const ProvenSet& proven,
                                       const json::Value& own_addr,
                                       const PeerEvidence& evidence) {
  if (!hooks) co_return;
  if (role == SeedProofRole::Dialer) {
    // The snapshot is limited to the proven set, while the incoming one is filtered by
    // vouches_for, which also lets lagging subnets through.
    const std::vector<uint8_t> mine = own_snapshot(*hooks, proven, own_addr);
    if (!co_await write_frame(w, mine)) co_return;
    const auto theirs = co_await read_frame(r, kFrameLimit);
    merge(*hooks, vouched(theirs, evidence));
  } else {
    // Reading first matches the dialer's writing first; if both ends began with a read, each would
    // wait for the other. The acceptor's snapshot hook therefore runs after its merge hook.
    const auto theirs = co_await read_frame(r, kFrameLimit);
    merge(*hooks, vouched(theirs, evidence));
    const std::vector<uint8_t> mine = own_snapshot(*hooks, proven, own_addr);
    const bool wrote = co_await write_frame(w, mine);
    (void)wrote;
  }
}

asio::awaitable<void> exchange_handovers(ByteReader& r, ByteWriter& w, SeedProofRole role,
                                         const MeshHooks* hooks,
                                         const std::vector<std::string>& lagging,
                                         const seedproofx::SubnetMap& own,
                                         const PeerEvidence& evidence) {
  if (!hooks) co_return;
  std::vector<SeedHandover> list;
  for (const auto& name : lagging) {
    auto it = own.find(name);
    // A lagging name missing from own is skipped. With no entries left the body is still sent as a
    // zero count, so the peer's read gets its frame.
    if (it != own.end()) list.push_back({name, it->second.seed, it->second.epoch});
  }
  const std::vector<uint8_t> mine = encode_handover(list);
  if (role == SeedProofRole::Dialer) {
    if (!co_await write_frame(w, mine)) co_return;
    const auto theirs = co_await read_frame(r, kFrameLimit);
    adopt(*hooks, theirs, evidence);
  } else {
    const auto theirs = co_await read_frame(r, kFrameLimit);
    adopt(*hooks, theirs, evidence);
    const bool wrote = co_await write_frame(w, mine);
    (void)wrote;
  }
}

}  // namespace kov::rosterx
