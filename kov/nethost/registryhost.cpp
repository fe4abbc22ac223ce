/*
 * Repairs a subnet's records when a known machine joins under a new node key. record_join reads
 * and parses the registry file, lets find_rekeyed pick the machine's older ids, and passes these
 * on to the roster, the diagnostics, the registry file and the eviction list, in that order. It
 * returns before the first change unless there is at least one older id. Both files are written
 * through save_atomic.
 */
#include "kov/nethost/registryhost.hpp"

#include <algorithm>
#include <chrono>

#include "kov/base/diag.hpp"
#include "kov/base/fd.hpp"
#include "kov/store/atomic.hpp"
#include "kov/store/roster.hpp"

namespace kov::registryhost {
namespace {

std::string now_ms_text() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives "0" rather than a negative stamp.
  return std::to_string(ms < 0 ? 0 : ms);
}

// Every rename error is worth another attempt: 5 in all, 20 ms after the first failure,
// twice as long after each next one.
constexpr atomic::RetryRule kRenameRule{
    5, [](const IoError&) { return true; },
    [](uint32_t attempt) { return std::chrono::milliseconds(20u << (attempt - 1)); }};

}  // namespace

std::vector<std::string> find_rekeyed(const SubnetRegistry& reg, const JoinerIntro& intro,
                                      std::string_view joiner_id) {
  std::vector<std::string> out;
  for (const auto& [id, instances] : reg.by_id) {
    for (const Instance& i : instances) {
      // A machine that joins again with an unchanged key is not rekeyed, so its own entries are
      // passed over.
      if (i.node == joiner_id) continue;
      if (!i.node_label || *i.node_label != intro.label) continue;
      if (!i.machine_id || *i.machine_id != intro.machine_id) continue;
      // A linear search keeps the ids in order of first occurrence, which the reports and the
      // result follow; a sorted set would lose it.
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

  // These ids are copies, so they outlive the instances that remove_nodes erases below.
  std::vector<std::string> older = find_rekeyed(*reg, intro, joiner_id);
  if (older.empty()) return {};

  std::vector<RekeyedMachine> result;
  for (const std::string& old : older) {
    // Tombstones and reports come before the file writes, so they stand even when a write fails.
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
    // A list that is missing or does not parse counts as empty, and the save below then replaces
    // it.
    if (auto ids = registry::parse_evict_list(*prev)) evicted = std::move(*ids);
  }
  evicted.insert(older.begin(), older.end());
  if (auto out = registry::evict_list_text(evicted)) (void)save_atomic(evict_path, *out);

  return result;
}

Status save_atomic(const std::filesystem::path& target, std::string_view bytes) {
  std::filesystem::path tmp = target;
  // Only the last extension is replaced, so "a.b.json" goes through "a.b.json.tmp". Staying in the
  // target's directory keeps the rename within one directory. Targets that differ only in their
  // last extension share a temporary file, so their saves must not overlap.
  tmp.replace_extension("json.tmp");
  return atomic::replace(target, bytes, atomic::Replacement{std::move(tmp), kRenameRule, false});
}

}  // namespace kov::registryhost
