/*
 * Keeps the subnet records in memory between a load and a save of their JSON file, with each seed
 * held as hex text. A load that could not take in its file still yields a usable empty store, but
 * the error travels with it and makes a later save fail. Additions change memory only, so they
 * last only once a save succeeds.
 */
#include "kov/store/subnet.hpp"

#include <chrono>

#include <fmt/format.h>

#include "kov/base/crypto.hpp"
#include "kov/base/hex.hpp"
#include "kov/store/perch.hpp"
#include "kov/store/storefile.hpp"

namespace kov {

std::optional<SubnetSeed> SubnetRecord::seed() const { return subnet::decode_seed_hex(seed_hex); }

std::string SubnetError::message() const {
  if (kind == Kind::AlreadyExists) return fmt::format("subnet already exists: {}", name);
  return fmt::format("subnet store io: {}", cause.text);
}

SubnetStore SubnetStore::load() { return load_from(perch::subnet_path()); }

SubnetStore SubnetStore::load_from(const std::filesystem::path& path) {
  auto loaded = storefile::load<SubnetStore>(path);
  // Without this hand-over, save_to would replace a file whose content exists nowhere else.
  loaded.value.load_error = std::move(loaded.keep_file);
  return std::move(loaded.value);
}

std::expected<void, SubnetError> SubnetStore::save() const { return save_to(perch::subnet_path()); }

std::expected<void, SubnetError> SubnetStore::save_to(const std::filesystem::path& path) const {
  if (auto r = storefile::save(path, json::encode(*this), load_error); !r)
    return std::unexpected(SubnetError::io(std::move(r.error())));
  return {};
}

// The pointer aims into the vector, so a later add_joined may leave it dangling.
const SubnetRecord* SubnetStore::find(std::string_view name) const {
  for (const auto& r : subnets)
    if (r.name == name) return &r;
  return nullptr;
}

std::expected<SubnetRecord, SubnetError> SubnetStore::add_joined(std::string_view name, const SubnetSeed& seed,
                                                                 uint64_t epoch) {
  // Checked before anything is built, so a taken name leaves the store unchanged.
  if (find(name)) return std::unexpected(SubnetError::already_exists(std::string(name)));
  SubnetRecord r;
  r.name = std::string(name);
  r.seed_hex = subnet::seed_to_hex(seed);
  r.epoch = epoch;
  r.created = subnet::created_now();
  subnets.push_back(r);
  return r;
}

namespace subnet {

std::string seed_to_hex(const SubnetSeed& seed) { return hex::encode(seed); }

std::optional<SubnetSeed> decode_seed_hex(std::string_view text) {
  // Two digits per byte: 40 characters give the 20 bytes of a seed.
  if (text.size() != 40) return std::nullopt;
  auto bytes = hex::decode(text);  // refuses any byte that is not an ASCII hex digit
  if (!bytes || bytes->size() != 20) return std::nullopt;
  SubnetSeed s{};
  std::copy(bytes->begin(), bytes->end(), s.begin());
  // Clears the temporary copy of the seed before its memory is released.
  crypto::wipe(*bytes);
  return s;
}

std::string created_now() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  // A clock set before 1970 counts negative, so -5 is stored as "0".
  return secs < 0 ? "0" : fmt::format("{}", secs);
}

}  // namespace subnet
}  // namespace kov
