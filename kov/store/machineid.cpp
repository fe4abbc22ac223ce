#include "kov/store/machineid.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>

#include "kov/base/digest.hpp"
#include "kov/base/fd.hpp"
#include "kov/base/mutex.hpp"
#include "kov/base/text.hpp"
#include "kov/store/atomic.hpp"
#include "kov/store/identity.hpp"
#include "kov/store/perch.hpp"
#include "kov/store/storefile.hpp"

namespace kov::machineid {
namespace fs = std::filesystem;

namespace {
const fs::path kPlatformSources[] = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
}  // namespace

std::optional<std::string> machine_id() { return machine_id_from(kPlatformSources); }

std::optional<std::string> machine_id_from(std::span<const fs::path> sources) {
  auto raw = machine_guid_from(sources);
  if (!raw) raw = load_or_create_machine_id();
  if (!raw) return std::nullopt;
  return hash_machine_id(*raw);
}

std::optional<std::string> machine_guid() { return machine_guid_from(kPlatformSources); }

std::optional<std::string> machine_guid_from(std::span<const fs::path> sources) {
  for (const auto& path : sources) {
    auto text = fdio::read_file(path);
    if (!text || !text::is_utf8(*text)) continue;
    std::string_view t = text::trim(*text);
    // systemd writes "uninitialized" there until the first boot has completed.
    if (t.empty() || t == "uninitialized") continue;
    return std::string(t);
  }
  return std::nullopt;
}

namespace {

// Whether a failed read of the machine-id place says it holds no id, as opposed to a
// passing failure of the read itself.
bool holds_no_id(const IoError& e) {
  switch (e.os_code) {
    case ENOENT:   // nothing there
    case ENOTDIR:  // a directory above it is a file: the write then fails
    case ELOOP:    // a link that leads round in a loop
    case EISDIR:   // a link to a directory (a directory itself is left alone before)
    case EINVAL:   // not a regular file (a FIFO, a socket, a device)
    case ENXIO:
    case EACCES:   // unreadable
    case EPERM:
      return true;
    default:
      return false;
  }
}

// Callers in this process take turns, so that one that finds no id while another is
// creating one reads the other's file instead of creating a second id: every caller gives
// the same text, the one the file keeps.
Mutex& turn() {
  static auto* mu = new Mutex;  // never destroyed: detached threads may call late
  return *mu;
}

std::optional<std::string> load_or_create_held() KOV_REQUIRES(turn()) {
  fs::path path = perch::identity_dir() / "machine-id";
  // A link in the place is read through (its text is this machine's id, and it is not
  // rewritten); a FIFO or socket is never opened for a read that could block. Nothing is
  // ever written through a link: the file is written by rename, which replaces a link in
  // its place and never its target.
  auto text = fdio::read_file(path);
  if (text && text::is_utf8(*text)) {
    std::string_view t = text::trim(*text);
    if (!t.empty()) return std::string(t);
  }
  // A directory cannot be replaced without losing what it holds: no id.
  if (struct stat st{}; !text && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
  std::string fresh = Identity::generate().public_key().to_hex();
  // What holds no id is replaced by a new text, which the next call reads back: no file,
  // an empty or unusable one, one this process may not read, a link that leads to none
  // of these, a FIFO, a socket. A
  // read that failed for a passing reason (an I/O error, no descriptor or memory to
  // spare) may have missed the id this machine goes by: it is left in place and the fresh
  // id is given without being stored, so the stored one comes back once it reads again.
  if (!text && !holds_no_id(text.error())) return fresh;
  (void)storefile::make_dirs(path.parent_path());
  if (!atomic::write_atomic(path, fresh)) return std::nullopt;
  return fresh;
}

}  // namespace

std::optional<std::string> load_or_create_machine_id() {
  MutexLock lock(turn());
  return load_or_create_held();
}

std::string hash_machine_id(std::string_view raw) {
  std::string input = "kov-machine-id:";
  input += text::trim(raw);
  return digest::sha256_hex(input);
}

}  // namespace kov::machineid
