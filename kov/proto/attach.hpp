// How a subscriber attaches to a terminal session.
#pragma once

#include <array>
#include <string_view>

#include "kov/base/json.hpp"

namespace kov {

// JSON: the variant's name, "viewer", "control" or "take". Decoding also takes an object
// whose one key names a variant and holds null. A subscribe without intent means Control.
enum class AttachIntent { Viewer, Control, Take };

}  // namespace kov

template <>
struct kov::json::EnumNames<kov::AttachIntent> {
  static constexpr std::string_view name = "AttachIntent";
  static constexpr std::array<std::string_view, 3> names{"viewer", "control", "take"};
};
