// Where a joiner meets a responder: the rendezvous keys of a subnet name and a time
// window. Anyone who knows the name can derive them, so they make a responder findable
// and prove nothing about it.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "kov/base/crypto.hpp"

namespace kov::rendezvous {

using Key = crypto::Digest;  // 32 bytes

// SHA-256 over "kov-core/pairing/rendezvous/v1", the name's byte length (u32 big-endian),
// the name's bytes and the window (u64 big-endian). The window is a TOTP step.
Key key(std::string_view subnet, uint64_t window);

// The keys of window - 1 (held at 0), window and window + 1, in that order.
std::array<Key, 3> window_keys(std::string_view subnet, uint64_t window);

}  // namespace kov::rendezvous
