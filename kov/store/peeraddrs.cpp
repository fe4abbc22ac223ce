#include "kov/store/peeraddrs.hpp"

#include "kov/store/perch.hpp"
#include "kov/store/storefile.hpp"

namespace kov {

PeerAddrStore PeerAddrStore::load_from(const std::filesystem::path& path) {
  auto loaded = storefile::load<PeerAddrStore>(path);
  loaded.value.load_error = std::move(loaded.keep_file);
  return std::move(loaded.value);
}

Status PeerAddrStore::save_to(const std::filesystem::path& path) const {
  return storefile::save(path, json::encode(*this), load_error);
}

bool PeerAddrStore::set(std::string_view peer_id, json::Value address) {
  auto it = addrs.find(std::string(peer_id));
  if (it != addrs.end() && peeraddrs::same_value(it->second, address)) return false;
  addrs.insert_or_assign(std::string(peer_id), std::move(address));
  return true;
}

Status PeerAddrStore::record(const std::filesystem::path& path, std::string_view peer_id, json::Value address) {
  PeerAddrStore s = load_from(path);
  if (!s.set(peer_id, std::move(address))) return {};
  return s.save_to(path);
}

namespace peeraddrs {

std::filesystem::path peer_addrs_path() { return perch::identity_dir() / "peer-addrs.json"; }

bool same_value(const json::Value& a, const json::Value& b) {
  using T = json::Value::value_t;
  auto integral = [](const json::Value& v) { return v.is_number_integer(); };  // signed or unsigned
  if (integral(a) && integral(b)) {
    bool an = a.is_number_unsigned() ? false : a.get<int64_t>() < 0;
    bool bn = b.is_number_unsigned() ? false : b.get<int64_t>() < 0;
    if (an != bn) return false;
    return an ? a.get<int64_t>() == b.get<int64_t>() : a.get<uint64_t>() == b.get<uint64_t>();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case T::array:
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i)
        if (!same_value(a[i], b[i])) return false;
      return true;
    case T::object:
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !same_value(it.value(), *other)) return false;
      }
      return true;
    default:
      return a == b;
  }
}

}  // namespace peeraddrs
}  // namespace kov
