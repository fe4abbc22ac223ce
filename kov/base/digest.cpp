/*
 * Hashes bytes with SHA-256 and hex-encodes the digest; the text overload forwards to the span
 * one.
 */
#include "kov/base/digest.hpp"

#include "kov/base/crypto.hpp"
#include "kov/base/hex.hpp"

namespace kov::digest {

std::string sha256_hex(std::span<const uint8_t> bytes) { return hex::encode(crypto::sha256(bytes)); }
std::string sha256_hex(std::string_view bytes) { return sha256_hex(crypto::as_bytes(bytes)); }

}  // namespace kov::digest
