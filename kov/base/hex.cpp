/*
 * Converts bytes to hex text and back, with no state kept between calls. Both directions reserve
 * their output size up front, and decode returns either all the bytes or just an error.
 */
#include "kov/base/hex.hpp"

#include <fmt/format.h>

namespace kov::hex {

std::string encode(std::span<const uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
  }
  return out;
}

std::expected<Bytes, std::string> decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected(fmt::format("hex length {} is odd", text.size()));
  auto val = [](unsigned char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    // The even length checked above keeps i + 1 inside the text.
    unsigned char a = text[i], b = text[i + 1];
    int hi = val(a);
    if (hi < 0) return std::unexpected(fmt::format("non-hex byte 0x{:x}", a));
    int lo = val(b);
    if (lo < 0) return std::unexpected(fmt::format("non-hex byte 0x{:x}", b));
    // For "a5", hi is 10 and lo is 5, giving 0xa5.
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace kov::hex
