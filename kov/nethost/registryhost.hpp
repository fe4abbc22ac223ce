// The node's handling of the membership registry files: reading a subnet's registry
// file, repairing it after a pairing when a known machine comes back with a new node key,
// and replacing the registry and eviction files. The network host hands record_join to
// its pairing responder (pairhost's registry repair), which calls it after every
// accepted join that carried a joiner intro.
//
// The check is for awareness only: it never refuses a join. Every older node id of the
// joining machine (same label and machine id, another key) is tombstoned in the roster,
// reported with a MACHINE_REKEYED line, removed from the registry and added to the
// eviction list. Calls for one registry directory must not overlap; the pairing
// responder's one-ceremony-at-a-time rule keeps them apart.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kov/base/result.hpp"
#include "kov/nethost/registry.hpp"
#include "kov/pairing/wire.hpp"

namespace kov {
struct RosterStore;
}

namespace kov::registryhost {

// The ids of the joiner's older nodes: walking by_id in key order and each array in
// order, every instance whose node differs from `joiner_id` and whose node_label and
// machine_id are both present and equal to the intro's, each id once, at its first
// occurrence.
std::vector<std::string> find_rekeyed(const SubnetRegistry& reg, const JoinerIntro& intro,
                                      std::string_view joiner_id);

// Repairs `subnet`'s registry in `registry_dir` after `joiner_id` joined with `intro`.
// Without a readable, parsable registry file (or when the subnet name cannot be one
// file name), or without older ids, nothing changes and the result is empty. Otherwise
// each older id is tombstoned in `roster` (stamped with the current Unix milliseconds)
// and reported, the registry is written back without them and the eviction list gains
// them; failures to write either file are ignored. The caller saves the roster.
std::vector<RekeyedMachine> record_join(RosterStore& roster, std::string_view subnet,
                                        std::string_view joiner_id, const JoinerIntro& intro,
                                        const std::filesystem::path& registry_dir);

// Replaces `target` by atomic::replace through a temporary file named after it with its
// extension replaced by "json.tmp" ("home.json" through "home.json.tmp",
// "repair-evict.meta" through "repair-evict.json.tmp"): written in full (mode 0600) and
// flushed to disk, then renamed over the target, up to 5 attempts whatever the error,
// with pauses of 20, 40, 80 and 160 ms. Returns the write's error at once, or the last
// rename's error, leaving the temporary file behind. Creates no directory.
Status save_atomic(const std::filesystem::path& target, std::string_view bytes);

}  // namespace kov::registryhost
