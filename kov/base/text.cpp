#include "kov/base/text.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace kov::text {
namespace {

// Decodes one code point at s[i]; returns its length, or 0 when malformed.
size_t decode_one(std::string_view s, size_t i, uint32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) { cp = c; return 1; }
  size_t len;
  uint32_t min;
  if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; min = 0x80; }
  else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; min = 0x800; }
  else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; min = 0x10000; }
  else return 0;
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool is_space(uint32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85:
    case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

bool is_utf8(std::string_view s) {
  uint32_t cp;
  for (size_t i = 0; i < s.size();) {
    size_t n = decode_one(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  uint32_t cp;
  size_t start = 0;
  while (start < s.size()) {
    size_t n = decode_one(s, start, cp);
    if (n == 0 || !is_space(cp)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    // Find the start of the last code point.
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    size_t n = decode_one(s, k, cp);
    if (n != end - k || !is_space(cp)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> words;
  uint32_t cp;
  size_t word_start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    size_t n = decode_one(s, i, cp);
    bool space = n != 0 && is_space(cp);
    if (n == 0) n = 1;  // a malformed byte belongs to a word
    if (space) {
      if (word_start != std::string_view::npos) words.push_back(s.substr(word_start, i - word_start));
      word_start = std::string_view::npos;
    } else if (word_start == std::string_view::npos) {
      word_start = i;
    }
    i += n;
  }
  if (word_start != std::string_view::npos) words.push_back(s.substr(word_start));
  return words;
}

namespace {

// The characters written as escapes: the C0 and C1 control characters with DEL, and the
// line and paragraph separators. NEL (U+0085), U+2028 and U+2029 end a line for a reader
// that splits on Unicode line breaks, and CSI (U+009B) opens a terminal escape.
bool is_escaped(uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029; }

// Appends the escape of one byte that is not part of well-formed UTF-8.
void append_malformed(std::string& out, char byte) {
  out += fmt::format("\\x{{{:x}}}", static_cast<unsigned char>(byte));
}

// Walks `s` character by character: `on_char(cp, bytes)` for each well-formed one,
// append_malformed for each byte that is not part of one.
template <class OnChar>
void append_walked(std::string& out, std::string_view s, OnChar on_char) {
  uint32_t cp;
  for (size_t i = 0; i < s.size();) {
    const size_t n = decode_one(s, i, cp);
    if (n == 0) {
      append_malformed(out, s[i++]);
      continue;
    }
    on_char(cp, s.substr(i, n));
    i += n;
  }
}

// Appends `s` with its escaped characters as escapes (\n, \r, \t, \0, \u{XX}) and its
// malformed bytes as \x{XX}; with `quoting`, a backslash before '"' and '\\' too; with
// `no_nel_byte`, also every character whose encoding holds the byte 0x85.
void append_escaped(std::string& out, std::string_view s, bool quoting, bool no_nel_byte) {
  append_walked(out, s, [&](uint32_t cp, std::string_view bytes) {
    switch (cp) {
      case '"':
      case '\\':
        if (quoting) out.push_back('\\');
        out.push_back(static_cast<char>(cp));
        break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (is_escaped(cp) || (no_nel_byte && bytes.find('\x85') != std::string_view::npos))
          out += fmt::format("\\u{{{:x}}}", cp);
        else
          out.append(bytes);
    }
  });
}

}  // namespace

std::string valid_utf8(std::string_view s) {
  if (is_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 16);
  append_walked(out, s, [&](uint32_t, std::string_view bytes) { out.append(bytes); });
  return out;
}

std::string debug_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  append_escaped(out, s, /*quoting=*/true, /*no_nel_byte=*/false);
  out.push_back('"');
  return out;
}

std::string escape_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  append_escaped(out, s, /*quoting=*/false, /*no_nel_byte=*/true);
  return out;
}

std::optional<uint64_t> parse_u64(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string bound_text(std::chrono::milliseconds bound) {
  const auto ms = static_cast<uint64_t>(bound.count());
  if (ms < 1000) return fmt::format("{}ms", ms);
  std::string frac = fmt::format("{:03}", ms % 1000);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  if (frac.empty()) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}.{}s", ms / 1000, frac);
}

}  // namespace kov::text
