#include "kov/store/computername.hpp"

#include <unistd.h>

#include <climits>
#include <string_view>

#include "kov/base/env.hpp"
#include "kov/base/text.hpp"

namespace kov {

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

}  // namespace kov
