// Lower-case hexadecimal.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kov::hex {

using Bytes = std::vector<uint8_t>;

// Two lower-case digits per byte, high nibble first.
std::string encode(std::span<const uint8_t> bytes);
inline std::string encode(std::string_view bytes) {
  return encode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// Accepts both letter cases. Fails with "hex length {} is odd" (byte count) before looking
// at any digit, else with "non-hex byte 0x{:x}" for the first bad byte in order.
std::expected<Bytes, std::string> decode(std::string_view text);

}  // namespace kov::hex
