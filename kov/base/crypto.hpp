// Thin wrappers over OpenSSL's libcrypto for the primitives the system uses.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kov::crypto {

using Bytes = std::vector<uint8_t>;
using Digest = std::array<uint8_t, 32>;

inline std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

Digest sha256(std::span<const uint8_t> data);
inline Digest sha256(std::string_view s) { return sha256(as_bytes(s)); }

// Incremental SHA-256 for data that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const uint8_t> data);
  Digest finish();

 private:
  void* ctx_;
};

std::array<uint8_t, 20> hmac_sha1(std::span<const uint8_t> key, std::span<const uint8_t> data);
Digest hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> data);

// HKDF-SHA-256 (RFC 5869), extract and expand, `length` bytes of output.
Bytes hkdf_sha256(std::span<const uint8_t> salt, std::span<const uint8_t> ikm,
                  std::span<const uint8_t> info, size_t length);

// Bytes from the operating system's random source. Aborts if the source fails: there is
// no safe way to go on without randomness.
void random_bytes(std::span<uint8_t> out);

// Compares in time that depends only on the lengths.
bool ct_equal(std::span<const uint8_t> a, std::span<const uint8_t> b);

// Overwrites memory in a way the compiler may not elide.
void wipe(std::span<uint8_t> secret);

// --- Ed25519 (RFC 8032, plain verification) ---
using Ed25519Public = std::array<uint8_t, 32>;
using Ed25519Secret = std::array<uint8_t, 32>;
using Ed25519Signature = std::array<uint8_t, 64>;

Ed25519Public ed25519_public_from_secret(const Ed25519Secret& secret);
Ed25519Signature ed25519_sign(const Ed25519Secret& secret, std::span<const uint8_t> msg);
// Plain RFC 8032 verification: small-order keys and R are not refused.
bool ed25519_verify(const Ed25519Public& key, std::span<const uint8_t> msg,
                    std::span<const uint8_t> signature);
// True when the 32 bytes are the encoding of a point on the curve: y below p and
// (y^2 - 1) / (d y^2 + 1) a square. Small-order points count as points.
bool ed25519_is_curve_point(const Ed25519Public& key);

}  // namespace kov::crypto
