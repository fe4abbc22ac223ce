// Signed releases and update sets: their metadata records, the key policy that judges
// them, the rejection reasons, and the classification of an accepted update.
//
// A single release has one artifact; an update set has one artifact per platform
// triple. Each travels as a signed record carrying the metadata as the exact JSON text
// that was signed, with an Ed25519 signature over the bytes of that text. Verifiers parse
// the signed text and never write metadata again, so the signature always covers the
// bytes received: texts that differ only in white space or member order parse to equal
// records but are different signed texts.
//
// Metadata reading (every record here): members in any order, unknown members ignored,
// a member repeated at any depth refused, null only for optional members, u32/u64 only
// non-negative integers in range, exactly one JSON value, and the array form of the
// record's members in declared order (trailing defaulted members may be left off).
// Metadata is written compact, members in declared order, absent optionals left out.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kov/base/crypto.hpp"
#include "kov/base/digest.hpp"
#include "kov/base/hex.hpp"
#include "kov/base/json.hpp"

namespace kov {

// ---------------------------------------------------------------- rejections

// Why a signed release or update set is refused: a value, never an error.
struct ReleaseRejection {
  struct Malformed {  // metadata, signature or key not well-formed
    std::string text;
    friend bool operator==(const Malformed&, const Malformed&) = default;
  };
  struct UnknownKey {
    std::string key_id;
    friend bool operator==(const UnknownKey&, const UnknownKey&) = default;
  };
  struct RevokedKey {
    std::string key_id;
    friend bool operator==(const RevokedKey&, const RevokedKey&) = default;
  };
  struct BadSignature {
    friend bool operator==(const BadSignature&, const BadSignature&) = default;
  };
  struct ChannelMismatch {
    std::string pinned, got;
    friend bool operator==(const ChannelMismatch&, const ChannelMismatch&) = default;
  };
  struct Expired {
    uint64_t now_ms = 0, expires_at_ms = 0;
    friend bool operator==(const Expired&, const Expired&) = default;
  };
  struct Rollback {
    uint64_t current = 0, candidate = 0;
    friend bool operator==(const Rollback&, const Rollback&) = default;
  };
  struct ArtifactMismatch {
    std::string signed_;  // as written in the metadata
    std::string actual;   // 64 lower-case hex digits
    friend bool operator==(const ArtifactMismatch&, const ArtifactMismatch&) = default;
  };
  struct NoArtifactForPlatform {
    std::string platform;
    friend bool operator==(const NoArtifactForPlatform&, const NoArtifactForPlatform&) = default;
  };

  using Variant = std::variant<Malformed, UnknownKey, RevokedKey, BadSignature, ChannelMismatch,
                               Expired, Rollback, ArtifactMismatch, NoArtifactForPlatform>;
  Variant reason;

  template <class V>
    requires std::is_constructible_v<Variant, V&&> &&
             (!std::is_same_v<std::remove_cvref_t<V>, ReleaseRejection>)
  ReleaseRejection(V&& v) : reason(std::forward<V>(v)) {}

  template <class V>
  const V* get_if() const { return std::get_if<V>(&reason); }

  // The text form, e.g. UnknownKey("rel-2026") or Expired { now_ms: 501, expires_at_ms: 500 };
  // texts are quoted with quotes, backslashes and control characters escaped.
  std::string text() const;

  friend bool operator==(const ReleaseRejection&, const ReleaseRejection&) = default;
};

template <class T>
using Verified = std::expected<T, ReleaseRejection>;

// ---------------------------------------------------------------- classes

// The interface versions an update carries.
struct ReleaseSpec {
  uint32_t brain_ipc_version = 0;
  uint32_t broker_resource_abi = 0;
  // ReleaseSpec { brain_ipc_version: N, broker_resource_abi: N }
  std::string text() const;
  friend bool operator==(const ReleaseSpec&, const ReleaseSpec&) = default;
};

// How far an update reaches into the running node, in increasing reach.
enum class UpdateClass { BrainOnly, BrokerCompatible, BrokerBreaking };
std::string_view update_class_name(UpdateClass c);

// The result of a successful evaluation.
struct UpdatePlan {
  UpdateClass class_ = UpdateClass::BrainOnly;
  ReleaseSpec release;
  // UpdatePlan { class: C, release: S }
  std::string text() const;
  friend bool operator==(const UpdatePlan&, const UpdatePlan&) = default;
};

// The interface versions of the running node.
struct RunningVersions {
  uint32_t brain_ipc_version = 0;      // carried; classification never consults it
  uint32_t min_brain_ipc_version = 0;  // lowest client version the running broker serves
  uint32_t broker_resource_abi = 0;    // the running broker's resource interface

