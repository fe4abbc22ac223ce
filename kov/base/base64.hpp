// Standard base64 (RFC 4648 alphabet, "=" padding), strict on decode.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kov::base64 {

// Padded, no line breaks; empty input gives "".
std::string encode(std::span<const uint8_t> bytes);
inline std::string encode(std::string_view bytes) {
  return encode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// The same text appended to `out`.
void encode_append(std::span<const uint8_t> bytes, std::string& out);

// Accepts only the canonical encoding: length a multiple of 4, padding only at the end
// and only as needed, unused low bits of the last symbol zero. The error text is what
// callers put after their "bad … base64: " prefix, e.g. "Invalid byte 33, offset 4.".
std::expected<std::vector<uint8_t>, std::string> decode(std::string_view text);

// Same, appending to out (which keeps what it held before on failure).
std::expected<void, std::string> decode_into(std::string_view text, std::vector<uint8_t>& out);

// Same, into memory the caller holds, which needs room for text.size() / 4 * 3 bytes
// (else the error is "output too small"): the count written. On failure what `out`
// holds is unspecified.
std::expected<size_t, std::string> decode_to(std::string_view text, std::span<uint8_t> out);

}  // namespace kov::base64
