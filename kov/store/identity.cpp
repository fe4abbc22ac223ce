/*
 * Makes, checks and prints Ed25519 keys. Hex text goes through from_hex to from_bytes, which makes
 * the curve check; a public key derived from a secret goes straight to the private constructor
 * instead. Secret bytes are wiped both in the temporary of generate and in each Identity that
 * ends.
 */
#include "kov/store/identity.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kov/base/crypto.hpp"
#include "kov/base/hex.hpp"

namespace kov {

std::string IdentityError::message() const {
  switch (kind) {
    case Kind::InvalidHex: return "invalid hex";
    case Kind::BadLength: return fmt::format("bad length: expected {} bytes, got {}", expected, got);
    case Kind::InvalidPublicKey: return "invalid ed25519 public key";
  }
  return "invalid hex";
}

std::expected<PublicKey, IdentityError> PublicKey::from_bytes(const Bytes& bytes) {
  if (!crypto::ed25519_is_curve_point(bytes)) return std::unexpected(IdentityError::invalid_public_key());
  return PublicKey(bytes);
}

std::expected<PublicKey, IdentityError> PublicKey::from_hex(std::string_view text) {
  auto raw = hex::decode(text);
  if (!raw) return std::unexpected(IdentityError::invalid_hex());
  // The length must be settled before the copy below, which would run past the 32-byte array on
  // longer input.
  if (raw->size() != 32) return std::unexpected(IdentityError::bad_length(32, raw->size()));
  Bytes b{};
  std::copy(raw->begin(), raw->end(), b.begin());
  return from_bytes(b);
}

std::string PublicKey::to_hex() const { return identity::hex_encode(bytes_); }

Identity Identity::generate() {
  Secret s{};
  crypto::random_bytes(s);
  Identity id = from_secret_bytes(s);
  // The destructor of id wipes only its own copy, so this local one needs a wipe too.
  crypto::wipe(s);
  return id;
}

Identity Identity::from_secret_bytes(const Secret& secret) {
  // OpenSSL cleanses the expanded secret of the derivation and its own copy of the key.
  return Identity(secret, PublicKey(crypto::ed25519_public_from_secret(secret)));
}

Identity::~Identity() { crypto::wipe(secret_); }

namespace identity {
std::string hex_encode(std::span<const uint8_t> bytes) { return hex::encode(bytes); }
}  // namespace identity

}  // namespace kov
