/*
 * Hashes a fixed tag, a length-prefixed subnet name and a window number into a key, and repeats
 * that for the neighbouring windows.
 */
#include "kov/pairing/rendezvous.hpp"

#include "kov/base/wirebytes.hpp"

namespace kov::rendezvous {

Key key(std::string_view subnet, uint64_t window) {
  wirebytes::Bytes input;
  wirebytes::put_bytes(input, std::string_view("kov-core/pairing/rendezvous/v1"));
  wirebytes::put_lp(input, subnet);
  wirebytes::put_u64(input, window);
  return crypto::sha256(input);
}

std::array<Key, 3> window_keys(std::string_view subnet, uint64_t window) {
  // At window 0 the first two keys are equal.
  return {key(subnet, window > 0 ? window - 1 : 0), key(subnet, window), key(subnet, window + 1)};
}

}  // namespace kov::rendezvous
