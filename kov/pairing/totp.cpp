/*
 * Computes time steps, HOTP codes and step distance.
 */
#include "kov/pairing/totp.hpp"

#include "kov/base/crypto.hpp"

namespace kov::totp {

StepAt step(uint64_t unix_secs) {
  return {unix_secs / kStepSecs, unix_secs % kStepSecs};
}

uint32_t code(std::span<const uint8_t, TOTP_SEED_LEN> seed, uint64_t step, unsigned digits) {
  std::array<uint8_t, 8> counter;
  for (int i = 0; i < 8; ++i) counter[i] = static_cast<uint8_t>(step >> (56 - 8 * i));
  auto mac = crypto::hmac_sha1(seed, counter);
  // The offset is 0 to 15, so off + 3 is at most 18, within the 20-byte MAC.
  size_t off = mac[19] & 0x0f;
  uint32_t bin = (uint32_t{mac[off]} & 0x7f) << 24 | uint32_t{mac[off + 1]} << 16 |
                 uint32_t{mac[off + 2]} << 8 | uint32_t{mac[off + 3]};
  crypto::wipe(mac);
  // 10^9 still fits in 32 bits, 10^10 does not.
  if (digits >= 10) return bin;
  uint32_t mod = 1;
  for (unsigned i = 0; i < digits; ++i) mod *= 10;
  return bin % mod;
}

bool within_window(uint64_t a, uint64_t b) {
  // Subtracting the smaller avoids unsigned wrap-around.
  return (a > b ? a - b : b - a) <= 1;
}

}  // namespace kov::totp
