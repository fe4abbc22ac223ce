// The two steps that follow the seed proof on its stream when mesh hooks are set: the
// roster exchange (each side sends the snapshot its hook gives for the subnets the peer
// proved, and hands the peer's snapshot to its merge hook) and the seed handover (each
// side sends its current seed and epoch of every subnet the peer proved only with the
// previous seed, so that a peer one rotation behind catches up).
//
// Both steps fail silently and never change the exchange's result. What a peer sends is
// taken only as far as the proof vouches for it:
//   - a roster reaches the merge hook only from a peer the exchange admits, and only
//     with the members and tombstones of subnets that peer proved (current or previous
//     seed); a body that does not decode reaches no hook at all;
//   - a handed seed reaches the adopt hook only from an admitted peer, for a subnet it
//     proved with this side's current seed, and only when one of the entries the peer
//     sent for that subnet verifies under a mesh key made from the handed seed and its
//     epoch, so the peer showed it held that very seed on this connection.
//
// Bodies (integers big-endian; "lp" = u32 byte count, then the bytes; texts UTF-8):
//   roster:   u32 members, per member: lp pubkey_hex, lp subnet, lp label, lp machine_id,
//             lp address (compact JSON; empty = no address), lp last_seen, u64 lease_epoch;
//             u32 tombstones, per tombstone: lp pubkey_hex, lp subnet, lp stamp
//   handover: u32 entries, per entry: lp subnet, lp seed (raw), u64 epoch
// Each body is one frame of the exchange's framing. Seeds never reach a diagnostic.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <asio.hpp>

#include "kov/nethost/seedproofx.hpp"

namespace kov {

// A sender's current seed and epoch of one subnet.
struct SeedHandover {
  std::string subnet;
  std::vector<uint8_t> seed;
  uint64_t epoch = 0;
  friend bool operator==(const SeedHandover&, const SeedHandover&) = default;
};

namespace rosterx {

using RosterSnapshot = std::pair<std::vector<RosterEntry>, std::vector<Tombstone>>;

// Never fail. A member address that cannot be written as JSON goes as length 0.
std::vector<uint8_t> encode_roster(const std::vector<RosterEntry>& members,
                                   const std::vector<Tombstone>& tombstones);
std::vector<uint8_t> encode_handover(const std::vector<SeedHandover>& entries);

// The whole body or nothing: a read past the end, a text that is not UTF-8, an address
// that is not exactly one JSON value, or a byte left after the last record refuses it.
// Lists grow as records are read; no received count sizes an allocation.
std::optional<RosterSnapshot> decode_roster(std::span<const uint8_t> body);
std::optional<std::vector<SeedHandover>> decode_handover(std::span<const uint8_t> body);

// What the peer showed in the proof on this stream: this side's contexts per shared
// subnet, the entries the peer sent for each (same order), and what verification made
// of them.
struct PeerEvidence {
  SeedProofRole peer_role = SeedProofRole::Dialer;
  const std::vector<SubnetContexts>& contexts;
  const std::vector<std::vector<seedproof::ProofEntry>>& received;
  const seedproofx::Verification& verification;

  bool admitted() const { return seedproofx::outcome(verification).has_value(); }
  // The peer proved the subnet with this side's current or previous seed.
  bool vouches_for(std::string_view subnet) const;
  // Admitted, `h.subnet` proven with this side's current seed, and some entry the peer
  // sent for it carries h.epoch and a tag made under the mesh key of h.seed.
  bool proves_seed(const SeedHandover& h) const;
};

// The roster step. The dialer sends its snapshot, then reads and merges the acceptor's;
// the acceptor reads and merges first, then sends (whatever its read gave). Nothing is
// sent or read without hooks.
asio::awaitable<void> exchange_rosters(ByteReader& r, ByteWriter& w, SeedProofRole role,
                                       const MeshHooks* hooks, const ProvenSet& proven,
                                       const json::Value& own_addr,
                                       const PeerEvidence& evidence);

// The handover step: this side's current seed and epoch of each lagging name found in
// `own` (in order), exchanged like the rosters, and every received entry the peer's proof
// vouches for handed to adopt_seed, in body order.
asio::awaitable<void> exchange_handovers(ByteReader& r, ByteWriter& w, SeedProofRole role,
                                         const MeshHooks* hooks,
                                         const std::vector<std::string>& lagging,
                                         const seedproofx::SubnetMap& own,
                                         const PeerEvidence& evidence);

}  // namespace rosterx

// The seed-proof exchange runs these two steps and their codecs under its own names.
namespace seedproofx {
using rosterx::decode_handover;
using rosterx::decode_roster;
using rosterx::encode_handover;
using rosterx::encode_roster;
using rosterx::exchange_handovers;
using rosterx::exchange_rosters;
}  // namespace seedproofx
}  // namespace kov
