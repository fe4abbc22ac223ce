// "attachment.json": the names of the subnets this machine has detached from, which the
// pairing responder and the rendezvous service skip. Only read here; made outside the
// system. Form: { "detached": [ "<subnet name>", ... ] }, held as a set (a name listed
// twice counts once; order does not matter). A file that cannot be read or does not
// parse detaches nothing (reported; unparsable bytes kept in "attachment.json.corrupt"
// or the next free "attachment.json.corrupt.<n>").
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace kov {

struct SubnetStore;

struct AttachmentStore {
  std::set<std::string, std::less<>> detached;

  AttachmentStore() = default;

  // load_from(attachment::attachment_path()), resolved at each call. Never fails.
  static AttachmentStore load();
  static AttachmentStore load_from(const std::filesystem::path& path);

  // Exactly this name (case-sensitive).
  bool is_detached(std::string_view subnet) const;
  // Removes from `subnets` every record whose name is detached; the others keep their
  // order.
  void drop_detached(SubnetStore& subnets) const;
};

namespace attachment {
// home/"identity"/"attachment.json", resolved at each call.
std::filesystem::path attachment_path();
}  // namespace attachment

}  // namespace kov
