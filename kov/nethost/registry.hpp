// The membership registry of one subnet: the instances that run on the subnet's nodes,
// keyed by id, with node labels. Kept as one JSON file per subnet in the registry
// directory ("{subnet}.json"), with the eviction list ("repair-evict.meta", a sorted
// JSON array of node ids without duplicates) beside it.
//
// This module holds the records and their text forms; reading, repairing and replacing
// the files is registryhost.hpp's, which the network host hands to the pairing
// responder. Nothing here creates registry entries: a registry is read, pruned and
// written back with everything else it holds unchanged.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kov/base/json.hpp"

namespace kov {

// An instance's state. Only these four texts, exactly so spelled, are accepted.
enum class InstanceStatus { Active, Dormant, Suspended, Offline };

}  // namespace kov

template <>
struct kov::json::EnumNames<kov::InstanceStatus> {
  static constexpr std::string_view name = "Status";
  static constexpr std::array<std::string_view, 4> names{"Active", "Dormant", "Suspended",
                                                         "Offline"};
};

namespace kov {

// One instance on a node. Written with its keys in this order; absent optionals and an
// empty shell_adapters are left out.
struct Instance {
  std::string node;  // the node's endpoint id as hex
  InstanceStatus status = InstanceStatus::Active;
  uint64_t epoch = 0;
  std::optional<std::string> resources;
  std::optional<uint64_t> last_active_ms;
  std::vector<std::string> shell_adapters;
  std::optional<std::string> node_label;  // the machine's label
  std::optional<std::string> machine_id;
  std::optional<std::string> endpoint_type;

  static constexpr std::string_view json_name = "Instance";
  static constexpr auto json_fields() {
    return std::tuple{json::req("node", &Instance::node),
                      json::req("status", &Instance::status),
                      json::req("epoch", &Instance::epoch),
                      json::opt_omit("resources", &Instance::resources),
                      json::opt_omit("last_active_ms", &Instance::last_active_ms),
                      json::opt("shell_adapters", &Instance::shell_adapters),
                      json::opt_omit("node_label", &Instance::node_label),
                      json::opt_omit("machine_id", &Instance::machine_id),
                      json::opt_omit("endpoint_type", &Instance::endpoint_type)};
  }
  friend bool operator==(const Instance&, const Instance&) = default;
};

struct NodeLabel {
  std::string label;
  uint64_t epoch = 0;

  static constexpr std::string_view json_name = "NodeLabel";
  static constexpr auto json_fields() {
    return std::tuple{json::req("label", &NodeLabel::label),
                      json::req("epoch", &NodeLabel::epoch)};
  }
  friend bool operator==(const NodeLabel&, const NodeLabel&) = default;
};

// One subnet's registry. Both maps are ordered by key bytes and written in that order.
struct SubnetRegistry {
  std::map<std::string, std::vector<Instance>> by_id;
  std::map<std::string, NodeLabel> node_labels;  // carried through unchanged

  // Removes every instance whose node is in `nodes`, then every by_id entry left
  // empty; returns how many instances went.
  size_t remove_nodes(const std::vector<std::string>& nodes);

  static constexpr std::string_view json_name = "SubnetRegistry";
  static constexpr auto json_fields() {
    return std::tuple{json::opt("by_id", &SubnetRegistry::by_id),
                      json::opt("node_labels", &SubnetRegistry::node_labels)};
  }
  friend bool operator==(const SubnetRegistry&, const SubnetRegistry&) = default;
};

// An older node id of a joining machine, found in the registry after a pairing.
struct RekeyedMachine {
  std::string label;       // from the joiner's intro
  std::string machine_id;  // from the joiner's intro
  std::string old_node;    // the id found in the registry
  std::string new_node;    // the joiner's endpoint id
  friend bool operator==(const RekeyedMachine&, const RekeyedMachine&) = default;
};

namespace registry {

inline constexpr std::string_view kEvictListFile = "repair-evict.meta";

// The first 8 characters (code points, not bytes) of a UTF-8 text, or all of it when
// shorter; never cuts inside a character.
std::string id_prefix(std::string_view text);

// The registry file name of a subnet, "{subnet}.json", when the name can stand as one
// path component: not empty, not "." or "..", no '/' and no NUL. Any other name has no
// registry file.
std::optional<std::string> file_name(std::string_view subnet);

// A registry file's text → the registry, or nothing when it does not parse: not one
// JSON object, a key given twice anywhere, a required key missing, a value of the wrong
// type or range, a status other than the four texts.
std::optional<SubnetRegistry> parse(std::string_view text);
// The pretty-printed (two-space) text, no trailing newline; an error only when a text
// inside is not UTF-8.
json::Decoded<std::string> to_text(const SubnetRegistry& reg);

// The eviction list's text → its node ids as a set, or nothing when it is not a JSON
// array of strings.
std::optional<std::set<std::string>> parse_evict_list(std::string_view text);
// The ids in ascending byte order, pretty-printed, no trailing newline.
json::Decoded<std::string> evict_list_text(const std::set<std::string>& ids);

}  // namespace registry
}  // namespace kov