  // The running build: 1, 1, 1.
  static RunningVersions current();
  // A different resource interface (higher or lower) breaks the broker; otherwise a
  // client version below the broker's minimum needs a new, compatible broker; otherwise
  // only the client side changes.
  UpdateClass classify(const ReleaseSpec& candidate) const;
};

// ---------------------------------------------------------------- records

// One release with one artifact.
struct ReleaseMetadata {
  uint64_t version = 0;
  std::string channel;
  uint64_t expires_at_ms = 0;  // inclusive
  std::string key_id;
  std::string artifact_sha256;  // hex, compared without regard to letter case
  uint32_t brain_ipc_version = 0;
  uint32_t broker_resource_abi = 0;
  std::string product_version;  // carried, never compared; always written

  ReleaseSpec release_spec() const { return {brain_ipc_version, broker_resource_abi}; }

  static constexpr std::string_view json_name = "ReleaseMetadata";
  static constexpr auto json_fields() {
    return std::tuple{json::req("version", &ReleaseMetadata::version),
                      json::req("channel", &ReleaseMetadata::channel),
                      json::req("expires_at_ms", &ReleaseMetadata::expires_at_ms),
                      json::req("key_id", &ReleaseMetadata::key_id),
                      json::req("artifact_sha256", &ReleaseMetadata::artifact_sha256),
                      json::req("brain_ipc_version", &ReleaseMetadata::brain_ipc_version),
                      json::req("broker_resource_abi", &ReleaseMetadata::broker_resource_abi),
                      json::opt("product_version", &ReleaseMetadata::product_version)};
  }
  friend bool operator==(const ReleaseMetadata&, const ReleaseMetadata&) = default;
};

// One platform's artifact inside an update set.
struct UpdateArtifactMetadata {
  std::string artifact_sha256;
  uint32_t brain_ipc_version = 0;
  uint32_t broker_resource_abi = 0;
  std::optional<std::string> asset_name;  // carried, never interpreted

  ReleaseSpec release_spec() const { return {brain_ipc_version, broker_resource_abi}; }

  static constexpr std::string_view json_name = "UpdateArtifactMetadata";
  static constexpr auto json_fields() {
    return std::tuple{json::req("artifact_sha256", &UpdateArtifactMetadata::artifact_sha256),
                      json::req("brain_ipc_version", &UpdateArtifactMetadata::brain_ipc_version),
                      json::req("broker_resource_abi", &UpdateArtifactMetadata::broker_resource_abi),
                      json::opt_omit("asset_name", &UpdateArtifactMetadata::asset_name)};
  }
  friend bool operator==(const UpdateArtifactMetadata&, const UpdateArtifactMetadata&) = default;
};

// Where an update set was built. Nothing interprets these members.
struct UpdateSetProvenance {
  std::optional<std::string> git_commit;
  std::optional<bool> git_dirty;
  std::optional<std::string> build_host;
  std::optional<uint64_t> build_timestamp_ms;

  static constexpr std::string_view json_name = "UpdateSetProvenance";
  static constexpr auto json_fields() {
    return std::tuple{json::opt_omit("git_commit", &UpdateSetProvenance::git_commit),
                      json::opt_omit("git_dirty", &UpdateSetProvenance::git_dirty),
                      json::opt_omit("build_host", &UpdateSetProvenance::build_host),
                      json::opt_omit("build_timestamp_ms", &UpdateSetProvenance::build_timestamp_ms)};
  }
  friend bool operator==(const UpdateSetProvenance&, const UpdateSetProvenance&) = default;
};

// One update with one artifact per platform triple (matched exactly, letter case
// included; held and written in ascending byte order of the triple).
struct UpdateSetMetadata {
  uint64_t version = 0;
  std::string channel;
  uint64_t expires_at_ms = 0;
  std::string key_id;
  std::map<std::string, UpdateArtifactMetadata> artifacts;
  std::optional<UpdateSetProvenance> provenance;
  std::string product_version;

