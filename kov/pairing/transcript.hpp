// What a pairing ceremony binds: the subnet, the responder's epoch, the joiner's step and
// both node keys; the identity bytes the key exchange binds in, and the HMAC-SHA-256 key
// confirmation tags over the exchanged messages. Pure functions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kov/base/crypto.hpp"
#include "kov/store/identity.hpp"

namespace kov {

inline constexpr size_t TAG_LEN = 32;
using PairTag = std::array<uint8_t, TAG_LEN>;

// The joiner is the initiator (SPAKE2 side A), the responder side B.
enum class PairRole { Initiator, Responder };

namespace pairrole {
// "initiator" or "responder" (9 bytes each).
std::string_view label(PairRole role);
}  // namespace pairrole

struct Transcript {
  std::string subnet;             // the subnet name from Hello
  uint64_t epoch = 0;             // the epoch the responder announced
  uint64_t step = 0;              // the step the joiner sent in Hello
  PublicKey joiner;     // the joiner's node key (on the responder: the connection's peer)
  PublicKey responder;  // the responder's node key (on the joiner: the connection's peer)

  // "kov-core/pairing/id/v1", then each of role label, subnet, epoch, step, joiner key and
  // responder key with a u32 length before it (integers as 8 big-endian bytes).
  std::vector<uint8_t> id_bytes(PairRole role) const;

  // HMAC-SHA-256 keyed with the shared key over "kov-core/pairing/confirm/v1", the role
  // label, message A and message B (each length-prefixed), the subnet (length-prefixed),
  // epoch, step, joiner key and responder key. Message A is always the joiner's.
  PairTag confirm_tag(std::span<const uint8_t> key, PairRole role, std::span<const uint8_t> msg_a,
                      std::span<const uint8_t> msg_b) const;

  // Recomputes the role's tag and compares it with `received` in constant time; a
  // received tag of another length than TAG_LEN never matches.
  bool verify_tag(std::span<const uint8_t> key, PairRole role, std::span<const uint8_t> msg_a,
                  std::span<const uint8_t> msg_b, std::span<const uint8_t> received) const;
};

}  // namespace kov
