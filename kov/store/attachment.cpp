/*
 * Reads the detached subnet names from disk into a set and filters subnet records against it. The
 * parsed form of the file stays private here; lookups and drops consult only the loaded set, so a
 * later change on disk shows only after another load.
 */
#include "kov/store/attachment.hpp"

#include <vector>

#include "kov/base/json.hpp"
#include "kov/store/perch.hpp"
#include "kov/store/storefile.hpp"
#include "kov/store/subnet.hpp"

namespace kov {
namespace {
struct AttachmentFile {
  std::vector<std::string> detached;
  static constexpr std::string_view json_name = "AttachmentStore";
  static constexpr auto json_fields() { return std::tuple{json::opt("detached", &AttachmentFile::detached)}; }
};
}  // namespace

AttachmentStore AttachmentStore::load() { return load_from(attachment::attachment_path()); }

AttachmentStore AttachmentStore::load_from(const std::filesystem::path& path) {
  // Only ever read, so a file that could not be read (reported by the load) simply
  // detaches nothing.
  auto file = storefile::load<AttachmentFile>(path).value;
  AttachmentStore s;
  // Inserting into a set collapses repeats: ["b","a","b"] leaves "a" and "b".
  s.detached.insert(file.detached.begin(), file.detached.end());
  return s;
}

// The set's std::less<> lets a string_view be looked up without building a string.
bool AttachmentStore::is_detached(std::string_view subnet) const { return detached.contains(subnet); }

void AttachmentStore::drop_detached(SubnetStore& subnets) const {
  std::erase_if(subnets.subnets, [&](const SubnetRecord& r) { return is_detached(r.name); });
}

namespace attachment {
std::filesystem::path attachment_path() { return perch::identity_dir() / "attachment.json"; }
}  // namespace attachment

}  // namespace kov
