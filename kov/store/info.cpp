#include "kov/store/info.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <compare>
#include <string>

#include "kov/base/fd.hpp"
#include "kov/base/keyed_mutex.hpp"
#include "kov/store/atomic.hpp"
#include "kov/store/nofollow.hpp"

namespace kov {

json::Value PidValue::json_encode(const PidValue& p) {
  if (const auto* n = std::get_if<uint32_t>(&p.value)) return *n;
  return std::get<std::string>(p.value);
}

json::Decoded<PidValue> PidValue::json_decode(const json::Value& v) {
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0)) {
    uint64_t n = v.get<uint64_t>();
    if (n <= UINT32_MAX) return PidValue{static_cast<uint32_t>(n)};
  } else if (v.is_string()) {
    return PidValue{v.get<std::string>()};
  }
  return std::unexpected(std::string("data did not match any variant of untagged enum PidValue"));
}

namespace info {
namespace fs = std::filesystem;

std::optional<InfoJson> read_info(const fs::path& dir) {
  fs::path path = dir / "info.json";
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto text = fdio::read_file(path);
    if (!text) continue;
    auto rec = json::from_text<InfoJson>(*text, json::Dups::RefuseAnyDepth);
    if (rec) return std::move(*rec);
  }
  return std::nullopt;
}

Status write_info(const fs::path& dir, const InfoJson& record) {
  const fs::path path = dir / "info.json";
  auto text = json::try_dump(json::encode(record));
  if (!text) return io_error(IoKind::InvalidData, path.string() + ": " + text.error());
  return atomic::write_atomic(path, *text);
}

namespace {

// Updaters of one instance directory in this process take turns on a mutex of their own,
// so that they queue here, and only one of them at a time contends for the lock file's
// flock: its bounded wait, and its "another process holds it", are then met only when
// another process holds the lock. Without the queue every updater polls the flock on a
// descriptor of its own, and one that loses the race often enough gives up at the
// bound while no other process exists. Keyed by the directory's device and inode, so
// that two spellings of one directory meet (by its path when it cannot be seen).
struct DirKey {
  dev_t dev = 0;
  ino_t ino = 0;
  std::string path;  // only when the directory cannot be seen
  auto operator<=>(const DirKey&) const = default;
};

KeyedMutexes<DirKey>& updaters() {
  static auto* t = new KeyedMutexes<DirKey>;
  return *t;
}

DirKey key_of(const fs::path& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return DirKey{0, 0, dir.string()};
  return DirKey{st.st_dev, st.st_ino, {}};
}

// Opens the lock file dir/".info.lock", creating it when missing and never truncating it.
// A link in its place is replaced by a regular file, as a rename replaces a link at any
// other store file's name; nothing is ever created or written through it. The removal of
// the link happens under an exclusive flock of the directory itself, and only while a
// link still stands there: two updaters that both find the link thus never remove the
// file one of them has already created and locked in its place (an updater creates a
// file only where nothing stands, so while the link stands nobody holds the lock file).
Result<UniqueFd> open_lock_file(const fs::path& dir) {
  const fs::path lock_path = dir / ".info.lock";
  // A link put back each time it is removed is given up on after a few rounds.
  for (int round = 0;; ++round) {
    auto opened = nofollow::open(lock_path, O_WRONLY | O_CREAT, 0600);
    // ELOOP: a link in the lock's place when the open looked (another updater may have
    // removed it since), or a loop of links above it, which the directory's open meets.
    if (opened || round == 3 || opened.error().os_code != ELOOP) return opened;
    UniqueFd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirfd) return opened;
    if (auto locked = fdio::lock_exclusive(dirfd.get(), dir.string(), atomic::kLockWait); !locked) {
      return std::unexpected(std::move(locked.error()));
    }
    struct stat st{};
    if (::fstatat(dirfd.get(), ".info.lock", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) &&
        ::unlinkat(dirfd.get(), ".info.lock", 0) != 0 && errno != ENOENT) {
      return errno_fail(errno, "remove " + lock_path.string());
    }
  }
}

}  // namespace

Status update_info(const fs::path& dir, const std::function<void(InfoJson&)>& change) {
  KeyedMutexes<DirKey>::Turn turn(updaters(), key_of(dir));
  // Each update opens a descriptor of its own: flock excludes other descriptors of this
  // process as well as other processes, and closing the descriptor releases the lock.
  auto opened = open_lock_file(dir);
  if (!opened) return std::unexpected(std::move(opened.error()));
  UniqueFd lock = std::move(*opened);
  // Bounded: an updater stopped while it holds the lock (SIGSTOP, a debugger) fails the
  // later updates with TimedOut instead of hanging their callers.
  if (auto locked = fdio::lock_exclusive(lock.get(), (dir / ".info.lock").string(), atomic::kLockWait); !locked) {
    return std::unexpected(std::move(locked.error()));
  }
  auto rec = read_info(dir);
  if (!rec) return io_error(IoKind::NotFound, "info.json absent or unreadable");
  change(*rec);
  return write_info(dir, *rec);
}

Status set_driven_by(const fs::path& dir, std::optional<std::string> name) {
  return update_info(dir, [&](InfoJson& j) { j.driven_by = std::move(name); });
}

Status set_viewer_count(const fs::path& dir, uint32_t count) {
  return update_info(dir, [&](InfoJson& j) {
    j.viewer_count = count == 0 ? std::nullopt : std::optional<uint32_t>(count);
  });
}

Status set_input_backpressure(const fs::path& dir, bool on) {
  return update_info(dir, [&](InfoJson& j) { j.input_backpressure = on ? std::optional<bool>(true) : std::nullopt; });
}

}  // namespace info
}  // namespace kov
