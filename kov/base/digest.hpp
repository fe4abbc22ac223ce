// The SHA-256 digest in hexadecimal, shared by the machine id and the release checks (the
// release module gives it as `release::sha256_hex`).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kov::digest {

// 64 lower-case hex digits of the SHA-256 (FIPS 180-4) of the bytes. Never fails.
std::string sha256_hex(std::span<const uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

}  // namespace kov::digest