  // The platform's entry, or NoArtifactForPlatform.
  Verified<UpdateArtifactMetadata> artifact_for(std::string_view platform) const;
  // The platform's entry, then its digest against the artifact as release::check_artifact
  // does: NoArtifactForPlatform or ArtifactMismatch.
  Verified<void> check_artifact(std::string_view platform, std::span<const uint8_t> artifact) const;

  static constexpr std::string_view json_name = "UpdateSetMetadata";
  static constexpr auto json_fields() {
    return std::tuple{json::req("version", &UpdateSetMetadata::version),
                      json::req("channel", &UpdateSetMetadata::channel),
                      json::req("expires_at_ms", &UpdateSetMetadata::expires_at_ms),
                      json::req("key_id", &UpdateSetMetadata::key_id),
                      json::req("artifacts", &UpdateSetMetadata::artifacts),
                      json::opt_omit("provenance", &UpdateSetMetadata::provenance),
                      json::opt("product_version", &UpdateSetMetadata::product_version)};
  }
  friend bool operator==(const UpdateSetMetadata&, const UpdateSetMetadata&) = default;
};

struct KeyPolicy;

// A release as it travels and is stored: the signed text and the signature in hex.
struct SignedRelease {
  std::string metadata_json;
  std::string signature_hex;  // 128 hex digits, either case

  // Reads metadata_json; fails with the reader's description of the first error.
  json::Decoded<ReleaseMetadata> parse_metadata() const;
  // The tests of the key policy in their fixed order (see KeyPolicy).
  Verified<ReleaseMetadata> verify(const KeyPolicy& policy) const;

  static constexpr std::string_view json_name = "SignedRelease";
  static constexpr auto json_fields() {
    return std::tuple{json::req("metadata_json", &SignedRelease::metadata_json),
                      json::req("signature_hex", &SignedRelease::signature_hex)};
  }
  friend bool operator==(const SignedRelease&, const SignedRelease&) = default;
};

// An update set as it travels and is stored; on the wire and on disk it looks like a
// SignedRelease, and which kind it is follows from what its metadata_json parses as.
struct SignedUpdateSet {
  std::string metadata_json;
  std::string signature_hex;

  json::Decoded<UpdateSetMetadata> parse_metadata() const;
  // The same tests as SignedRelease::verify; the artifacts map is not looked at.
  Verified<UpdateSetMetadata> verify(const KeyPolicy& policy) const;

  static constexpr std::string_view json_name = "SignedUpdateSet";
  static constexpr auto json_fields() {
    return std::tuple{json::req("metadata_json", &SignedUpdateSet::metadata_json),
                      json::req("signature_hex", &SignedUpdateSet::signature_hex)};
  }
  friend bool operator==(const SignedUpdateSet&, const SignedUpdateSet&) = default;
};

// ---------------------------------------------------------------- key policy

using VerifyingKey = crypto::Ed25519Public;

// A built-in release verification key.
struct BuiltinReleaseKey {
  std::string_view id;
  std::string_view public_hex;
};

// The root of "release-keys.json".
struct ReleaseKeysFile {
  std::map<std::string, std::string> keys;  // key id -> 64 hex digits, either case
  std::vector<std::string> revoked;
  std::optional<std::string> channel;  // absent (or null): "stable"

