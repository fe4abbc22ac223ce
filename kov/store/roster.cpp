/*
 * Loads, queries, edits and saves the roster value, leaving the parsing and replacement of the
 * file to storefile. What a load reports in keep_file travels with the value as load_error, and a
 * save hands it back to storefile, which is how a failed read blocks a later overwrite. Members
 * and tombstones are separate lists scanned from the front, and a membership counts only while the
 * first list has it and the second does not.
 */
#include "kov/store/roster.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kov/store/perch.hpp"
#include "kov/store/storefile.hpp"

namespace kov {

std::string RosterError::message() const { return fmt::format("roster store io: {}", cause.text); }

RosterStore RosterStore::load() { return load_from(perch::roster_path()); }

RosterStore RosterStore::load_from(const std::filesystem::path& path) {
  auto loaded = storefile::load<RosterStore>(path);
  loaded.value.load_error = std::move(loaded.keep_file);
  // A member of a local is not moved implicitly, so without std::move the return would copy both
  // lists.
  return std::move(loaded.value);
}

std::expected<void, RosterError> RosterStore::save() const { return save_to(perch::roster_path()); }

std::expected<void, RosterError> RosterStore::save_to(const std::filesystem::path& path) const {
  if (auto r = storefile::save(path, json::encode(*this), load_error); !r)
    return std::unexpected(RosterError::io(std::move(r.error())));
  return {};
}

RosterUpsert RosterStore::upsert(RosterEntry entry) {
  auto it = std::find_if(members.begin(), members.end(), [&](const RosterEntry& m) {
    return m.subnet == entry.subnet && m.pubkey_hex == entry.pubkey_hex;
  });
  if (it == members.end()) {
    members.push_back(std::move(entry));
    return RosterUpsert::Inserted;
  }
  // Tombstones are not consulted: an entry for a removed membership is still stored, but is_member
  // ignores it until clear_tombstone runs.
  if (entry.lease_epoch > it->lease_epoch) {
    *it = std::move(entry);
    return RosterUpsert::Updated;
  }
  return RosterUpsert::Unchanged;
}

void RosterStore::put_member(std::string_view subnet, std::string_view pubkey_hex, std::string_view label,
                             std::string_view machine_id, std::optional<json::Value> address,
                             std::string_view last_seen, uint64_t lease_epoch) {
  // The values follow RosterEntry's field order, key before subnet, the reverse of the parameters.
  // All are strings, so a swap would still compile.
  RosterEntry e{std::string(pubkey_hex), std::string(subnet),   std::string(label),
                std::string(machine_id), std::move(address),    std::string(last_seen),
                lease_epoch};
  auto it = std::find_if(members.begin(), members.end(), [&](const RosterEntry& m) {
    return m.subnet == subnet && m.pubkey_hex == pubkey_hex;
  });
  if (it == members.end())
    members.push_back(std::move(e));
  else
    *it = std::move(e);
}

bool RosterStore::is_member(std::string_view pubkey_hex) const {
  return std::any_of(members.begin(), members.end(), [&](const RosterEntry& m) {
    return m.pubkey_hex == pubkey_hex && !is_tombstoned(m.subnet, m.pubkey_hex);
  });
}

bool RosterStore::is_tombstoned(std::string_view subnet, std::string_view pubkey_hex) const {
  return std::any_of(tombstones.begin(), tombstones.end(), [&](const Tombstone& t) {
    return t.subnet == subnet && t.pubkey_hex == pubkey_hex;
  });
}

void RosterStore::tombstone(std::string_view subnet, std::string_view pubkey_hex, std::string_view stamp) {
  if (is_tombstoned(subnet, pubkey_hex)) return;
  tombstones.push_back(Tombstone{std::string(pubkey_hex), std::string(subnet), std::string(stamp)});
}

// Clearing is enough to restore a membership whose entry is still in members, since tombstone()
// leaves that entry in place.
bool RosterStore::clear_tombstone(std::string_view subnet, std::string_view pubkey_hex) {
  auto n = std::erase_if(tombstones, [&](const Tombstone& t) {
    return t.subnet == subnet && t.pubkey_hex == pubkey_hex;
  });
  return n > 0;
}

RosterSubnetView RosterStore::subnet_view(std::string_view subnet) const {
  RosterSubnetView v;
  for (const auto& m : members)
    if (m.subnet == subnet) v.members.push_back(m);
  for (const auto& t : tombstones)
    if (t.subnet == subnet) v.tombstones.push_back(t);
  return v;
}

}  // namespace kov
