/*
 * Pins the message codec, the key derivation and the proof tag to exact bytes, so that a change on
 * the wire or in a derived value shows up here. The codec tests build messages by hand from small
 * byte helpers and compare them with what decode and encode give, in both directions. The key
 * tests share one fixed seed and one fixed context, compare the results with stored hex values,
 * then alter one input at a time to show that it counts.
 */
#include "kov/nethost/seedproof.hpp"

#include <gtest/gtest.h>

#include "kov/base/hex.hpp"
#include "kov/base/wirebytes.hpp"
#include "kov/nethost/testing/wirebuild.hpp"

namespace kov {
namespace {

using wirebytes::Bytes;
using testing::wire::cat;
using testing::wire::u32;
using testing::wire::u64;

Bytes fill(size_t n, uint8_t b) { return Bytes(n, b); }
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
// One encoded Proofs entry of 40 bytes: 8 for the epoch, then a 32-byte tag of one repeated value,
// since the codec cases need a tag's size and not a real tag.
Bytes entry(uint64_t epoch, uint8_t tag_byte) { return cat({u64(epoch), fill(32, tag_byte)}); }

struct DecodeCase {
  const char* what;
  Bytes bytes;
  bool decodes;
};

// Every refusal of the decoder, each beside the nearest message that does decode.
TEST(SeedProofMsgTest, DecodeTable) {
  const Bytes nonce = fill(32, 0xAB);
  // The smallest Offer body is 36 bytes, a 32-byte nonce and a 4-byte count, so the 35-byte row
  // fails on size alone. "zürich" takes 7 bytes, as ü is two in UTF-8: a stated length of 7 fits,
  // while 6 leaves one byte behind the last name. The second of the two names is empty, which is
  // allowed.
  const std::vector<DecodeCase> cases = {
      {"empty input", {}, false},
      {"kind 4", cat({{4}, fill(32, 0)}), false},
      {"kind 255", cat({{255}, fill(32, 0)}), false},
      {"kind 0, 31-byte body", cat({{0}, fill(31, 1)}), false},
      {"kind 0, 32-byte body", cat({{0}, fill(32, 1)}), true},
      {"kind 0, 33-byte body", cat({{0}, fill(33, 1)}), false},
      {"kind 1, 31-byte body", cat({{1}, fill(31, 2)}), false},
      {"kind 1, 32-byte body", cat({{1}, fill(32, 2)}), true},
      {"kind 1, 33-byte body", cat({{1}, fill(33, 2)}), false},
      {"kind 0 alone", {0}, false},
      {"offer, no names", cat({{2}, nonce, u32(0)}), true},
      {"offer, 35-byte body", cat({{2}, nonce, {0, 0, 0}}), false},
      {"offer, nonce only", cat({{2}, nonce}), false},
      {"offer, two names", cat({{2}, nonce, u32(2), u32(4), text("home"), u32(0)}), true},
      {"offer, name length one short", cat({{2}, nonce, u32(1), u32(6), text("zürich")}), false},
      {"offer, name cut inside a character", cat({{2}, nonce, u32(1), u32(2), {0x7A, 0xC3}}), false},
      {"offer, UTF-8 name", cat({{2}, nonce, u32(1), u32(7), text("zürich")}), true},
      {"offer, count beyond body", cat({{2}, nonce, u32(3), u32(4), text("home")}), false},
      {"offer, huge count", cat({{2}, nonce, u32(0xFFFFFFFF), u32(1), text("a")}), false},
      {"offer, name runs past end", cat({{2}, nonce, u32(1), u32(5), text("home")}), false},
      {"offer, huge name length", cat({{2}, nonce, u32(1), u32(0xFFFFFFFF), text("home")}), false},
      {"offer, name length cut short", cat({{2}, nonce, u32(1), {0, 0}}), false},
      {"offer, byte after last name", cat({{2}, nonce, u32(1), u32(4), text("home"), {0}}), false},
      {"offer, byte after empty list", cat({{2}, nonce, u32(0), {0}}), false},
      {"offer, invalid UTF-8 name", cat({{2}, nonce, u32(1), u32(2), {0xC3, 0x28}}), false},
      {"offer, surrogate in name", cat({{2}, nonce, u32(1), u32(3), {0xED, 0xA0, 0x80}}), false},
      {"proofs, empty body", {3}, false},
      {"proofs, 3-byte body", {3, 0, 0, 0}, false},
      {"proofs, count 0", cat({{3}, u32(0)}), true},
      {"proofs, count 1", cat({{3}, u32(1), entry(7, 0x11)}), true},
      {"proofs, count 2", cat({{3}, u32(2), entry(7, 0x11), entry(6, 0x22)}), true},
      {"proofs, count 3 with all entries",
       cat({{3}, u32(3), entry(1, 1), entry(2, 2), entry(3, 3)}), false},
      {"proofs, count 1 without entry", cat({{3}, u32(1)}), false},
      {"proofs, entry one byte short", cat({{3}, u32(1), u64(7), fill(31, 0)}), false},
      {"proofs, byte after last entry", cat({{3}, u32(1), entry(7, 0x11), {0}}), false},
      {"proofs, count 2 with one entry", cat({{3}, u32(2), entry(7, 0x11)}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = SeedProofMsg::decode(c.bytes);
    // The assert ends the test at the first row that disagrees, so the rows below it do not run.
    ASSERT_EQ(m.has_value(), c.decodes);
    // Whatever decodes encodes back to the very same bytes.
    if (m) {
      EXPECT_EQ(m->encode(), c.bytes);
    }
  }
}

TEST(SeedProofMsgTest, EncodeLayout) {
  SeedProofMsg::Offer empty;
  empty.nonce.fill(9);
  Bytes e = SeedProofMsg{empty}.encode();
  EXPECT_EQ(e, cat({{2}, fill(32, 9), u32(0)}));
  EXPECT_EQ(e.size(), 37u);

  SeedProofMsg::Offer named{empty.nonce, {"b", "", "home"}};
  Bytes n = SeedProofMsg{named}.encode();
  // The 37 bytes of kind, nonce and count are followed by 5 for "b", 4 for the empty name and 8
  // for "home", each with its 4 length bytes, which makes 54.
  EXPECT_EQ(n.size(), 37u + 4 + 1 + 4 + 0 + 4 + 4);
  EXPECT_EQ(SeedProofMsg::decode(n), SeedProofMsg{named});

  // The encoder writes any count; only the decoder holds Proofs to two entries.
  SeedProofMsg::Proofs three;
  for (uint64_t i = 1; i <= 3; ++i) three.entries.push_back({i, {}});
  Bytes p = SeedProofMsg{three}.encode();
  // One kind byte and 4 count bytes come before three 40-byte entries, 125 bytes in all.
  EXPECT_EQ(p.size(), 5u + 40 * 3);
  EXPECT_FALSE(SeedProofMsg::decode(p));
  three.entries.pop_back();
  EXPECT_EQ(SeedProofMsg::decode(SeedProofMsg{three}.encode()), SeedProofMsg{three});
}

std::string hex_of(std::span<const uint8_t> b) { return hex::encode(b); }

// Twenty bytes counting from 0 to 19, a length other than the 32 of the derived key, since a seed
// may have any length.
Bytes test_seed() {
  Bytes s;
  for (uint8_t i = 0; i < 20; ++i) s.push_back(i);
  return s;
}

// Each key and nonce gets a fill byte of its own, so that swapping two of them changes the MAC
// input. The mesh key comes last because it is derived from the name and epoch set above it.
ProofContext test_context() {
  ProofContext c;
  c.subnet = "home";
  c.epoch = 7;
  c.dialer_key.fill(0x11);
  c.acceptor_key.fill(0x22);
  c.dialer_nonce.fill(0x33);
  c.acceptor_nonce.fill(0x44);
  c.mesh_key = seedproof::mesh_key(test_seed(), c.subnet, c.epoch);
  return c;
}

// Values computed once with an independent HKDF/HMAC (Python's hmac and hashlib).
TEST(SeedProofKeyTest, KnownAnswers) {
  const Bytes seed = test_seed();
  EXPECT_EQ(hex_of(seedproof::mesh_key(seed, "home", 7)),
            "c7fbe755944b5d70b79cf4d7d14fe30c49e48087bed2233726ef84b9d80d8456");
  // An empty name still puts its four zero length bytes into the info.
  EXPECT_EQ(hex_of(seedproof::mesh_key(seed, "", 0)),
            "360f56b7552988f0077f6ae802e5939db937f950cb3eb01aeaf8d75832570d99");
  // The name's length counts bytes, and the epoch is all eight bytes big-endian.
  EXPECT_EQ(hex_of(seedproof::mesh_key(seed, "zuhause-\xC3\xBC", 0x0102030405060708)),
            "ef89a93060f33c151d97c07cdc9e8301c186a3e1952ad19c2105373a04e63e2a");
  EXPECT_EQ(hex_of(seedproof::mesh_key({}, "home", 7)),
            "91eea8d52476b62cdbe7e6b7ff31995e525c5b7f5dc6d79d41d4020daa70a386");

  const ProofContext c = test_context();
  EXPECT_EQ(hex_of(seedproof::proof_tag(c, c.mesh_key, SeedProofRole::Dialer)),
            "e0dabf7dbbfea02c63ec729e7015dc85ce9962e2da570c1d2bec5db707039b03");
  EXPECT_EQ(hex_of(seedproof::proof_tag(c, c.mesh_key, SeedProofRole::Acceptor)),
            "8cc88f6cfbca04d1fbed1acac811e751a53f8615476f94cb05aecc04de4f2e93");
}

// Changes one input per line by a small step: the last seed byte goes from 19 to 18, then one
// letter of the name, then the epoch. The final line derives the unchanged key again, to show that
// the differences come from the inputs.
TEST(SeedProofKeyTest, EveryInputChangesTheKey) {
  const Bytes seed = test_seed();
  Bytes other_seed = seed;
  other_seed[19] ^= 1;
  const auto base = seedproof::mesh_key(seed, "home", 7);
  EXPECT_NE(seedproof::mesh_key(other_seed, "home", 7), base);
  EXPECT_NE(seedproof::mesh_key(seed, "homf", 7), base);
  EXPECT_NE(seedproof::mesh_key(seed, "home", 8), base);
  EXPECT_EQ(seedproof::mesh_key(seed, "home", 7), base);
}

TEST(SeedProofKeyTest, TagVerification) {
  const ProofContext c = test_context();
  const auto tag = seedproof::proof_tag(c, c.mesh_key, SeedProofRole::Dialer);
  EXPECT_TRUE(seedproof::verify_tag(c, c.mesh_key, SeedProofRole::Dialer, tag));
  // Checked under the other role, the same tag fails.
  EXPECT_FALSE(seedproof::verify_tag(c, c.mesh_key, SeedProofRole::Acceptor, tag));

  // Short, long and altered tags never match.
  Bytes t(tag.begin(), tag.end());
  // These 31 bytes agree with the real tag, and the longer one below starts with all 32, so only
  // the length can refuse them.
  EXPECT_FALSE(seedproof::verify_tag(c, c.mesh_key, SeedProofRole::Dialer,
                                     std::span(t).first(31)));
  Bytes longer = t;
  longer.push_back(0);
  EXPECT_FALSE(seedproof::verify_tag(c, c.mesh_key, SeedProofRole::Dialer, longer));
  EXPECT_FALSE(seedproof::verify_tag(c, c.mesh_key, SeedProofRole::Dialer, {}));
  for (size_t i : {size_t{0}, size_t{31}}) {
    Bytes bad = t;
    bad[i] ^= 0x80;
    EXPECT_FALSE(seedproof::verify_tag(c, c.mesh_key, SeedProofRole::Dialer, bad));
  }

  // Swapping the keys or the nonces, or changing epoch, name or key, changes the tag.
  auto changed = [&](auto mutate) {
    // A fresh context per call keeps one change from leaking into the next. Only the named field
    // moves: with the epoch set to 8 the mesh key is still the one derived for 7, so the tag can
    // differ only if the epoch itself enters the MAC.
    ProofContext d = test_context();
    mutate(d);
    return seedproof::proof_tag(d, d.mesh_key, SeedProofRole::Dialer) != tag;
  };
  EXPECT_TRUE(changed([](ProofContext& d) { std::swap(d.dialer_key, d.acceptor_key); }));
  EXPECT_TRUE(changed([](ProofContext& d) { std::swap(d.dialer_nonce, d.acceptor_nonce); }));
  EXPECT_TRUE(changed([](ProofContext& d) { d.epoch = 8; }));
  EXPECT_TRUE(changed([](ProofContext& d) { d.subnet = "homf"; }));
  EXPECT_TRUE(changed([](ProofContext& d) { d.mesh_key[0] ^= 1; }));
}

}  // namespace
}  // namespace kov
