// The roster: which nodes belong to which of this node's subnets, and which memberships
// were removed. Kept in "roster.json" in the identity directory.
//
// RosterStore is a plain value: load the whole file, query or change the value, save the
// whole value back (an atomic replacement). Nothing is cached or locked; callers that
// share a value, or run load-change-save sequences from several threads, serialise them.
//
// File form (indented two spaces, no line end after the last brace):
//   {
//     "members": [ {pubkey_hex, subnet, label, machine_id, [address], last_seen,
//                   lease_epoch}, ... ],
//     "tombstones": [ {pubkey_hex, subnet, stamp}, ... ]
//   }
// On load both lists may be missing; unknown keys are ignored; a missing required key, a
// wrong JSON type, a repeated key or trailing text makes the file unparsable: the load
// then gives an empty roster and keeps the bytes in "roster.json.corrupt" (or the next
// free "roster.json.corrupt.<n>", see storefile::set_aside).
#pragma once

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

// One membership of one node in one subnet, keyed by (pubkey_hex, subnet). The store
// checks the form of none of the texts.
struct RosterEntry {
  std::string pubkey_hex;  // the node's key as 64 lower-case hex digits (compared exactly)
  std::string subnet;
  std::string label;       // display label: the machine's computer name, or empty
  std::string machine_id;  // the machine id, or empty
  std::optional<json::Value> address;  // as the network host serialises it; null = absent
  std::string last_seen;   // decimal Unix seconds
  uint64_t lease_epoch = 0;  // the entry's version: a higher one wins an upsert

  static constexpr std::string_view json_name = "RosterEntry";
  static constexpr auto json_fields() {
    return std::tuple{json::req("pubkey_hex", &RosterEntry::pubkey_hex),
                      json::req("subnet", &RosterEntry::subnet),
                      json::req("label", &RosterEntry::label),
                      json::req("machine_id", &RosterEntry::machine_id),
                      json::opt_omit("address", &RosterEntry::address),
                      json::req("last_seen", &RosterEntry::last_seen),
                      json::req("lease_epoch", &RosterEntry::lease_epoch)};
  }
  friend bool operator==(const RosterEntry&, const RosterEntry&) = default;
};

// One removed membership, keyed like an entry. It does not remove the entry.
struct Tombstone {
  std::string pubkey_hex;
  std::string subnet;
  std::string stamp;  // decimal Unix milliseconds

  static constexpr std::string_view json_name = "Tombstone";
  static constexpr auto json_fields() {
    return std::tuple{json::req("pubkey_hex", &Tombstone::pubkey_hex),
                      json::req("subnet", &Tombstone::subnet), json::req("stamp", &Tombstone::stamp)};
  }
  friend bool operator==(const Tombstone&, const Tombstone&) = default;
};

enum class RosterUpsert { Inserted, Updated, Unchanged };

// The error of a save; its one case carries the I/O error it wraps, whole (text, kind and
// OS code).
struct RosterError {
  enum class Kind { Io };
  Kind kind = Kind::Io;
  IoError cause;

  static RosterError io(IoError e) { return {Kind::Io, std::move(e)}; }
  std::string message() const;  // "roster store io: {}"
  friend bool operator==(const RosterError&, const RosterError&) = default;
};

// Copies of one subnet's members (tombstoned ones included) and tombstones, in order.
struct RosterSubnetView {
  std::vector<RosterEntry> members;
  std::vector<Tombstone> tombstones;
};

struct RosterStore {
  // In the order they were added. Callers may reach members directly (for example to
  // replace one member's address in place).
  std::vector<RosterEntry> members;
  std::vector<Tombstone> tombstones;
  // Set by a load whose file exists but whose content is in neither this value nor a
  // kept copy (the file could not be read, or it did not parse and no copy could be
  // made): the value then holds an empty roster, and every save of it fails with this
  // error instead of replacing the file. Not part of the file.
  std::optional<IoError> load_error;

  static constexpr std::string_view json_name = "RosterStore";
  static constexpr auto json_fields() {
    return std::tuple{json::opt("members", &RosterStore::members),
                      json::opt("tombstones", &RosterStore::tombstones)};
  }

  // The empty roster.
  RosterStore() = default;

  // load_from(perch::roster_path()), the path resolved at each call. Never fails.
  static RosterStore load();
  // The roster in that file; a missing, unreadable or unparsable file gives an empty one
  // (see load_error).
  static RosterStore load_from(const std::filesystem::path& path);

  // save_to(perch::roster_path()).
  std::expected<void, RosterError> save() const;
  // Creates the file's directory, then replaces the file atomically with the indented
  // form. On failure the file keeps its previous content, and the error is Io with the
  // text and kind of the failing step's I/O error. Fails with Io carrying load_error,
  // touching nothing, when load_error is set.
  std::expected<void, RosterError> save_to(const std::filesystem::path& path) const;

  // No member with the entry's key: appended (Inserted). A member whose lease_epoch is
  // strictly lower: replaced whole at its position (Updated). Otherwise the stored
  // member stays as it is, every field (Unchanged).
  RosterUpsert upsert(RosterEntry entry);

  // Builds an entry and replaces the first member with its key whatever its
  // lease_epoch, or appends it. (The node writes its own entries with this.)
  void put_member(std::string_view subnet, std::string_view pubkey_hex, std::string_view label,
                  std::string_view machine_id, std::optional<json::Value> address,
                  std::string_view last_seen, uint64_t lease_epoch);

  // True when some member in any subnet has exactly this key and is not tombstoned in
  // its subnet: the gate for serving updates to a peer.
  bool is_member(std::string_view pubkey_hex) const;

  // Note the argument order of the following: subnet first, key second.
  bool is_tombstoned(std::string_view subnet, std::string_view pubkey_hex) const;
  // Appends a tombstone unless one exists for the key (which keeps its stamp).
  void tombstone(std::string_view subnet, std::string_view pubkey_hex, std::string_view stamp);
  // Removes every tombstone of the key; true when any was removed.
  bool clear_tombstone(std::string_view subnet, std::string_view pubkey_hex);
  RosterSubnetView subnet_view(std::string_view subnet) const;

  friend bool operator==(const RosterStore&, const RosterStore&) = default;
};

}  // namespace kov
