// The seed-proof exchange on a fresh member connection: the two machines learn which
// subnets they share, each proves per shared subnet that it holds the subnet seed of the
// current epoch (or of the epoch before the last rotation), and the exchange yields the
// subnets the peer proved. With mesh hooks, the same stream then carries a roster
// exchange and a handover of current seeds to a peer one rotation behind.
//
// On the stream, in order: the dialer's Offer (its nonce and all its subnet names), the
// acceptor's Offer (its nonce and the shared names, sorted), one Proofs per shared
// subnet from the dialer, one per shared subnet from the acceptor (the i-th Proofs in
// each direction belongs to the i-th shared name), then with hooks the roster and
// handover bodies. Every message travels as one frame: a 4-byte big-endian length, then
// the body; a reader accepts lengths 1 to 65,536.
//
// The exchange reports no error text: any failure of the proof yields nothing. Seeds and
// mesh keys never leave this module except as tags, and nothing here writes a line.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio.hpp>

#include "kov/base/json.hpp"
#include "kov/nethost/seedproof.hpp"
#include "kov/quic/quic.hpp"
#include "kov/runtime/bytestream.hpp"
#include "kov/store/identity.hpp"
#include "kov/store/roster.hpp"

namespace kov {

// The seed in force before a subnet's last rotation.
struct PreviousSeed {
  std::vector<uint8_t> seed;
  uint64_t epoch = 0;
};

// One subnet the node holds, as the seed source gives it.
struct SubnetSecret {
  std::string name;
  std::vector<uint8_t> seed;  // any length; a subnet seed is 20 bytes
  uint64_t epoch = 0;
  std::optional<PreviousSeed> previous;
};

// The node's subnets for the seed proof: a thread-safe callable the network host calls
// once per new member connection, on a runtime thread. It must not block for long.
using SeedSource = std::shared_ptr<const std::function<std::vector<SubnetSecret>()>>;

// What a peer may prove a subnet with; asked of the hooks per shared subnet. Any value
// above 3 counts as CurrentOnly.
enum class PeerStanding : uint8_t {
  AllowPrevious = 0,  // the current seed, failing that the previous one
  Refuse = 1,         // never proven for this peer
  CurrentOnly = 2,    // only the current seed
  NoOpinion = 3,      // the standing without hooks; like AllowPrevious
};

enum class ProofVerdict { Proven, Lagging, Unproven };

// The subnet names a peer proved with their current seed.
using ProvenSet = std::set<std::string>;

// Callables through which the exchange reads and merges rosters, asks a peer's standing
// and adopts a handed-over seed (kov/nethost/rosterx.hpp says what reaches them). Set as
// a whole or not at all; a member left empty is skipped (no snapshot: an empty one is
// sent; no standing: NoOpinion). They are called from the exchange's task on any
// runtime thread, concurrently for different connections.
struct MeshHooks {
  // Proven subnet names and the node's own endpoint address → the snapshot to send.
  std::function<std::pair<std::vector<RosterEntry>, std::vector<Tombstone>>(
      const ProvenSet& proven, const json::Value& own_addr)>
      roster_snapshot;
  // The peer's snapshot, handed over.
  std::function<void(std::vector<RosterEntry>, std::vector<Tombstone>)> roster_merge;
  // Subnet name and the peer's endpoint id (64 lower-case hex digits).
  std::function<PeerStanding(std::string_view subnet, std::string_view peer_hex)> peer_standing;
  // Subnet name, the peer's current seed and epoch for it.
  std::function<void(std::string_view subnet, std::span<const uint8_t> seed, uint64_t epoch)>
      adopt_seed;
};

// The contexts of one shared subnet: under its current seed and, when the node holds
// one, under the seed before the last rotation.
struct SubnetContexts {
  std::string name;
  ProofContext current;
  std::optional<ProofContext> previous;
};

namespace seedproofx {

inline constexpr size_t kFrameLimit = 65536;
// The accepting side gives a peer as long as a dial gives the exchange.
inline constexpr std::chrono::milliseconds kAcceptBound{10'000};

// Subnet name → secret; of two entries with one name the later wins.
using SubnetMap = std::map<std::string, SubnetSecret>;
SubnetMap subnet_map(const std::vector<SubnetSecret>& secrets);

// Everything one side brings to the exchange, prepared by run_on_stream.
struct Side {
  SeedProofRole role = SeedProofRole::Dialer;
  seedproof::NodeKey dialer_key{};
  seedproof::NodeKey acceptor_key{};
  std::string peer_hex;               // the peer's endpoint id, lower-case hex
  std::vector<SubnetSecret> secrets;  // in the source's order
  SubnetMap own;
  std::shared_ptr<const MeshHooks> hooks;  // null: no hooks
  json::Value own_addr;
};

// One frame: exactly 4 bytes of length, then exactly that many bytes. Nothing when a
// read fails or the stream ends early, or when the length is 0 or above `limit` (the
// body then stays unread).
asio::awaitable<std::optional<std::vector<uint8_t>>> read_frame(ByteReader& r, size_t limit);
// The body's length as 4 bytes big-endian, then the body; true when both writes worked.
// Checks no limit.
asio::awaitable<bool> write_frame(ByteWriter& w, std::span<const uint8_t> body);

// 32 bytes from the operating system's random source.
seedproof::Nonce new_nonce();

// Per shared name, in order, the contexts under its current and previous seed; nothing
// when a name is not in `own`.
std::optional<std::vector<SubnetContexts>> build_contexts(
    const std::vector<std::string>& shared, const SubnetMap& own,
    const seedproof::NodeKey& dialer_key, const seedproof::NodeKey& acceptor_key,
    const seedproof::Nonce& dialer_nonce, const seedproof::Nonce& acceptor_nonce);

// (current epoch, tag) and, with a previous context, (previous epoch, tag), made under
// the sender's own role.
seedproof::Proofs own_proofs(const SubnetContexts& ctx, SeedProofRole own_role);

ProofVerdict verdict(PeerStanding standing, bool current_matched, bool previous_matched);

struct Verification {
  ProvenSet proven;
  std::vector<std::string> lagging;  // in the order found
};

// Pairs the i-th contexts with the i-th received entries and checks them under the
// peer's role; asks the standing once per shared subnet (NoOpinion without hooks).
Verification verify_proofs(const std::vector<SubnetContexts>& contexts,
                           const std::vector<std::vector<seedproof::ProofEntry>>& received,
                           SeedProofRole peer_role, const MeshHooks* hooks,
                           std::string_view peer_hex);

// Nothing when nothing was proven or lagging; otherwise the proven set (which may be
// empty: a peer whose shared subnets all lag is admitted).
std::optional<ProvenSet> outcome(const Verification& v);

// The two halves, on one bidirectional stream.
asio::awaitable<std::optional<ProvenSet>> dialer_side(ByteReader& r, ByteWriter& w,
                                                      const Side& side);
asio::awaitable<std::optional<ProvenSet>> acceptor_side(ByteReader& r, ByteWriter& w,
                                                        const Side& side);

// The exchange on an opened (dialer) or accepted (acceptor) stream: orders the keys,
// builds the subnet map and runs the half of `role`. A peer id that is not a valid key
// yields nothing. The acceptor's half is bounded by `accept_bound` (a dial is bounded
// by its caller); when it elapses the exchange yields nothing.
asio::awaitable<std::optional<ProvenSet>> run_on_stream(
    ByteReader& r, ByteWriter& w, SeedProofRole role, const PublicKey& own_key,
    const PublicKey::Bytes& peer_id, std::vector<SubnetSecret> secrets,
    std::shared_ptr<const MeshHooks> hooks, json::Value own_addr,
    std::chrono::milliseconds accept_bound = kAcceptBound);

// The exchange on a fresh member connection: the dialer opens a bidirectional stream,
// the acceptor accepts the next one the peer opens, and the half of `role` runs on it;
// the stream is released when it ends. Nothing when the peer id is not a valid key or
// no stream comes up. On the accepting side `accept_bound` covers the wait for the
// stream and the exchange together. A side that admits nothing then waits (at most
// endpoint::kLastFrameWait) until the peer has acknowledged what it wrote, since its
// caller closes the connection at once.
asio::awaitable<std::optional<ProvenSet>> run(quic::Connection& conn, SeedProofRole role,
                                              const PublicKey& own_key,
                                              std::vector<SubnetSecret> secrets,
                                              std::shared_ptr<const MeshHooks> hooks,
                                              json::Value own_addr,
                                              std::chrono::milliseconds accept_bound = kAcceptBound);

}  // namespace seedproofx
}  // namespace kov
