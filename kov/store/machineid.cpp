#include "kov/store/machineid.hpp"

#include <cerrno>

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
  auto text = fdio::read_file(path);
  if (text && text::is_utf8(*text)) {
    std::string_view t = text::trim(*text);
    if (!t.empty()) return std::string(t);
  }
  std::string fresh = Identity::generate().public_key().to_hex();
  // The file is replaced only when that loses nothing: it was read and holds no usable
  // text, or there is none (ENOTDIR: a directory above it is a file; the write below then
  // fails). A file that exists but could not be read may hold the id this machine has
  // gone by: it is left alone and the fresh id is given without being stored, so the
  // stored one comes back once the file reads again.
  const bool nothing_to_lose = text || text.error().kind == IoKind::NotFound || text.error().os_code == ENOTDIR;
  if (!nothing_to_lose) return fresh;
  (void)storefile::make_dirs(path.parent_path());
  if (!atomic::write_atomic(path, fresh)) return std::nullopt;
  return fresh;
}

std::string hash_machine_id(std::string_view raw) {
  std::string input = "kov-machine-id:";
  input += text::trim(raw);
  return release::sha256_hex(input);
}

}  // namespace kov::machineid
