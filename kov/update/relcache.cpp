/*
 * Stages one signed record with its artifacts in a directory and reads it back. The four public
 * stagings differ only in a `place` callback: stage_single and stage_set clear the other kind's
 * files, run the callback and write the record last, because that record decides what later reads
 * see. The readers go through staged(), which works out the kind from the metadata and looks for
 * artifact files, and artifact_path_for then picks the file to open. The applied version and the
 * last outcome are separate small JSON files that no staging touches.
 */
#include "kov/update/relcache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "kov/base/fd.hpp"
#include "kov/base/json.hpp"
#include "kov/base/text.hpp"
#include "kov/store/atomic.hpp"
#include "kov/store/perch.hpp"

namespace kov {
namespace fs = std::filesystem;
namespace {

// Borrows the bytes without copying, so they must outlive the view. The length is explicit, so
// zero bytes inside an artifact are kept.
std::string_view as_text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The error_code overload does not throw, and a file that is already absent is no error.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// The file mapped, or an error that keeps the kind and the system's text but not the
// path; the copying reader is built on it.
Result<MappedFile> map_bytes(const fs::path& path) {
  auto r = MappedFile::open(path.string());
  // The error is rebuilt from its number, or from the name of its kind when there is no number, so
  // the text of the open error is not passed on.
  if (!r) {
    const IoError& e = r.error();
    if (e.os_code != 0) return std::unexpected(errno_error(e.os_code, ""));
    return std::unexpected(IoError{e.kind, std::string(io_kind_name(e.kind)), 0});
  }
  return r;
}

Result<std::vector<uint8_t>> read_bytes(const fs::path& path) {
  auto m = map_bytes(path);
  if (!m) return std::unexpected(std::move(m.error()));
  // The vector is a copy of its own, because the mapping ends with this function.
  return std::vector<uint8_t>(m->bytes().begin(), m->bytes().end());
}

// Makes a rename into the directory durable. Best effort: the rename already happened.
void sync_dir(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}

// Puts a complete file at `target` as an atomic write would: mode 0600, data on disk
// before the rename, the rename made durable. Across filesystems it is copied by an
// atomic write and removed.
Status move_into_place(const fs::path& from, const fs::path& target) {
  {
    // O_NOFOLLOW refuses a symbolic link as the last component, so the mode change below reaches
    // the given file and not a link's target.
    auto opened = fdio::open_regular(from.string(), O_RDONLY | O_NOFOLLOW);
    if (!opened) return std::unexpected(std::move(opened.error()));
    UniqueFd fd = std::move(*opened);
    // If the rename came before the flush, a crash could leave the final name on a file whose data
    // never reached the disk.
    if (::fchmod(fd.get(), 0600) != 0 || ::fdatasync(fd.get()) != 0)
      return std::unexpected(errno_error(errno, from.string()));
  }
  auto renamed = atomic::rename_with_retry(from, target);
  if (renamed) {
    sync_dir(target.parent_path());
    return {};
  }
  // EXDEV means the two paths lie on different filesystems, the one failure that copying can get
  // round. Any other failure is returned with the source still in place.
  if (renamed.error().os_code != EXDEV) return renamed;
  auto bytes = MappedFile::open(from.string());
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // The source is removed only after this write succeeded, so a failed copy does not lose the
  // artifact.
  if (auto ok = atomic::write_atomic(target, as_text(bytes->bytes())); !ok) return ok;
  remove_quietly(from);
  return {};
}

// The top-level member of a JSON file's object, parsed as plain JSON; nothing on any
// failure on the way.
std::optional<json::Value> top_member(const fs::path& path, std::string_view name) {
  auto text = fdio::read_file(path.string());
  if (!text || !text::is_utf8(*text)) return std::nullopt;
  auto v = json::parse(*text);
  if (!v || !v->is_object()) return std::nullopt;
  auto it = v->find(name);
  if (it == v->end()) return std::nullopt;
  // Returned by copy, since the iterator points into the local document.
  return *it;
}

// Accepts both integer forms a JSON value can hold. A signed value must be checked before the
// cast: -1 would otherwise become 18446744073709551615. A number written as 5.0 is not an integer
// and gives nothing.
std::optional<uint64_t> as_u64(const json::Value& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

// A lookup that fails reads as absent instead of throwing. A directory at the path counts as
// existing too.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// The cache lies in the home: its new directories are the owner's alone, whatever the
// umask.
Status create_dirs(const fs::path& dir) {
  auto made = perch::make_private_dirs(dir);
  if (!made) {
    // A failure that carries no system number is reported as EIO, because errno_error is built
    // from a number.
    int err = made.error().os_code != 0 ? made.error().os_code : EIO;
    return std::unexpected(errno_error(err, fmt::format("create {}", dir.string())));
  }
  return {};
}

// Writes a value through the atomic write; a text that cannot be written as JSON (not
// UTF-8) is an invalid-data error.
Status write_json(const fs::path& target, const json::Value& v, bool pretty) {
  auto text = pretty ? json::try_dump_pretty(v) : json::try_dump(v);
  // The target has not been touched yet, so a value that cannot be dumped leaves the previous file
  // as it was.
  if (!text) return io_error(IoKind::InvalidData, std::move(text.error()));
  return atomic::write_atomic(target, *text);
}

}  // namespace

const std::string& StagedUpdate::metadata_json() const {
  // The explicit reference return type matters: without it the lambda would return a copy and the
  // caller would hold a dangling reference. The result points into this object and is valid only
  // as long as its value is.
  return std::visit([](const auto& r) -> const std::string& { return r.metadata_json; }, value);
}

// Parses the metadata anew on each call, the same way for both kinds. An update can therefore be
// staged and still have no version.
std::optional<uint64_t> StagedUpdate::version() const {
  auto v = json::parse(metadata_json());
  if (!v || !v->is_object()) return std::nullopt;
  auto it = v->find("version");
  if (it == v->end()) return std::nullopt;
  return as_u64(*it);
}

// The suffix is added after the name is made safe, so even ".." gives the plain file name "...bin"
// and an empty text gives ".bin".
fs::path ReleaseCache::platform_artifact_path(std::string_view platform) const {
  return dir_ / "artifacts" / (relcache::file_safe_platform(platform) + ".bin");
}

// Once "artifacts" is removed, an earlier set's record has no files left, so staged() reports
// nothing until the new record is written. If `place` fails, that earlier record stays on disk but
// is no longer staged.
Status ReleaseCache::stage_single(const SignedRelease& release, const std::function<Status()>& place) const {
  if (auto ok = create_dirs(dir_); !ok) return ok;
  std::error_code ec;
  fs::remove_all(dir_ / "artifacts", ec);
  remove_quietly(platform_path());
  if (auto ok = place(); !ok) return ok;
  return write_json(release_path(), json::encode(release), /*pretty=*/true);
}

// Files already in "artifacts" are kept, so stagings for different platforms add up. If `place`
// writes nothing, the record is still written, but it counts as staged only if an earlier file
// exists for one of its platforms.
Status ReleaseCache::stage_set(const SignedUpdateSet& set, const std::function<Status()>& place) const {
  if (auto ok = create_dirs(dir_ / "artifacts"); !ok) return ok;
  remove_quietly(artifact_path());
  remove_quietly(platform_path());
  if (auto ok = place(); !ok) return ok;
  return write_json(release_path(), json::encode(set), /*pretty=*/true);
}

Status ReleaseCache::stage_release(const SignedRelease& release, std::span<const uint8_t> artifact) const {
  // Capturing by reference is fine because stage_single runs the callback before it returns.
  return stage_single(release, [&] { return atomic::write_atomic(artifact_path(), as_text(artifact)); });
}

Status ReleaseCache::stage_update_set(const SignedUpdateSet& set,
                                      const std::map<std::string, std::vector<uint8_t>>& artifacts) const {
  // The return type is spelled out because the two return statements could not be deduced to one
  // type. The first failed write stops the loop: files already replaced stay replaced and the
  // record is not written.
  return stage_set(set, [&]() -> Status {
    for (const auto& [platform, bytes] : artifacts) {
      if (auto ok = atomic::write_atomic(platform_artifact_path(platform), as_text(bytes)); !ok) return ok;
    }
    return {};
  });
}

Status ReleaseCache::stage_release_file(const SignedRelease& release, const fs::path& artifact_file) const {
  return stage_single(release, [&] { return move_into_place(artifact_file, artifact_path()); });
}

// `platform` should be one that the set's metadata names, since staged() looks only for the files
// of those platforms.
Status ReleaseCache::stage_update_set_file(const SignedUpdateSet& set, std::string_view platform,
                                           const fs::path& artifact_file) const {
  return stage_set(set, [&] { return move_into_place(artifact_file, platform_artifact_path(platform)); });
}

std::optional<StagedUpdate> ReleaseCache::staged() const {
  auto text = fdio::read_file(release_path().string());
  if (!text || !text::is_utf8(*text)) return std::nullopt;
  // Both signed records have this shape; the metadata tells them apart.
  auto record = json::from_text<SignedRelease>(*text, json::Dups::RefuseAnyDepth);
  if (!record) return std::nullopt;
  // The strings are copied, not moved, because the record is still needed below when the metadata
  // does not read as a set.
  SignedUpdateSet as_set{record->metadata_json, record->signature_hex};
  if (auto meta = as_set.parse_metadata()) {
    // A set without any artifact file ends in nothing here. It does not fall through to the single
    // release check, even if "artifact.bin" exists.
    for (const auto& [platform, _] : meta->artifacts) {
      if (path_exists(platform_artifact_path(platform))) return StagedUpdate{std::move(as_set)};
    }
    return std::nullopt;
  }
  if (!path_exists(artifact_path())) return std::nullopt;
  return StagedUpdate{std::move(*record)};
}

std::optional<SignedRelease> ReleaseCache::staged_release() const {
  auto s = staged();
  if (!s || !s->release()) return std::nullopt;
  return *s->release();
}

std::optional<uint64_t> ReleaseCache::staged_version() const {
  auto s = staged();
  if (!s) return std::nullopt;
  return s->version();
}

// Chooses a path without checking that it exists. With a set staged for Linux alone, asking for
// Windows succeeds here and the caller's open then reports the missing file.
Result<fs::path> ReleaseCache::artifact_path_for(std::string_view platform) const {
  auto s = staged();
  if (!s) return io_error(IoKind::NotFound, "no complete staged update");
  if (s->update_set()) return platform_artifact_path(platform);
  return artifact_path();
}

Result<std::vector<uint8_t>> ReleaseCache::staged_artifact() const { return read_bytes(artifact_path()); }

Result<std::vector<uint8_t>> ReleaseCache::staged_artifact_for(std::string_view platform) const {
  auto path = artifact_path_for(platform);
  if (!path) return std::unexpected(std::move(path.error()));
  return read_bytes(*path);
}

Result<MappedFile> ReleaseCache::map_staged_artifact() const { return map_bytes(artifact_path()); }

Result<MappedFile> ReleaseCache::map_staged_artifact_for(std::string_view platform) const {
  auto path = artifact_path_for(platform);
  if (!path) return std::unexpected(std::move(path.error()));
  return map_bytes(*path);
}

// Replaces whatever was recorded, without comparing versions, so a lower number overwrites a
// higher one.
Status ReleaseCache::mark_applied(uint64_t version) const {
  if (auto ok = create_dirs(dir_); !ok) return ok;
  json::Value v = json::Value::object();
  v["version"] = version;
  return write_json(applied_path(), v, /*pretty=*/false);
}

std::optional<uint64_t> ReleaseCache::applied_version() const {
  auto v = top_member(applied_path(), "version");
  if (!v) return std::nullopt;
  return as_u64(*v);
}

Status ReleaseCache::record_outcome(std::string_view outcome) const {
  if (auto ok = create_dirs(dir_); !ok) return ok;
  json::Value v = json::Value::object();
  v["outcome"] = std::string(outcome);
  return write_json(last_outcome_path(), v, /*pretty=*/false);
}

std::optional<std::string> ReleaseCache::last_outcome() const {
  auto v = top_member(last_outcome_path(), "outcome");
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

namespace relcache {

// Output is never longer than the input, so the reserve is enough. The mapping cannot be reversed:
// "a/b" and "a:b" both become "a_b".
std::string file_safe_platform(std::string_view platform) {
  std::string out;
  out.reserve(platform.size());
  size_t i = 0;
  while (i < platform.size()) {
    unsigned char c = static_cast<unsigned char>(platform[i]);
    if (c < 0x80) {
      bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '.' || c == '_';
      out.push_back(keep ? static_cast<char>(c) : '_');
      ++i;
      continue;
    }
    // One '_' per character: a well-formed multi-byte sequence counts once, a byte that
    // starts none counts on its own.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // Falls back to one byte when the sequence is cut off or malformed. In "\xff\xc3" the first
    // byte asks for 4 and the second for 2, both run past the end, and the result is "__".
    if (len > 1 && (i + len > platform.size() || !text::is_utf8(platform.substr(i, len)))) len = 1;
    out.push_back('_');
    i += len;
  }
  return out;
}

}  // namespace relcache
}  // namespace kov
