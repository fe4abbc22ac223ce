/*
 * Builds signed update metadata, and the key policy to check it against, from one deterministic
 * signing seed. The release and update-set builders fill a metadata struct, dump it to JSON once,
 * sign that text and return text and signature together. The policy's public key is derived from
 * the same seed, and its clock of 1000 lies before the metadata's expiry of 10000.
 */
#include "kov/update/testing/update_fixtures.hpp"

#include <fmt/format.h>

#include "kov/base/digest.hpp"
#include "kov/base/hex.hpp"
#include "kov/base/json.hpp"
#include "kov/update/update.hpp"

namespace kov::fixtures {

const crypto::Ed25519Secret& test_signing_key() {
  static const crypto::Ed25519Secret seed = [] {
    crypto::Ed25519Secret s{};
    // The product passes 255 from i = 9 on (9 * 29 = 261), so the cast keeps the low byte only.
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(0x5e ^ (i * 29));
    return s;
  }();
  return seed;
}

crypto::Ed25519Public test_verifying_key() { return crypto::ed25519_public_from_secret(test_signing_key()); }

KeyPolicy key_policy(uint64_t current_version) {
  KeyPolicy p;
  p.channel = std::string(TEST_CHANNEL);
  p.keys.emplace(std::string(TEST_KEY_ID), test_verifying_key());
  p.current_version = current_version;
  p.now_ms = TEST_NOW_MS;
  return p;
}

RosterStore trusted_roster(const std::vector<std::string>& ids) {
  RosterStore roster;
  for (const auto& id : ids) {
    RosterEntry e;
    e.pubkey_hex = id;
    e.subnet = "home";
    e.lease_epoch = 1;
    roster.upsert(std::move(e));
  }
  return roster;
}

// The signature covers the exact bytes passed in, so even a change of spacing afterwards
// invalidates it.
std::string sign_hex(std::string_view metadata_json) {
  return hex::encode(crypto::ed25519_sign(test_signing_key(), crypto::as_bytes(metadata_json)));
}

// The result never equals the running platform: the Windows triple gives Linux, and anything else
// gives Windows. Thus signed_update_set fills two separate map entries, where equal keys would let
// the second artifact replace the first.
std::string other_platform() {
  return release::current_platform() == "x86_64-pc-windows-msvc" ? "x86_64-unknown-linux-gnu"
                                                                 : "x86_64-pc-windows-msvc";
}

SignedRelease signed_release(uint64_t version, std::span<const uint8_t> artifact) {
  ReleaseMetadata m;
  m.version = version;
  m.channel = std::string(TEST_CHANNEL);
  m.expires_at_ms = TEST_EXPIRES_AT_MS;
  m.key_id = std::string(TEST_KEY_ID);
  m.artifact_sha256 = release::sha256_hex(artifact);
  m.brain_ipc_version = 1;
  m.broker_resource_abi = 1;
  std::string text = json::dump(json::encode(m), "ReleaseMetadata");
  return SignedRelease{text, sign_hex(text)};
}

SignedUpdateSet signed_update_set(uint64_t version, std::span<const uint8_t> current_bytes,
                                  std::span<const uint8_t> other_bytes) {
  UpdateSetMetadata m;
  m.version = version;
  m.channel = std::string(TEST_CHANNEL);
  m.expires_at_ms = TEST_EXPIRES_AT_MS;
  m.key_id = std::string(TEST_KEY_ID);
  m.artifacts[std::string(release::current_platform())] =
      UpdateArtifactMetadata{release::sha256_hex(current_bytes), 1, 1, std::string("kov-current")};
  m.artifacts[other_platform()] = UpdateArtifactMetadata{release::sha256_hex(other_bytes), 1, 1, std::string("kov-other")};
  std::string text = json::dump(json::encode(m), "UpdateSetMetadata");
  return SignedUpdateSet{text, sign_hex(text)};
}

std::vector<uint8_t> query_lines(size_t n, size_t first) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < n; ++i) {
    // Each line already ends in a line feed, so plain concatenation frames the records: n = 2 and
    // first = 7 gives upd-7 and upd-8, and n = 0 gives no bytes.
    auto line = UpdRecord(UpdRecord::Query{fmt::format("upd-{}", first + i), 5, "stable"}).to_line();
    bytes.insert(bytes.end(), line.begin(), line.end());
  }
  return bytes;
}

}  // namespace kov::fixtures
