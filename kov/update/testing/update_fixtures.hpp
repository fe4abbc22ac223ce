// Fixtures of update spreading shared by the unit tests and the scenario driver: one
// fixed signing key, the requester's key policy, rosters, signed releases and update sets.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kov/base/crypto.hpp"
#include "kov/store/roster.hpp"
#include "kov/update/release.hpp"

namespace kov::fixtures {

inline constexpr std::string_view TEST_KEY_ID = "rel-2026";
inline constexpr std::string_view TEST_CHANNEL = "stable";
inline constexpr uint64_t TEST_EXPIRES_AT_MS = 10000;
inline constexpr uint64_t TEST_NOW_MS = 1000;
inline constexpr std::string_view UNTRUSTED_PEER_ID = "feedfacecafebeef";

// The Ed25519 key of one fixed seed, the same in every run. It is a test key only and is
// never one of the built-in release keys.
const crypto::Ed25519Secret& test_signing_key();
crypto::Ed25519Public test_verifying_key();

// Channel "stable", exactly the one test key under TEST_KEY_ID, nothing revoked, the
// given running version, now_ms TEST_NOW_MS. Built directly: no built-in key is in it.
KeyPolicy key_policy(uint64_t current_version);

// A roster held in memory with one member per id (subnet "home", lease epoch 1).
RosterStore trusted_roster(const std::vector<std::string>& ids);

// Metadata as compact JSON signed with the test key.
SignedRelease signed_release(uint64_t version, std::span<const uint8_t> artifact);
SignedUpdateSet signed_update_set(uint64_t version, std::span<const uint8_t> current_bytes,
                                  std::span<const uint8_t> other_bytes);
// Signs any metadata text with the test key.
std::string sign_hex(std::string_view metadata_json);

// The platform that signed_update_set pairs with the running one.
std::string other_platform();

// A requester's Query lines (channel "stable", version 5) for upd ids "upd-{first}",
// "upd-{first + 1}", ..., n of them.
std::vector<uint8_t> query_lines(size_t n, size_t first);

inline std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace kov::fixtures
