/*
 * Decides whether a pairing ceremony may start for a subnet, keeping one entry per name in a hash
 * map. An admitting begin stamps active_since; a later report ends that ceremony, either through
 * fail, which counts and locks, or by resetting the entry to its defaults. The time is passed in
 * by the caller, so nothing here reads a clock.
 */
#include "kov/pairing/ratelimit.hpp"

#include <limits>

#include <fmt/format.h>

namespace kov {
namespace {
constexpr uint64_t kBusySecs = 60;
constexpr uint64_t kMaxBackoffSecs = 3600;
}  // namespace

uint64_t ratelimit::backoff_secs(uint32_t failures) {
  if (failures == 0) return 0;
  // Leaves before the shift, which is undefined for a 64-bit value once it reaches 64 places (65
  // failures).
  if (failures >= 64) return kMaxBackoffSecs;
  uint64_t secs = uint64_t{1} << (failures - 1);
  return secs < kMaxBackoffSecs ? secs : kMaxBackoffSecs;
}

void RateLimitEntry::fail(uint64_t now) {
  active_since.reset();
  if (failures != std::numeric_limits<uint32_t>::max()) ++failures;
  uint64_t backoff = ratelimit::backoff_secs(failures);
  uint64_t max = std::numeric_limits<uint64_t>::max();
  // Tests by subtraction because now + backoff could wrap to a small number and end the lock at
  // once.
  locked_until = now > max - backoff ? max : now + backoff;
}

std::string RateLimitRefusal::message() const {
  if (kind_ == Kind::Busy) return "a pairing ceremony is already active for this subnet";
  return fmt::format("pairing rate-limited \u2014 retry in {}s", secs_);
}

RateLimitEntry* RateLimiter::find(std::string_view subnet) {
  auto it = entries_.find(subnet);
  return it == entries_.end() ? nullptr : &it->second;
}

const RateLimitEntry* RateLimiter::entry(std::string_view subnet) const {
  auto it = entries_.find(subnet);
  return it == entries_.end() ? nullptr : &it->second;
}

std::expected<void, RateLimitRefusal> RateLimiter::begin(std::string_view subnet, uint64_t now) {
  RateLimitEntry* e = find(subnet);
  if (!e) e = &entries_.emplace(std::string(subnet), RateLimitEntry{}).first->second;
  if (e->active_since) {
    uint64_t elapsed = now > *e->active_since ? now - *e->active_since : 0;
    if (elapsed < kBusySecs) return std::unexpected(RateLimitRefusal::busy());
    // Cancelled without a report (the ceremony's time-out): it counts as failed.
    e->fail(now);
  }
  // Also reached straight after the fail above, whose fresh lock then normally refuses this same
  // call.
  if (now < e->locked_until) return std::unexpected(RateLimitRefusal::retry_after(e->locked_until - now));
  e->active_since = now;
  return {};
}

void RateLimiter::record_failure(std::string_view subnet, uint64_t now) {
  if (RateLimitEntry* e = find(subnet)) e->fail(now);
}

void RateLimiter::record_success(std::string_view subnet) {
  if (RateLimitEntry* e = find(subnet)) *e = RateLimitEntry{};
}

}  // namespace kov
