// The node identity: an Ed25519 key pair (RFC 8032) and the public key that is the
// node's endpoint id, with their byte and hex forms. Nothing here stores a key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kov {

// Why key bytes were refused. Only InvalidPublicKey comes from PublicKey::from_bytes;
// the other two are the failures of reading a key from hex (PublicKey::from_hex), and
// other modules format them into messages of their own.
struct IdentityError {
  enum class Kind { InvalidHex, BadLength, InvalidPublicKey };
  Kind kind = Kind::InvalidHex;
  size_t expected = 0;  // BadLength only
  size_t got = 0;       // BadLength only

  static IdentityError invalid_hex() { return {Kind::InvalidHex, 0, 0}; }
  static IdentityError bad_length(size_t expected, size_t got) { return {Kind::BadLength, expected, got}; }
  static IdentityError invalid_public_key() { return {Kind::InvalidPublicKey, 0, 0}; }

  // "invalid hex", "bad length: expected {} bytes, got {}", "invalid ed25519 public key".
  std::string message() const;
  friend bool operator==(const IdentityError&, const IdentityError&) = default;
};

// A 32-byte Ed25519 public key that is known to decode to a curve point.
class PublicKey {
 public:
  using Bytes = std::array<uint8_t, 32>;

  // Refuses bytes that do not decompress to a point of the curve (whatever its order:
  // small-order points are points). The only error is InvalidPublicKey.
  static std::expected<PublicKey, IdentityError> from_bytes(const Bytes& bytes);
  // 64 hex digits (either case) -> from_bytes; InvalidHex for a non-hex digit or an odd
  // length, BadLength{32, n} for n bytes other than 32.
  static std::expected<PublicKey, IdentityError> from_hex(std::string_view text);

  const Bytes& as_bytes() const { return bytes_; }
  // 64 lower-case hex digits: the text by which rosters, replies and logs name a node.
  std::string to_hex() const;

  friend bool operator==(const PublicKey&, const PublicKey&) = default;

 private:
  explicit PublicKey(const Bytes& b) : bytes_(b) {}
  friend class Identity;
  Bytes bytes_{};
};

// An Ed25519 key pair. The 32 secret bytes (the RFC 8032 private key, the seed) are
// overwritten with zeros when the value is dropped; copies wipe theirs too.
class Identity {
 public:
  using Secret = std::array<uint8_t, 32>;

  // Secret bytes from the operating system's random source; a failing source stops the
  // program (there is no safe way on).
  static Identity generate();
  // The pair with these secret bytes; the public key is derived as RFC 8032 prescribes.
  static Identity from_secret_bytes(const Secret& secret);

  Identity(const Identity&) = default;
  Identity& operator=(const Identity&) = default;
  ~Identity();

  PublicKey public_key() const { return public_; }
  Secret secret_bytes() const { return secret_; }

 private:
  Identity(const Secret& s, const PublicKey& p) : secret_(s), public_(p) {}
  Secret secret_{};
  PublicKey public_;
};

namespace identity {
// Two lower-case hex digits per byte, high nibble first; twice as long as the input.
std::string hex_encode(std::span<const uint8_t> bytes);
}  // namespace identity

}  // namespace kov
