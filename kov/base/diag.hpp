// The diagnostics sink: single lines on standard error, one write per line. Never put a
// secret (seed, code, key, pairing password) in a line.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace kov::diag {

// Writes the line and a newline in one write(2) to standard error (or to the capture).
// Control characters inside `text` (a line break above all, NEL and the Unicode line and
// paragraph separators included) are written as escapes, as text::debug_quote writes them
// (\n, \r, \t, \0, \u{XX}), and bytes that are not UTF-8 as \x{XX} (text::escape_controls),
// so every call is one line of UTF-8, for a reader that takes it as Latin-1 too.
void line(std::string_view text);

template <class... Args>
void linef(fmt::format_string<Args...> f, Args&&... args) {
  line(fmt::format(f, std::forward<Args>(args)...));
}

// Test seam: while set, lines go to the capture instead of standard error.
using Capture = std::function<void(std::string_view)>;
void set_capture(Capture capture);
void clear_capture();

}  // namespace kov::diag
