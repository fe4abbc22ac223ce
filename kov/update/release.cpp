/*
 * Decides whether a signed update may be accepted and how far it reaches into the running node.
 * The key file and the built-in keys become a policy; a signed text is parsed, tested against that
 * policy, matched to the artifact's digest, and only then classified by its interface versions.
 * Single releases and update sets share one template for the policy tests and differ in where the
 * digest and the versions come from. Failures travel as rejection values through std::expected,
 * and the first one ends the evaluation. The policy is read and never changed here, so the caller
 * supplies the current version and time.
 */
#include "kov/update/release.hpp"

#include <fmt/format.h>

#include "kov/base/diag.hpp"
#include "kov/base/fd.hpp"
#include "kov/base/text.hpp"

namespace kov {
namespace {

// Returns a view, not a copy: the characters behind `s` must outlive the span.
std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The tests after parsing, shared by releases and update sets, in their fixed order.
template <class Meta>
Verified<Meta> verify_parsed(json::Decoded<Meta> parsed, const std::string& metadata_json,
                             const std::string& signature_hex, const KeyPolicy& policy) {
  // Parsing has to come first because the key id that selects the verifying key is itself part of
  // the metadata.
  if (!parsed) return std::unexpected(ReleaseRejection::Malformed{std::move(parsed.error())});
  const Meta& m = *parsed;
  if (policy.revoked.contains(m.key_id)) return std::unexpected(ReleaseRejection::RevokedKey{m.key_id});
  auto key = policy.keys.find(m.key_id);
  if (key == policy.keys.end()) return std::unexpected(ReleaseRejection::UnknownKey{m.key_id});
  // Until this passes, the parsed fields are only claims, and the key id serves just to pick a
  // key. With the signature tested before channel, expiry and version, those three rejections are
  // reported only for metadata that a known key signed.
  if (auto sig = release::verify_signature(metadata_json, signature_hex, key->second); !sig)
    return std::unexpected(std::move(sig.error()));
  if (m.channel != policy.channel)
    return std::unexpected(ReleaseRejection::ChannelMismatch{policy.channel, m.channel});
  // The expiry instant itself still passes: with expires_at_ms 500, a now_ms of 500 is accepted
  // and 501 is Expired.
  if (policy.now_ms > m.expires_at_ms)
    return std::unexpected(ReleaseRejection::Expired{policy.now_ms, m.expires_at_ms});
  // The version must strictly rise: with current_version 7, candidates 6 and 7 are refused and 8
  // passes.
  if (m.version <= policy.current_version)
    return std::unexpected(ReleaseRejection::Rollback{policy.current_version, m.version});
  // `m` refers into `parsed`, so this move must stay the last use of either.
  return std::move(*parsed);
}

// Only the signed side is lower-cased, since sha256_hex already yields lower-case digits. The
// signed text is not decoded or trimmed, so one that is no digest at all, or has a stray space,
// ends as ArtifactMismatch and not as Malformed.
Verified<void> check_digest(const std::string& signed_hex, std::span<const uint8_t> artifact) {
  std::string actual = release::sha256_hex(artifact);
  if (text::ascii_lower(signed_hex) != actual)
    return std::unexpected(ReleaseRejection::ArtifactMismatch{signed_hex, std::move(actual)});
  return {};
}

}  // namespace

// ---------------------------------------------------------------- rejections

std::string ReleaseRejection::text() const {
  using R = ReleaseRejection;
  auto q = [](const std::string& s) { return text::debug_quote(s); };
  // The branch is chosen at compile time for each alternative. The final else stands for
  // NoArtifactForPlatform, so a newly added alternative falls into it and fails to compile unless
  // it has a `platform` member. Doubled braces in the formats print as single ones.
  return std::visit(
      [&](const auto& r) -> std::string {
        using T = std::remove_cvref_t<decltype(r)>;
        if constexpr (std::is_same_v<T, R::Malformed>) return fmt::format("Malformed({})", q(r.text));
        else if constexpr (std::is_same_v<T, R::UnknownKey>) return fmt::format("UnknownKey({})", q(r.key_id));
        else if constexpr (std::is_same_v<T, R::RevokedKey>) return fmt::format("RevokedKey({})", q(r.key_id));
        else if constexpr (std::is_same_v<T, R::BadSignature>) return "BadSignature";
        else if constexpr (std::is_same_v<T, R::ChannelMismatch>)
          return fmt::format("ChannelMismatch {{ pinned: {}, got: {} }}", q(r.pinned), q(r.got));
        else if constexpr (std::is_same_v<T, R::Expired>)
          return fmt::format("Expired {{ now_ms: {}, expires_at_ms: {} }}", r.now_ms, r.expires_at_ms);
        else if constexpr (std::is_same_v<T, R::Rollback>)
          return fmt::format("Rollback {{ current: {}, candidate: {} }}", r.current, r.candidate);
        else if constexpr (std::is_same_v<T, R::ArtifactMismatch>)
          return fmt::format("ArtifactMismatch {{ signed: {}, actual: {} }}", q(r.signed_), q(r.actual));
        else return fmt::format("NoArtifactForPlatform {{ platform: {} }}", q(r.platform));
      },
      reason);
}

// ---------------------------------------------------------------- classes

std::string ReleaseSpec::text() const {
  return fmt::format("ReleaseSpec {{ brain_ipc_version: {}, broker_resource_abi: {} }}", brain_ipc_version,
                     broker_resource_abi);
}

std::string_view update_class_name(UpdateClass c) {
  switch (c) {
    case UpdateClass::BrainOnly: return "BrainOnly";
    case UpdateClass::BrokerCompatible: return "BrokerCompatible";
    case UpdateClass::BrokerBreaking: return "BrokerBreaking";
  }
  // Reached only by a value outside the enumerators, such as a cast integer. With no default in
  // the switch, compiler warnings can still point out an enumerator that was left out.
  return "BrainOnly";
}

std::string UpdatePlan::text() const {
  return fmt::format("UpdatePlan {{ class: {}, release: {} }}", update_class_name(class_), release.text());
}

// Positional: client version, lowest client version served, resource interface. Reordering the
// struct's fields would silently change the meaning.
RunningVersions RunningVersions::current() { return {1, 1, 1}; }

// The resource interface is tested first, so it wins when both tests apply. Against running
// versions 1, 1, 1: client 0 with interface 2 is BrokerBreaking, client 0 with interface 1 is
// BrokerCompatible, and client 5 with interface 1 is BrainOnly.
UpdateClass RunningVersions::classify(const ReleaseSpec& candidate) const {
  if (candidate.broker_resource_abi != broker_resource_abi) return UpdateClass::BrokerBreaking;
  if (candidate.brain_ipc_version < min_brain_ipc_version) return UpdateClass::BrokerCompatible;
  return UpdateClass::BrainOnly;
}

// ---------------------------------------------------------------- records

json::Decoded<ReleaseMetadata> SignedRelease::parse_metadata() const {
  // Refusing repeated members leaves a signed text with one reading; otherwise two readers could
  // take different values from the same signed bytes.
  return json::from_text<ReleaseMetadata>(metadata_json, json::Dups::RefuseAnyDepth);
}

json::Decoded<UpdateSetMetadata> SignedUpdateSet::parse_metadata() const {
  return json::from_text<UpdateSetMetadata>(metadata_json, json::Dups::RefuseAnyDepth);
}

// The record is parsed from the very string whose signature is checked, so what the caller
// receives is what was signed.
Verified<ReleaseMetadata> SignedRelease::verify(const KeyPolicy& policy) const {
  return verify_parsed(parse_metadata(), metadata_json, signature_hex, policy);
}

Verified<UpdateSetMetadata> SignedUpdateSet::verify(const KeyPolicy& policy) const {
  return verify_parsed(parse_metadata(), metadata_json, signature_hex, policy);
}

// Returns a copy of the entry, which stays valid after the set is gone. The map's default
// comparison needs a std::string key, hence the conversion from the view.
Verified<UpdateArtifactMetadata> UpdateSetMetadata::artifact_for(std::string_view platform) const {
  auto it = artifacts.find(std::string(platform));
  if (it == artifacts.end()) return std::unexpected(ReleaseRejection::NoArtifactForPlatform{std::string(platform)});
  return it->second;
}

// Without an entry for the platform the artifact is not hashed.
Verified<void> UpdateSetMetadata::check_artifact(std::string_view platform,
                                                 std::span<const uint8_t> artifact) const {
  auto entry = artifact_for(platform);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return check_digest(entry->artifact_sha256, artifact);
}

// ---------------------------------------------------------------- key policy

KeyPolicy KeyPolicy::load(const std::filesystem::path& path, uint64_t current_version, uint64_t now_ms) {
  // Stays empty unless the whole file parses, so a file with one malformed part contributes
  // nothing. A well-formed file with a bad key digit string differs: from_keys_file drops just
  // that key.
  ReleaseKeysFile file;
  if (auto text = fdio::read_file(path.string()); text && text::is_utf8(*text)) {
    if (auto parsed = json::from_text<ReleaseKeysFile>(*text, json::Dups::RefuseAnyDepth)) file = std::move(*parsed);
  }
  return from_keys_file(release::BUILTIN_RELEASE_KEYS, file, current_version, now_ms);
}

KeyPolicy KeyPolicy::from_keys_file(std::span<const BuiltinReleaseKey> builtin, const ReleaseKeysFile& file,
                                    uint64_t current_version, uint64_t now_ms) {
  KeyPolicy p;
  for (const auto& k : builtin) {
    if (auto key = release::parse_public_key(k.public_hex))
      p.keys.insert_or_assign(std::string(k.id), *key);
    else
      diag::linef("RELEASE_KEY_BAD:builtin:{} \u2014 skipped (not a valid key)", k.id);
  }
  // Runs after the built-in loop so that a file key can replace a built-in one. A file key that
  // fails to parse replaces nothing: a built-in key of the same id stays in force.
  for (const auto& [id, digits] : file.keys) {  // std::map: ascending byte order of the id
    if (auto key = release::parse_public_key(digits))
      p.keys.insert_or_assign(id, *key);
    else
      diag::linef("RELEASE_KEY_BAD:{} \u2014 skipped (not a valid key)", id);
  }
  // Revoked ids are not removed from `keys`; verification consults this set before the key lookup.
  // Repeated ids collapse, and ids without a key are kept.
  p.revoked = std::set<std::string>(file.revoked.begin(), file.revoked.end());
  p.channel = file.channel.value_or("stable");
  p.current_version = current_version;
  p.now_ms = now_ms;
  return p;
}

namespace release {

// Each key is the point that libsodium's crypto_core_ed25519_from_uniform maps
// SHA-256("kov-core/release-key/v1:" + id) to: a point of the prime-order subgroup whose
// discrete logarithm nobody knows, so no signature verifies under either key until
// whoever signs the product's releases ships keys of their own in "release-keys.json".
const std::array<BuiltinReleaseKey, 2> BUILTIN_RELEASE_KEYS{{
    {"rel-primary-2026", "423e494b2a040f00ed1279f45a4d7bea73b77f17de44059f16dcffeb17f62d81"},
    {"rel-recovery-2026", "f61de24f3b796881f2519d98c58eb529cad0cd06763e237c44e44b866750b5a6"},
}};

// Chosen by the preprocessor, so an unlisted target, including Linux with a C library other than
// glibc, stops the build. __GLIBC__ is defined by the C library's headers, not the compiler, so
// one must be included above.
std::string_view current_platform() {
#if defined(__x86_64__) && defined(__linux__) && defined(__GLIBC__)
  return "x86_64-unknown-linux-gnu";
#elif defined(__aarch64__) && defined(__linux__) && defined(__GLIBC__)
  return "aarch64-unknown-linux-gnu";
#else
#error "no platform triple for this build target"
#endif
}

Verified<VerifyingKey> parse_public_key(std::string_view hex_text) {
  auto bytes = hex_decode(hex_text);
  if (!bytes) return std::unexpected(ReleaseRejection::Malformed{std::move(bytes.error())});
  // Must precede the copy below, which has no bound of its own and writes into a fixed-size key.
  if (bytes->size() != 32)
    return std::unexpected(ReleaseRejection::Malformed{fmt::format("public key is {} bytes, want 32", bytes->size())});
  VerifyingKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  // Not every 32-byte string encodes a curve point, so the right length alone does not make a key.
  if (!crypto::ed25519_is_curve_point(key))
    return std::unexpected(ReleaseRejection::Malformed{"public key is not a point on the Ed25519 curve"});
  return key;
}

Verified<void> verify_signature(std::string_view metadata_json, std::string_view signature_hex,
                                const VerifyingKey& key) {
  auto sig = hex_decode(signature_hex);
  if (!sig) return std::unexpected(ReleaseRejection::Malformed{std::move(sig.error())});
  // For example, 126 hex digits decode to 63 bytes and are refused here as Malformed, before any
  // curve arithmetic.
  if (sig->size() != 64)
    return std::unexpected(ReleaseRejection::Malformed{fmt::format("signature is {} bytes, want 64", sig->size())});
  if (!crypto::ed25519_verify(key, bytes_of(metadata_json), *sig))
    return std::unexpected(ReleaseRejection::BadSignature{});
  return {};
}

// Tests the digest alone; the metadata should already have come through SignedRelease::verify.
Verified<void> check_artifact(const ReleaseMetadata& metadata, std::span<const uint8_t> artifact) {
  return check_digest(metadata.artifact_sha256, artifact);
}

}  // namespace release

namespace update {

// Cannot fail and tests no signature, so the evaluate functions call it last, on verified
// versions.
UpdatePlan classify(const RunningVersions& running, const ReleaseSpec& versions) {
  return {running.classify(versions), versions};
}

Verified<UpdatePlan> evaluate_release(const RunningVersions& running, const SignedRelease& release,
                                      std::span<const uint8_t> artifact, const KeyPolicy& policy) {
  auto meta = release.verify(policy);
  if (!meta) return std::unexpected(std::move(meta.error()));
  if (auto ok = release::check_artifact(*meta, artifact); !ok) return std::unexpected(std::move(ok.error()));
  return classify(running, meta->release_spec());
}

Verified<UpdatePlan> evaluate_update_set(const RunningVersions& running, const SignedUpdateSet& set,
                                         std::string_view platform, std::span<const uint8_t> artifact,
                                         const KeyPolicy& policy) {
  auto meta = set.verify(policy);
  if (!meta) return std::unexpected(std::move(meta.error()));
  // Fetched here for its interface versions; check_artifact looks up the same entry again, so its
  // only possible failure below is ArtifactMismatch. An artifact that matches another platform's
  // digest is still refused.
  auto entry = meta->artifact_for(platform);
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (auto ok = meta->check_artifact(platform, artifact); !ok) return std::unexpected(std::move(ok.error()));
  return classify(running, entry->release_spec());
}

}  // namespace update
}  // namespace kov
