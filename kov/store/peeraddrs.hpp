// "peer-addrs.json" in the identity directory, which the pairing side keeps:
// PeerAddrStore, the last known address of each paired peer.
//
// "peer-addrs.json" is { "addrs": { "<peer id>": <address>, ... } } indented two spaces,
// the ids in ascending byte order, each address a JSON value stored unchanged. A file
// that does not parse loads empty with its bytes kept in "peer-addrs.json.corrupt" (or
// the next free "peer-addrs.json.corrupt.<n>", see storefile::set_aside).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kov/base/json.hpp"
#include "kov/base/result.hpp"

namespace kov {

struct PeerAddrStore {
  std::map<std::string, json::Value> addrs;  // peer id (64 hex digits) -> address
  // Set by a load whose file exists but whose content is in neither this value nor a
  // kept copy (the file could not be read, or it did not parse and no copy could be
  // made): the value then holds no addresses, and every save of it fails with this error
  // instead of replacing the file. Not part of the file.
  std::optional<IoError> load_error;

  static constexpr std::string_view json_name = "PeerAddrStore";
  static constexpr auto json_fields() { return std::tuple{json::opt("addrs", &PeerAddrStore::addrs)}; }

  PeerAddrStore() = default;

  // A missing, unreadable or unparsable file gives an empty store (see load_error).
  static PeerAddrStore load_from(const std::filesystem::path& path);
  // Creates the directory, renders the indented form, replaces the file atomically.
  // Fails with load_error, touching nothing, when it is set.
  Status save_to(const std::filesystem::path& path) const;

  // Stores the address under the id unless an equal one is held (equal as JSON values:
  // same types and values, object members in any order). True when the store changed.
  bool set(std::string_view peer_id, json::Value address);

  // load_from, set, and save_to only when set changed the store (otherwise the file is
  // not touched), so a file that could not be read fails the call and is kept.
  // Concurrent calls on one file are not ordered here.
  static Status record(const std::filesystem::path& path, std::string_view peer_id, json::Value address);
};

namespace peeraddrs {

// home/"identity"/"peer-addrs.json", resolved at each call.
std::filesystem::path peer_addrs_path();

// JSON equality with object members compared as sets: same type and value (an integer
// never equals a float), arrays element by element.
bool same_value(const json::Value& a, const json::Value& b);

}  // namespace peeraddrs
}  // namespace kov
