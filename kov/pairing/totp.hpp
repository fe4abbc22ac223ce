// Time steps and six-digit codes of the pairing ceremony.
//
// A code is the HOTP value of RFC 4226 keyed with the subnet's 20-byte seed, its counter
// the 30-second time step of the ceremony clock (so the codes are RFC 6238 TOTP values for
// SHA-1 with time zero at the Unix epoch). Pure functions; nothing here reads a clock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kov::totp {

inline constexpr size_t TOTP_SEED_LEN = 20;
using Seed = std::array<uint8_t, TOTP_SEED_LEN>;

inline constexpr uint64_t kStepSecs = 30;

struct StepAt {
  uint64_t step = 0;        // unix seconds / 30
  uint64_t secs_into = 0;   // seconds already spent in that step (0..29)
  friend bool operator==(const StepAt&, const StepAt&) = default;
};

// The step of a Unix time given in whole seconds.
StepAt step(uint64_t unix_secs);

// The HOTP value of `seed` at counter `step`, reduced to `digits` decimal digits. Digits
// above 9 leave the 31-bit truncated value whole.
uint32_t code(std::span<const uint8_t, TOTP_SEED_LEN> seed, uint64_t step, unsigned digits);

// True when the steps differ by at most one in either direction.
bool within_window(uint64_t a, uint64_t b);

}  // namespace kov::totp
