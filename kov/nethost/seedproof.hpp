// The stateless pieces of the seed proof: the message set with its byte codec, the
// per-subnet mesh key and the proof tag.
//
// Two machines that hold the same subnet seed prove it to each other without revealing
// it: each derives the same mesh key from the seed, the subnet name and the epoch, and
// sends an HMAC over both endpoints' keys and both sides' fresh nonces. Every integer on
// the wire and inside the key-derivation and MAC inputs is big-endian; the subnet name
// inside them carries a u32 length prefix, the domain and role labels none.
//
// Mesh keys are secrets: nothing here writes one (or a seed) anywhere, and a
// ProofContext wipes its key when it is dropped.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kov/base/crypto.hpp"

namespace kov {

// The side of the connection: the one that opened it, or the one that accepted it. A
// tag is always computed under the role of the side that sends it.
enum class SeedProofRole { Dialer, Acceptor };

namespace seedproof {

inline constexpr size_t MK_LEN = 32;
using MeshKey = std::array<uint8_t, MK_LEN>;
using Tag = std::array<uint8_t, 32>;
using Nonce = std::array<uint8_t, 32>;
using NodeKey = crypto::Ed25519Public;

// "dialer" or "acceptor", the label that enters the tag.
std::string_view role_label(SeedProofRole role);

}  // namespace seedproof

// Everything one tag covers, for one subnet and one seed. Keys and nonces are always in
// the order dialer first, acceptor second, whichever side builds the context.
struct ProofContext {
  std::string subnet;
  uint64_t epoch = 0;
  seedproof::NodeKey dialer_key{};
  seedproof::NodeKey acceptor_key{};
  seedproof::Nonce dialer_nonce{};
  seedproof::Nonce acceptor_nonce{};
  seedproof::MeshKey mesh_key{};  // seedproof::mesh_key of the seed, subnet and epoch

  ~ProofContext() { crypto::wipe(mesh_key); }
};

namespace seedproof {

// The message bodies, one per kind (see SeedProofMsg).
struct Kind0 {
  std::array<uint8_t, 32> value{};
  friend bool operator==(const Kind0&, const Kind0&) = default;
};
struct Kind1 {
  std::array<uint8_t, 32> value{};
  friend bool operator==(const Kind1&, const Kind1&) = default;
};
struct Offer {
  Nonce nonce{};
  std::vector<std::string> names;
  friend bool operator==(const Offer&, const Offer&) = default;
};
struct ProofEntry {
  uint64_t epoch = 0;
  Tag tag{};
  friend bool operator==(const ProofEntry&, const ProofEntry&) = default;
};
struct Proofs {
  std::vector<ProofEntry> entries;
  friend bool operator==(const Proofs&, const Proofs&) = default;
};

}  // namespace seedproof

// One message of the exchange: a kind byte, then the body.
//
//   0, 1  one 32-byte value (33 bytes in all); carried by the codec, sent by no one
//   2     Offer: nonce (32), count (u32), per name: length (u32), UTF-8 bytes
//   3     Proofs: count (u32, at most 2 on decoding), per entry: epoch (u64), tag (32)
struct SeedProofMsg {
  using Kind0 = seedproof::Kind0;
  using Kind1 = seedproof::Kind1;
  using Offer = seedproof::Offer;
  using ProofEntry = seedproof::ProofEntry;
  using Proofs = seedproof::Proofs;

  std::variant<Kind0, Kind1, Offer, Proofs> body;

  // The kind byte and the body. Never fails and checks no count: a Proofs with more
  // than two entries is written as it is.
  std::vector<uint8_t> encode() const;

  // The message, or nothing (with no reason) on: empty input; a kind above 3; a kind-0
  // or kind-1 body not exactly 32 bytes; an Offer body shorter than 36 bytes or a
  // Proofs body shorter than 4; a Proofs count above 2; a name or entry running past
  // the end; a name that is not UTF-8; any byte left after the last name or entry.
  static std::optional<SeedProofMsg> decode(std::span<const uint8_t> bytes);

  friend bool operator==(const SeedProofMsg&, const SeedProofMsg&) = default;
};

namespace seedproof {

// HKDF-SHA-256 without salt over the seed (any length), info "kov-core/mesh/mk/v1" ‖
// u32 name length ‖ name ‖ u64 epoch, 32 bytes out.
MeshKey mesh_key(std::span<const uint8_t> seed, std::string_view subnet, uint64_t epoch);

// HMAC-SHA-256 keyed with `key` (the context's own mesh key) over
// "kov-core/mesh/seedproof/v1" ‖ role label ‖ u32 name length ‖ name ‖ u64 epoch ‖
// dialer key ‖ acceptor key ‖ dialer nonce ‖ acceptor nonce. The full MAC is the tag.
Tag proof_tag(const ProofContext& ctx, const MeshKey& key, SeedProofRole role);

// True when `received` equals proof_tag(ctx, key, role), compared in constant time; a
// length other than 32 never matches. Check under the sender's role.
bool verify_tag(const ProofContext& ctx, const MeshKey& key, SeedProofRole role,
                std::span<const uint8_t> received);

}  // namespace seedproof
}  // namespace kov
