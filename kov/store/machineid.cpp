#include "kov/store/machineid.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "kov/base/digest.hpp"
#include "kov/base/fd.hpp"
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

std::optional<std::string> load_or_create_machine_id() {
  fs::path path = perch::identity_dir() / "machine-id";
  // Only a regular file in the place itself holds an id: a link is never followed (the
  // file is written by rename, which replaces the link and never its target, so an id
  // read through one could not be kept), and a FIFO or socket is never opened for a read
  // that could block.
  auto text = fdio::read_file(path, O_NOFOLLOW);
  if (text && text::is_utf8(*text)) {
    std::string_view t = text::trim(*text);
    if (!t.empty()) return std::string(t);
  }
  // A directory cannot be replaced without losing what it holds: no id.
  if (struct stat st{}; !text && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
  // Anything else (no file, an unusable or unreadable one, a link, a FIFO, a socket) is
  // replaced by a new text, which the next call reads back.
  std::string fresh = Identity::generate().public_key().to_hex();
  (void)storefile::make_dirs(path.parent_path());
  if (!atomic::write_atomic(path, fresh)) return std::nullopt;
  return fresh;
}

std::string hash_machine_id(std::string_view raw) {
  std::string input = "kov-machine-id:";
  input += text::trim(raw);
  return digest::sha256_hex(input);
}

}  // namespace kov::machineid
