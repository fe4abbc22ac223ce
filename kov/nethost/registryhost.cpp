#include "kov/nethost/registryhost.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "kov/base/diag.hpp"
#include "kov/base/fd.hpp"
#include "kov/store/roster.hpp"

namespace kov::registryhost {
namespace {

constexpr int kRenameAttempts = 5;

std::string now_ms_text() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return std::to_string(ms < 0 ? 0 : ms);
}

Status write_temp(const std::filesystem::path& tmp, std::string_view bytes) {
  auto opened = fdio::open_regular(tmp.string(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (!opened) return std::unexpected(std::move(opened.error()));
  UniqueFd fd = std::move(*opened);
  // A temporary file left by an earlier failure may carry other permissions.
  if (::fchmod(fd.get(), 0600) != 0) return errno_fail(errno, "chmod " + tmp.string());
  if (auto w = fdio::write_all(fd.get(), bytes); !w) return w;
  if (::fsync(fd.get()) != 0) return errno_fail(errno, "fsync " + tmp.string());
  return {};
}

}  // namespace

std::vector<std::string> find_rekeyed(const SubnetRegistry& reg, const JoinerIntro& intro,
                                      std::string_view joiner_id) {
  std::vector<std::string> out;
  for (const auto& [id, instances] : reg.by_id) {
    for (const Instance& i : instances) {
      if (i.node == joiner_id) continue;
      if (!i.node_label || *i.node_label != intro.label) continue;
      if (!i.machine_id || *i.machine_id != intro.machine_id) continue;
      if (std::find(out.begin(), out.end(), i.node) != out.end()) continue;
      out.push_back(i.node);
    }
  }
  return out;
}

std::vector<RekeyedMachine> record_join(RosterStore& roster, std::string_view subnet,
                                        std::string_view joiner_id, const JoinerIntro& intro,
                                        const std::filesystem::path& registry_dir) {
  // A subnet name reaches the file system only as one plain file name.
  auto name = registry::file_name(subnet);
  if (!name) return {};
  const auto reg_path = registry_dir / *name;
  auto text = fdio::read_file(reg_path.string());
  if (!text) return {};
  auto reg = registry::parse(*text);
  if (!reg) return {};

  std::vector<std::string> older = find_rekeyed(*reg, intro, joiner_id);
  if (older.empty()) return {};

  std::vector<RekeyedMachine> result;
  for (const std::string& old : older) {
    roster.tombstone(subnet, old, now_ms_text());
    diag::linef(
        "MACHINE_REKEYED:{} machine '{}' (id {}\u2026): last seen as {}\u2026, now presents "
        "{}\u2026 (roster tombstoned \u2014 awareness only, not a block)",
        subnet, intro.label, registry::id_prefix(intro.machine_id), registry::id_prefix(old),
        registry::id_prefix(joiner_id));
    result.push_back(RekeyedMachine{intro.label, intro.machine_id, old, std::string(joiner_id)});
  }

  reg->remove_nodes(older);
  if (auto out = registry::to_text(*reg)) (void)save_atomic(reg_path, *out);

  const auto evict_path = registry_dir / std::string(registry::kEvictListFile);
  std::set<std::string> evicted;
  if (auto prev = fdio::read_file(evict_path.string())) {
    if (auto ids = registry::parse_evict_list(*prev)) evicted = std::move(*ids);
  }
  evicted.insert(older.begin(), older.end());
  if (auto out = registry::evict_list_text(evicted)) (void)save_atomic(evict_path, *out);

  return result;
}

Status save_atomic(const std::filesystem::path& target, std::string_view bytes) {
  std::filesystem::path tmp = target;
  tmp.replace_extension("json.tmp");
  if (auto w = write_temp(tmp, bytes); !w) return w;
  int err = 0;
  for (int k = 0; k < kRenameAttempts; ++k) {
    if (::rename(tmp.c_str(), target.c_str()) == 0) return {};
    err = errno;
    if (k < kRenameAttempts - 1)
      std::this_thread::sleep_for(std::chrono::milliseconds(20 << k));
  }
  return errno_fail(err, "rename " + tmp.string() + " to " + target.string());
}

}  // namespace kov::registryhost
