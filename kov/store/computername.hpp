// The machine's default display label, which pairing records as a node's label and a
// translation program is told at its start.
#pragma once

#include <optional>
#include <string>

namespace kov {

// COMPUTERNAME when set, else the host name; trimmed of white space. None when the
// text chosen is not valid UTF-8 or trimming leaves nothing (a set COMPUTERNAME that
// is empty or not UTF-8 gives none, never the host name).
std::optional<std::string> computer_name();

}  // namespace kov
