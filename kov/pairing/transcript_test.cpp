/*
 * Pins what a pairing transcript binds, by spelling out the expected input in hex and comparing it
 * with what the code produces. The tests start from the fixed transcript of sample(), whose node
 * keys come from key_of(). Two tests fix the exact layouts, one shows that each listed change
 * gives a different output, and the last checks which tags are accepted.
 */
#include "kov/pairing/transcript.hpp"

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kov/base/hex.hpp"

namespace kov {
namespace {

// The same fill gives the same key, so a test can name a node by one byte and build its key again
// when it needs it.
PublicKey key_of(uint8_t fill) {
  Identity::Secret secret;
  secret.fill(fill);
  return Identity::from_secret_bytes(secret).public_key();
}

// The step 56,666,666 is 0x0360aa2a, which the layout tests expect as the 8 bytes
// 000000000360aa2a.
Transcript sample() {
  return Transcript{"home", 0x0102030405060708, 56'666'666, key_of(0x11), key_of(0x22)};
}

TEST(Transcript, IdentityBytesLayout) {
  auto id = sample().id_bytes(PairRole::Initiator);
  // 22 bytes of prefix, 4 + 9 for the role, 4 + 4 for "home", 4 + 8 for each of epoch and step and
  // 4 + 32 for each key: 22 + 13 + 8 + 24 + 72 = 139.
  ASSERT_EQ(id.size(), 139u);
  std::string want = hex::encode(std::string_view("kov-core/pairing/id/v1")) + "00000009" +
                     hex::encode(std::string_view("initiator")) + "00000004" + hex::encode(std::string_view("home")) +
                     "00000008" + "0102030405060708" + "00000008" + "000000000360aa2a" + "00000020" +
                     key_of(0x11).to_hex() + "00000020" + key_of(0x22).to_hex();
  EXPECT_EQ(hex::encode(id), want);
  auto rid = sample().id_bytes(PairRole::Responder);
  EXPECT_EQ(hex::encode(std::span(rid).subspan(22, 13)), "00000009" + hex::encode(std::string_view("responder")));
}

TEST(Transcript, ConfirmTagLayout) {
  const std::vector<uint8_t> key{1, 2, 3}, msg_a{'A', 9}, msg_b{'B'};
  // Unlike in the identity bytes, the role label, the integers and the keys stand here without a
  // length, as their sizes are fixed; only the messages and the subnet carry one.
  std::string input = hex::encode(std::string_view("kov-core/pairing/confirm/v1")) +
                      hex::encode(std::string_view("responder")) + "00000002" + "4109" + "00000001" + "42" +
                      "00000004" + hex::encode(std::string_view("home")) + "0102030405060708" +
                      "000000000360aa2a" + key_of(0x11).to_hex() + key_of(0x22).to_hex();
  auto data = hex::decode(input).value();
  EXPECT_EQ(sample().confirm_tag(key, PairRole::Responder, msg_a, msg_b), crypto::hmac_sha256(key, data));
}

TEST(Transcript, EveryFieldRoleAndOrderChangesTheBinding) {
  const std::vector<uint8_t> key(32, 0x42), msg_a{'A', 1, 2}, msg_b{'B', 3, 4};
  using Change = std::function<void(Transcript&)>;
  const std::pair<const char*, Change> changes[] = {
      {"none", [](Transcript&) {}},
      {"subnet", [](Transcript& t) { t.subnet = "homf"; }},
      {"subnet length", [](Transcript& t) { t.subnet = "home "; }},
      {"epoch", [](Transcript& t) { t.epoch ^= 1; }},
      {"step", [](Transcript& t) { t.step += 1; }},
      {"joiner", [](Transcript& t) { t.joiner = key_of(0x33); }},
      {"responder", [](Transcript& t) { t.responder = key_of(0x44); }},
      {"keys swapped", [](Transcript& t) { std::swap(t.joiner, t.responder); }},
  };
  // Every variant of every output must be distinct from every other.
  std::set<std::vector<uint8_t>> ids;
  std::set<PairTag> tags;
  size_t n = 0;
  for (const auto& [what, change] : changes) {
    Transcript t = sample();
    change(t);
    for (PairRole role : {PairRole::Initiator, PairRole::Responder}) {
      ids.insert(t.id_bytes(role));
      tags.insert(t.confirm_tag(key, role, msg_a, msg_b));
      tags.insert(t.confirm_tag(key, role, msg_b, msg_a));  // messages in the other order
      // Eight changes times two roles give n = 16, so 16 identities and, with both message orders,
      // 32 tags; a collision would make a set smaller.
      n += 1;
    }
  }
  EXPECT_EQ(ids.size(), n);
  EXPECT_EQ(tags.size(), 2 * n);
  // A different key gives a different tag for the same transcript.
  std::vector<uint8_t> other_key = key;
  other_key[0] ^= 1;
  EXPECT_NE(sample().confirm_tag(key, PairRole::Initiator, msg_a, msg_b),
            sample().confirm_tag(other_key, PairRole::Initiator, msg_a, msg_b));
}

TEST(Transcript, VerifyTag) {
  const std::vector<uint8_t> key(64, 7), msg_a(33, 'A'), msg_b(33, 'B');
  Transcript t = sample();
  PairTag responder_tag = t.confirm_tag(key, PairRole::Responder, msg_a, msg_b);
  PairTag joiner_tag = t.confirm_tag(key, PairRole::Initiator, msg_a, msg_b);
  EXPECT_TRUE(t.verify_tag(key, PairRole::Responder, msg_a, msg_b, responder_tag));
  EXPECT_TRUE(t.verify_tag(key, PairRole::Initiator, msg_a, msg_b, joiner_tag));
  // A tag belongs to one role, so a side that gets its own tag sent back does not accept it.
  EXPECT_FALSE(t.verify_tag(key, PairRole::Initiator, msg_a, msg_b, responder_tag));
  EXPECT_FALSE(t.verify_tag(key, PairRole::Responder, msg_a, msg_b, joiner_tag));
  EXPECT_FALSE(t.verify_tag(key, PairRole::Responder, msg_b, msg_a, responder_tag));
  // The first 32 bytes are the right tag, so only the length can be the reason to refuse this one.
  std::vector<uint8_t> longer(responder_tag.begin(), responder_tag.end());
  longer.push_back(0);
  EXPECT_FALSE(t.verify_tag(key, PairRole::Responder, msg_a, msg_b, longer));
  EXPECT_FALSE(t.verify_tag(key, PairRole::Responder, msg_a, msg_b, std::span(responder_tag).first(31)));
  EXPECT_FALSE(t.verify_tag(key, PairRole::Responder, msg_a, msg_b, {}));
}

}  // namespace
}  // namespace kov
