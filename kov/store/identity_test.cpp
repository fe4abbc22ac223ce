/*
 * Checks key derivation, round trips, refusals and error texts, using published vectors and
 * hand-made byte patterns. The local from_hex turns vector text into fixed arrays for secrets;
 * unlike PublicKey::from_hex it makes no curve check.
 */
#include "kov/store/identity.hpp"

#include <gtest/gtest.h>

#include "kov/base/hex.hpp"

namespace kov {
namespace {

// N is the byte count, half the number of digits: from_hex<32> takes a 64-digit text. Text that is
// not hex makes value() throw, which fails the test.
template <size_t N>
std::array<uint8_t, N> from_hex(std::string_view h) {
  auto v = hex::decode(h).value();
  std::array<uint8_t, N> a{};
  EXPECT_EQ(v.size(), N);
  std::copy(v.begin(), v.end(), a.begin());
  return a;
}

// RFC 8032 section 7.1, tests 1 to 3, and the all-zero secret.
TEST(Identity, DerivesRfc8032PublicKeys) {
  struct Case {
    std::string_view secret, pub;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025"},
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29"},
  };
  for (const auto& c : cases) {
    auto id = Identity::from_secret_bytes(from_hex<32>(c.secret));
    EXPECT_EQ(id.public_key().to_hex(), c.pub) << c.secret;
    EXPECT_EQ(identity::hex_encode(id.secret_bytes()), c.secret);
    // Deterministic: the same secret gives an equal key.
    EXPECT_EQ(Identity::from_secret_bytes(id.secret_bytes()).public_key(), id.public_key());
  }
}

TEST(Identity, GeneratedKeysRoundTrip) {
  auto a = Identity::generate();
  auto b = Identity::generate();
  // Two independent draws of 32 random bytes practically never match, so equal secrets would mean
  // the source is not random.
  EXPECT_NE(a.secret_bytes(), b.secret_bytes());
  std::string h = a.public_key().to_hex();
  ASSERT_EQ(h.size(), 64u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Runs the curve check that generate does not make, showing that a derived key passes it.
  auto back = PublicKey::from_bytes(a.public_key().as_bytes());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, a.public_key());
  EXPECT_EQ(Identity::from_secret_bytes(a.secret_bytes()).public_key(), a.public_key());
  // The public key of the first RFC vector in upper case: decoding takes either case, while to_hex
  // gives lower case.
  auto upper = PublicKey::from_hex(
      "D75A980182B10AB7D54BFED3C964073A0EE172F3DAA62325AF021A68F707511A");
  ASSERT_TRUE(upper.has_value());
  EXPECT_EQ(upper->to_hex(), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
}

TEST(Identity, RefusesBytesThatAreNoPoint) {
  // A key holds y in little-endian order, so setting byte 0 to 2 gives y = 2; the top bit of byte
  // 31 is the sign of x.
  PublicKey::Bytes y2{};
  y2[0] = 2;  // y = 2: (y^2-1)/(dy^2+1) is not a square
  PublicKey::Bytes above_p;
  above_p.fill(0xff);
  // 0x7f leaves the sign bit clear and all 255 bits of y set, which is 18 above p = 2^255 - 19.
  above_p[31] = 0x7f;  // y = 2^255 - 1, not below p
  for (const auto& b : {y2, above_p}) {
    auto r = PublicKey::from_bytes(b);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), IdentityError::invalid_public_key());
    EXPECT_EQ(r.error().message(), "invalid ed25519 public key");
  }
  // The identity point has small order but is a point: accepted.
  PublicKey::Bytes ident{};
  // With y = 1 the fraction (y^2-1)/(dy^2+1) is 0, so x = 0 solves the curve equation.
  ident[0] = 1;
  EXPECT_TRUE(PublicKey::from_bytes(ident).has_value());
}

TEST(Identity, HexFormsAndErrors) {
  const uint8_t bytes[] = {0x00, 0xff, 0x10};
  EXPECT_EQ(identity::hex_encode(bytes), "00ff10");
  EXPECT_EQ(identity::hex_encode({}), "");
  EXPECT_EQ(IdentityError::bad_length(32, 31).message(), "bad length: expected 32 bytes, got 31");
  EXPECT_EQ(IdentityError::invalid_hex().message(), "invalid hex");

  // The cases fail at successive steps of PublicKey::from_hex: "zz" has no hex digits and "abc" an
  // odd length, "00ff" decodes to 2 bytes, and the last has 32 bytes but reaches the curve check
  // with y = 2.
  struct Case {
    std::string_view text;
    IdentityError err;
  } cases[] = {
      {"zz", IdentityError::invalid_hex()},
      {"abc", IdentityError::invalid_hex()},
      {"00ff", IdentityError::bad_length(32, 2)},
      {"0200000000000000000000000000000000000000000000000000000000000000",
       IdentityError::invalid_public_key()},
  };
  for (const auto& c : cases) {
    auto r = PublicKey::from_hex(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.err) << c.text;
  }
}

}  // namespace
}  // namespace kov
