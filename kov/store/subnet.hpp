// The subnets this node holds: name, 20-byte seed and epoch of each. Kept in
// "subnet.json" in the identity directory, mode 0600 (it holds every subnet's seed).
//
// SubnetStore is a plain value like RosterStore: load, change, save the whole value;
// nothing is cached or locked.
//
// File form (indented two spaces, no line end after the last brace):
//   { "subnets": [ {name, seed_hex, epoch, [prev_seed_hex], [user], created,
//                   hide_new_endpoints}, ... ] }
// On load `subnets` may be missing, prev_seed_hex and user may be missing or null,
// hide_new_endpoints may be missing (false); unknown keys are ignored; anything else
// wrong makes the file unparsable: the load then gives an empty store and keeps the bytes
// in "subnet.json.corrupt" (or the next free "subnet.json.corrupt.<n>", see
// storefile::set_aside).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kov/base/json.hpp"
#include "kov/base/result.hpp"

namespace kov {

using SubnetSeed = std::array<uint8_t, 20>;

struct SubnetRecord {
  std::string name;      // looked up by it, exactly
  std::string seed_hex;  // the seed as 40 hex digits (written lower case)
  uint64_t epoch = 0;
  std::optional<std::string> prev_seed_hex;
  std::optional<std::string> user;
  std::string created;   // decimal Unix seconds
  bool hide_new_endpoints = false;

  static constexpr std::string_view json_name = "SubnetRecord";
  static constexpr auto json_fields() {
    return std::tuple{json::req("name", &SubnetRecord::name),
                      json::req("seed_hex", &SubnetRecord::seed_hex),
                      json::req("epoch", &SubnetRecord::epoch),
                      json::opt_omit("prev_seed_hex", &SubnetRecord::prev_seed_hex),
                      json::opt_omit("user", &SubnetRecord::user),
                      json::req("created", &SubnetRecord::created),
                      json::opt("hide_new_endpoints", &SubnetRecord::hide_new_endpoints)};
  }

  // The seed decoded from seed_hex (either letter case); none unless it is exactly 40
  // hex digits.
  std::optional<SubnetSeed> seed() const;

  friend bool operator==(const SubnetRecord&, const SubnetRecord&) = default;
};

struct SubnetError {
  enum class Kind { AlreadyExists, Io };
  Kind kind = Kind::Io;
  std::string name;  // AlreadyExists: the subnet's name
  IoError cause;     // Io: the I/O error it wraps, whole (text, kind and OS code)

  static SubnetError already_exists(std::string name) { return {Kind::AlreadyExists, std::move(name), {}}; }
  static SubnetError io(IoError e) { return {Kind::Io, {}, std::move(e)}; }
  // "subnet already exists: {}" / "subnet store io: {}"
  std::string message() const;
  friend bool operator==(const SubnetError&, const SubnetError&) = default;
};

struct SubnetStore {
  std::vector<SubnetRecord> subnets;  // in the order they were added
  // Set by a load whose file exists but whose content is in neither this value nor a
  // kept copy (the file could not be read, or it did not parse and no copy could be
  // made): the value then holds no subnets, and every save of it fails with this error
  // instead of replacing the file and the seeds in it. Not part of the file.
  std::optional<IoError> load_error;

  static constexpr std::string_view json_name = "SubnetStore";
  static constexpr auto json_fields() { return std::tuple{json::opt("subnets", &SubnetStore::subnets)}; }

  SubnetStore() = default;

  // load_from(perch::subnet_path()), resolved at each call. Never fails.
  static SubnetStore load();
  // A missing, unreadable or unparsable file gives an empty store (see load_error).
  static SubnetStore load_from(const std::filesystem::path& path);

  // save_to(perch::subnet_path()).
  std::expected<void, SubnetError> save() const;
  // Creates the directory, then replaces the file atomically; errors are always Io, with
  // the text and kind of the failing step's I/O error. Fails with Io carrying load_error,
  // touching nothing, when load_error is set.
  std::expected<void, SubnetError> save_to(const std::filesystem::path& path) const;

  // The first record with exactly this name, or nullptr. Valid until the store changes.
  const SubnetRecord* find(std::string_view name) const;

  // Appends {name, lower-case hex of seed, epoch, no prev_seed_hex, no user,
  // subnet::created_now(), not hidden} and returns a copy of it; AlreadyExists (the
  // store unchanged) when a record of that name is held.
  std::expected<SubnetRecord, SubnetError> add_joined(std::string_view name, const SubnetSeed& seed,
                                                      uint64_t epoch);

  friend bool operator==(const SubnetStore&, const SubnetStore&) = default;
};

namespace subnet {
// 40 lower-case hex digits.
std::string seed_to_hex(const SubnetSeed& seed);
// Exactly 40 hex digits of either case -> 20 bytes; anything else gives none.
std::optional<SubnetSeed> decode_seed_hex(std::string_view text);
// Whole seconds since the Unix epoch by the system clock, decimal; "0" before the epoch.
std::string created_now();
}  // namespace subnet

}  // namespace kov
