#include "kov/store/peeraddrs.hpp"

#include <unistd.h>

#include <climits>

#include "kov/base/env.hpp"
#include "kov/base/fd.hpp"
#include "kov/base/text.hpp"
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

EpochFile EpochFile::load() { return load_from(perch::epoch_path()); }

EpochFile EpochFile::load_from(const std::filesystem::path& path) {
  EpochFile f{path, 0};
  auto text = fdio::read_file(path);
  if (!text || !text::is_utf8(*text)) return f;
  std::string_view t = text::trim(*text);
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return f;
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return f;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return f;
    v = v * 10 + d;
  }
  f.value = v;
  return f;
}

namespace peeraddrs {

std::filesystem::path peer_addrs_path() { return perch::identity_dir() / "peer-addrs.json"; }

std::optional<std::string> computer_name() {
  std::string name;
  if (auto v = env::get("COMPUTERNAME")) {
    // Set (even empty or not UTF-8): the variable alone decides, the host name never
    // stands in for it.
    if (!text::is_utf8(*v)) return std::nullopt;
    name = *v;
  } else {
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) != 0) return std::nullopt;
    name = host;
    if (!text::is_utf8(name)) return std::nullopt;
  }
  std::string_view t = text::trim(name);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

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
