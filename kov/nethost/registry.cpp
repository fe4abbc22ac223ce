/*
 * Turns registry and eviction-list text into records and back, and prunes instances by node.
 * Reading goes from text to a JSON value to typed records, and a failure on the way gives nothing;
 * writing goes the other way and hands a dump failure to the caller.
 */
#include "kov/nethost/registry.hpp"

#include <algorithm>

namespace kov {

size_t SubnetRegistry::remove_nodes(const std::vector<std::string>& nodes) {
  auto listed = [&](const Instance& i) {
    return std::find(nodes.begin(), nodes.end(), i.node) != nodes.end();
  };
  size_t removed = 0;
  for (auto it = by_id.begin(); it != by_id.end();) {
    removed += std::erase_if(it->second, listed);
    // Erasing invalidates the iterator, so the next one comes from erase itself. An entry that was
    // empty beforehand goes too, uncounted.
    if (it->second.empty()) it = by_id.erase(it);
    else ++it;
  }
  return removed;
}

namespace registry {

std::string id_prefix(std::string_view text) {
  size_t chars = 0;
  size_t i = 0;
  for (; i < text.size(); ++i) {
    // A character starts at every byte that is not a continuation byte.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // The ninth character start stops the scan just past the eighth character: at byte 16 when
      // all are two bytes long.
      if (chars == 8) break;
      ++chars;
    }
  }
  return std::string(text.substr(0, i));
}

std::optional<std::string> file_name(std::string_view subnet) {
  if (subnet.empty() || subnet == "." || subnet == "..") return std::nullopt;
  if (subnet.find('/') != std::string_view::npos) return std::nullopt;
  // C paths end at the first NUL, so a different, shorter name would be opened.
  if (subnet.find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(subnet) + ".json";
}

std::optional<SubnetRegistry> parse(std::string_view text) {
  auto v = json::parse(text, json::Dups::RefuseAnyDepth);
  if (!v || !v->is_object()) return std::nullopt;
  auto reg = json::decode<SubnetRegistry>(*v);
  if (!reg) return std::nullopt;
  return std::move(*reg);
}

json::Decoded<std::string> to_text(const SubnetRegistry& reg) {
  json::Value v = json::encode(reg);
  for (auto& instances : v["by_id"]) {
    for (auto& inst : instances) {
      // json::opt writes the array even when empty, unlike opt_omit.
      auto sa = inst.find("shell_adapters");
      if (sa != inst.end() && sa->empty()) inst.erase(sa);
    }
  }
  return json::try_dump_pretty(v);
}

std::optional<std::set<std::string>> parse_evict_list(std::string_view text) {
  auto ids = json::from_text<std::vector<std::string>>(text, json::Dups::RefuseAnyDepth);
  if (!ids) return std::nullopt;
  return std::set<std::string>(ids->begin(), ids->end());
}

json::Decoded<std::string> evict_list_text(const std::set<std::string>& ids) {
  json::Value a = json::Value::array();
  for (const auto& id : ids) a.push_back(id);
  return json::try_dump_pretty(a);
}

}  // namespace registry
}  // namespace kov
