/*
 * Maps an attach intent to its JSON name.
 */
#include "kov/proto/attach.hpp"

namespace kov {

// Enumerator values index names, so both orders must match: Take is 2, "take".
std::string_view attach_intent_name(AttachIntent intent) {
  return json::EnumNames<AttachIntent>::names[static_cast<size_t>(intent)];
}

}  // namespace kov
