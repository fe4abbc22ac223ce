// Admission of pairing ceremonies per subnet.
//
// One ceremony may be active per subnet; after consecutive failed ceremonies the subnet is
// locked for 1, 2, 4, ... seconds, at most 3,600. All times are whole seconds of the
// ceremony clock. The limiter has no lock of its own: the network host keeps it inside its
// ceremony lock, so calls never overlap. Nothing of it is stored.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <expected>

namespace kov {

// The state of one subnet. Created by the first RateLimiter::begin for the subnet and
// never removed.
struct RateLimitEntry {
  std::optional<uint64_t> active_since;  // set from an admitting begin until the report
  uint64_t locked_until = 0;             // begin refuses while now < locked_until
  uint32_t failures = 0;                 // consecutive failures, saturating

  // The failure rule: clear active_since, count one more failure (saturating at the
  // 32-bit maximum) and lock until now + backoff of the new count (saturating at the
  // 64-bit maximum). Applies whether or not a ceremony was active.
  void fail(uint64_t now);

  friend bool operator==(const RateLimitEntry&, const RateLimitEntry&) = default;
};

// Why RateLimiter::begin refused.
class RateLimitRefusal {
 public:
  enum class Kind { Busy, RetryAfter };

  static RateLimitRefusal busy() { return RateLimitRefusal(Kind::Busy, 0); }
  static RateLimitRefusal retry_after(uint64_t secs) { return RateLimitRefusal(Kind::RetryAfter, secs); }

  Kind kind() const { return kind_; }
  // Seconds until the lock ends (RetryAfter); 0 for Busy.
  uint64_t secs() const { return secs_; }
  // "a pairing ceremony is already active for this subnet" or
  // "pairing rate-limited — retry in {}s".
  std::string message() const;

  friend bool operator==(const RateLimitRefusal&, const RateLimitRefusal&) = default;

 private:
  RateLimitRefusal(Kind k, uint64_t s) : kind_(k), secs_(s) {}
  Kind kind_;
  uint64_t secs_;
};

class RateLimiter {
 public:
  RateLimiter() = default;

  // Admits a ceremony for the subnet (marking it active) or refuses it. A ceremony still
  // marked active for 60 seconds or more counts as failed (with this now) first; an active
  // one younger than that (or a clock that went back) is Busy.
  std::expected<void, RateLimitRefusal> begin(std::string_view subnet, uint64_t now);

  // Reports the subnet's ceremony as failed, with the now its begin was given. A subnet
  // without an entry is left without one.
  void record_failure(std::string_view subnet, uint64_t now);

  // Reports the subnet's ceremony as successful: the failure count and lock are cleared.
  void record_success(std::string_view subnet);

  // The subnet's entry, or null when it has none (for inspection).
  const RateLimitEntry* entry(std::string_view subnet) const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  RateLimitEntry* find(std::string_view subnet);

  // Subnet names are compared exactly (letter case included).
  std::unordered_map<std::string, RateLimitEntry, Hash, std::equal_to<>> entries_;
};

namespace ratelimit {

// Seconds of lock after `failures` consecutive failures: 0 for none, then 2^(n-1) capped
// at 3,600.
uint64_t backoff_secs(uint32_t failures);

}  // namespace ratelimit
}  // namespace kov