  static constexpr std::string_view json_name = "ReleaseKeysFile";
  static constexpr auto json_fields() {
    return std::tuple{json::opt("keys", &ReleaseKeysFile::keys),
                      json::opt("revoked", &ReleaseKeysFile::revoked),
                      json::opt_omit("channel", &ReleaseKeysFile::channel)};
  }
};

// What a verifier trusts. A plain value; callers may also fill it by hand.
//
// Verification of a signed record runs these tests and the first that fails decides:
// the metadata parses (Malformed); its key id is not revoked (RevokedKey, even when no
// key of that id exists), then known (UnknownKey); the signature verifies (Malformed for
// bad hex or a length other than 64 bytes, BadSignature for a failed verification); the
// channel equals the pinned one exactly (ChannelMismatch); now_ms is not past
// expires_at_ms (Expired; equal passes); the version is above current_version
// (Rollback; equal is a rollback). Verification reads no clock and touches no disk.
struct KeyPolicy {
  std::string channel;
  std::map<std::string, VerifyingKey> keys;
  std::set<std::string> revoked;
  uint64_t current_version = 0;
  uint64_t now_ms = 0;

  // Reads the key file at `path` (a missing, unreadable, non-UTF-8 or unparsable file
  // counts as empty, silently) and builds the policy from BUILTIN_RELEASE_KEYS and it.
  static KeyPolicy load(const std::filesystem::path& path, uint64_t current_version, uint64_t now_ms);
  // The built-in keys in table order, then the file's keys in ascending id order (a file
  // key replaces a key of the same id). A key that does not parse is skipped with the
  // line "RELEASE_KEY_BAD:builtin:{id} — skipped (not a valid key)" for a built-in key or
  // "RELEASE_KEY_BAD:{id} — skipped (not a valid key)" for a file key. Channel: the
  // file's, else "stable".
  static KeyPolicy from_keys_file(std::span<const BuiltinReleaseKey> builtin, const ReleaseKeysFile& file,
                                  uint64_t current_version, uint64_t now_ms);
};

namespace release {

// Two release verification keys compiled into the program: "rel-primary-2026", then
// "rel-recovery-2026". Their secrets are held by whoever signs the product's releases.
extern const std::array<BuiltinReleaseKey, 2> BUILTIN_RELEASE_KEYS;

// 64 lower-case hex digits of the SHA-256 of the bytes (kov/base/digest.hpp).
using digest::sha256_hex;

// The base's hex codec (kov/base/hex.hpp) under the names the release checks use: two
// lower-case digits per byte; and the reverse, either case, failing with
// "hex length {} is odd" or "non-hex byte 0x{:x}".
inline std::string hex_encode(std::span<const uint8_t> bytes) { return hex::encode(bytes); }
inline std::expected<std::vector<uint8_t>, std::string> hex_decode(std::string_view text) {
  return hex::decode(text);
}

// The platform triple this program was built for, a constant of the build.
std::string_view current_platform();

// 64 hex digits (either case) of a curve point → the key, else Malformed with the
// decoder's text, "public key is {} bytes, want 32", or a text saying it is no point.
Verified<VerifyingKey> parse_public_key(std::string_view hex_text);

// Plain RFC 8032 verification of the signature over the bytes of metadata_json exactly
// as received. Malformed for bad hex or "signature is {} bytes, want 64"; BadSignature
// when it does not verify (small-order keys and R are not refused).
Verified<void> verify_signature(std::string_view metadata_json, std::string_view signature_hex,
                                const VerifyingKey& key);

// The artifact's SHA-256 against the signed digest (ASCII-lower-cased, nothing else):
// ArtifactMismatch carries the signed text as written and the computed digest.
Verified<void> check_artifact(const ReleaseMetadata& metadata, std::span<const uint8_t> artifact);

}  // namespace release

namespace update {

// The class of the interface versions under the running ones, and the versions themselves.
UpdatePlan classify(const RunningVersions& running, const ReleaseSpec& versions);

// Verification, then the artifact's digest (not hashed when verification fails), then
// the class of the release's interface versions.
Verified<UpdatePlan> evaluate_release(const RunningVersions& running, const SignedRelease& release,
                                      std::span<const uint8_t> artifact, const KeyPolicy& policy);

// Verification, then the platform's entry and its digest, then the class of that entry's
// interface versions; the other platforms' entries play no part.
Verified<UpdatePlan> evaluate_update_set(const RunningVersions& running, const SignedUpdateSet& set,
                                         std::string_view platform, std::span<const uint8_t> artifact,
                                         const KeyPolicy& policy);

}  // namespace update
}  // namespace kov
