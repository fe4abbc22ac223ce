// A node's release cache on disk: the one signed release or update set it has staged,
// with its artifact or per-platform artifacts, the version it has applied and the text
// of its last update outcome. The cache verifies nothing; it stores what it is given and
// judges only what counts as staged.
//
// Files in the cache directory:
//   "release.json"       the staged SignedRelease or SignedUpdateSet, pretty JSON, no
//                        final line feed; written last by each staging, never removed
//   "artifact.bin"       a staged single release's artifact; removed when a set is staged
//   "artifacts/{}.bin"   a staged set's artifacts, one per platform (the name is
//                        relcache::file_safe_platform of the triple); the directory is
//                        removed when a single release is staged, never cleared otherwise
//   "platform.json"      only ever removed (by both stagings)
//   "applied.json"       {"version":N}
//   "last-outcome.json"  {"outcome":"..."}
// Every file is replaced through atomic::write_atomic, so a reader sees an old or a new
// file whole. There is no lock: a reader that runs during a staging may see the new
// artifacts beside the previous "release.json" until the staging's last write.
//
// What is staged: "release.json" must read as a signed record. When its metadata_json
// reads as an UpdateSetMetadata it is an update set, staged while at least one of its
// platforms' artifact files exists; otherwise it is a single release, staged while
// "artifact.bin" exists. Existence only: contents are never read or checked here.
//
// Errors of the artifact readers carry no path (they are shown to peers); they keep the
// kind and the operating system's text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kov/base/mapped.hpp"
#include "kov/base/result.hpp"
#include "kov/update/release.hpp"

namespace kov {

// What a release cache holds staged.
struct StagedUpdate {
  std::variant<SignedRelease, SignedUpdateSet> value;

  const SignedRelease* release() const { return std::get_if<SignedRelease>(&value); }
  const SignedUpdateSet* update_set() const { return std::get_if<SignedUpdateSet>(&value); }
  const std::string& metadata_json() const;
  // The top-level "version" of metadata_json read as plain JSON, when it is a
  // non-negative integer that fits 64 bits; nothing otherwise. The metadata is not
  // decoded as its record here.
  std::optional<uint64_t> version() const;

  friend bool operator==(const StagedUpdate&, const StagedUpdate&) = default;
};

// A handle on one cache directory: a plain value, copies refer to the same directory and
// nothing is held in memory between calls.
class ReleaseCache {
 public:
  // Creates nothing and touches no file.
  static ReleaseCache open(std::filesystem::path dir) { return ReleaseCache(std::move(dir)); }

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path release_path() const { return dir_ / "release.json"; }
  std::filesystem::path artifact_path() const { return dir_ / "artifact.bin"; }
  std::filesystem::path platform_path() const { return dir_ / "platform.json"; }
  std::filesystem::path applied_path() const { return dir_ / "applied.json"; }
  std::filesystem::path last_outcome_path() const { return dir_ / "last-outcome.json"; }
  // dir/"artifacts"/"{file_safe_platform(platform)}.bin": always inside "artifacts".
  std::filesystem::path platform_artifact_path(std::string_view platform) const;

  // Creates the directory, removes "artifacts" and "platform.json" (failures ignored),
  // writes "artifact.bin", then "release.json". A failure is returned at the step it
  // happens; "release.json" is written only when everything before it succeeded.
  Status stage_release(const SignedRelease& release, std::span<const uint8_t> artifact) const;
  // Creates "artifacts", removes "artifact.bin" and "platform.json" (failures ignored),
  // writes each platform's artifact in ascending order of the triple, then
  // "release.json". Artifacts of platforms not in the map stay.
  Status stage_update_set(const SignedUpdateSet& set,
                          const std::map<std::string, std::vector<uint8_t>>& artifacts) const;

  // The same two stagings (a set with the one platform's artifact) for an artifact that
  // is a complete file: instead of being written again it is flushed to disk and renamed
  // into place, or, on another filesystem than the cache, written by an atomic write and
  // then removed. After success the file is gone; after a failure it may remain. Only a
  // file that nothing else writes any more may be given.
  Status stage_release_file(const SignedRelease& release, const std::filesystem::path& artifact_file) const;
  Status stage_update_set_file(const SignedUpdateSet& set, std::string_view platform,
                               const std::filesystem::path& artifact_file) const;

  std::optional<StagedUpdate> staged() const;
  // The staged single release; nothing when an update set or nothing is staged.
  std::optional<SignedRelease> staged_release() const;
  std::optional<uint64_t> staged_version() const;

  // The bytes of "artifact.bin" (not found when it is missing); "release.json" is not
  // consulted.
  Result<std::vector<uint8_t>> staged_artifact() const;
  // Nothing staged: not found, "no complete staged update". A staged update set: the
  // platform's artifact file, or its read error. A staged single release: "artifact.bin"
  // whatever platform is asked for.
  Result<std::vector<uint8_t>> staged_artifact_for(std::string_view platform) const;
  // The same two readers without a copy of the bytes: the file mapped, with the same
  // errors. The cache replaces artifacts only by rename, so a mapping stays whole.
  Result<MappedFile> map_staged_artifact() const;
  Result<MappedFile> map_staged_artifact_for(std::string_view platform) const;

  // Creates the directory and writes "applied.json".
  Status mark_applied(uint64_t version) const;
  // Nothing for a missing or damaged file or a "version" that is not a u64.
  std::optional<uint64_t> applied_version() const;
  // Creates the directory and writes "last-outcome.json". An outcome that is not UTF-8
  // cannot be written as JSON and fails with kind invalid data.
  Status record_outcome(std::string_view outcome) const;
  // Nothing for a missing or damaged file or an "outcome" that is not a string.
  std::optional<std::string> last_outcome() const;

 private:
  explicit ReleaseCache(std::filesystem::path dir) : dir_(std::move(dir)) {}
  // Where staged_artifact_for reads, or its error.
  Result<std::filesystem::path> artifact_path_for(std::string_view platform) const;
  // The stagings' steps around placing the artifacts (`place` writes them).
  Status stage_single(const SignedRelease& release, const std::function<Status()>& place) const;
  Status stage_set(const SignedUpdateSet& set, const std::function<Status()>& place) const;
  std::filesystem::path dir_;
};

namespace relcache {

// Each character of the triple on its own: ASCII letters and digits, '-', '.' and '_'
// stay; every other character (a slash, a space, a colon, any non-ASCII character, each
// byte that is not UTF-8) becomes one '_'. So a platform text never leaves "artifacts".
std::string file_safe_platform(std::string_view platform);

}  // namespace relcache
}  // namespace kov
