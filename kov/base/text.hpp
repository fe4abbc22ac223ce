// Small text helpers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kov::text {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
bool is_utf8(std::string_view s);

// Removes Unicode white space (the White_Space property) from both ends. The input must
// be UTF-8; malformed bytes are never white space and stop the trim.
std::string_view trim(std::string_view s);

// The words of s: the pieces between runs of Unicode white space (the same set as trim),
// leading and trailing white space ignored. Malformed bytes are never white space.
std::vector<std::string_view> split_whitespace(std::string_view s);

// `s` itself when it is well-formed UTF-8, byte for byte; otherwise `s` with every byte
// that is not part of a well-formed sequence written as \x{X} (its value in lower-case
// hex: "\x{85}") and everything else as it stands. The result is always UTF-8: texts made
// from a peer's bytes (a close reason, a remote error) pass through it where they are
// made, so that they can go into replies, which must be UTF-8. A text that holds the
// characters "\x{85}" reads the same as one that held the byte.
std::string valid_utf8(std::string_view s);

// The quoted form in which received kinds are shown in messages: between double quotes,
// a backslash before '"' and '\\', control characters as escapes (\n, \r, \t, \0 and
// \u{X} with the code point in lower-case hex for the rest: the other C0 characters, DEL,
// the C1 characters U+0080 to U+009F, and the line and paragraph separators U+2028 and
// U+2029), and every byte of malformed UTF-8 as valid_utf8 writes it (\x{X}). Every
// other character stands as it is, so the result is UTF-8.
std::string debug_quote(std::string_view s);

// The form of a diagnostic line: `s` with the characters debug_quote escapes written as
// it writes them, malformed bytes as \x{X} (no quotes added, '"' and '\\' kept), and also
// every character whose UTF-8 form holds the byte 0x85 (U+00C5 is C3 85) as \u{X}: a
// reader that takes the line as Latin-1 sees that byte as NEL, a line end. No other byte
// of a well-formed character is a line end in Latin-1 (those below 0x80 never occur
// inside one), so the result is one line for a UTF-8 and for a Latin-1 reader alike.
std::string escape_controls(std::string_view s);

// An unsigned decimal of at most 64 bits, with at most one leading '+' and nothing else
// around it (the form the KOV_* number settings take); nothing for anything else.
std::optional<uint64_t> parse_u64(std::string_view s);

// ASCII lower-casing of every byte.
std::string ascii_lower(std::string_view s);

// A time bound as messages write it: the shortest unit with its suffix ("10s", "1.5s",
// "500ms").
std::string bound_text(std::chrono::milliseconds bound);

}  // namespace kov::text
