/*
 * Exercises signed release records from raw JSON text to the final update class. Most cases follow
 * one path: a metadata text is built and signed with a fixed test key, verified against a
 * KeyPolicy, and then, where an artifact is involved, matched by digest and classified. The
 * single-artifact record and the multi-platform update set go through the same policy table, so
 * both must give the same rejection for the same fault. Key policies come either from a helper
 * with fixed limits or from a JSON key file written into a temporary directory, where diagnostic
 * lines are captured and compared too. Expected error texts are compared exactly, so a change of
 * wording in the reader or the checks shows up here.
 */
#include "kov/update/release.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <string>
#include <vector>

#include "kov/base/crypto.hpp"
#include "kov/base/diag.hpp"
#include "kov/base/hex.hpp"
#include "kov/base/tempdir.hpp"

namespace kov {
namespace {

using RR = ReleaseRejection;

// The span points into the caller's characters and copies nothing, so the text must outlive every
// use of the result.
std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// ---------------------------------------------------------------- hex, digest, platform

TEST(ReleaseHex, DecodingTexts) {
  // The release names are the base codec (its table is in kov/base/codecs_test.cpp): the
  // same bytes and the same failure texts, which the release checks pass on as Malformed.
  for (const std::string text : {"", "0aF9", "abc", "zg"})
    EXPECT_EQ(release::hex_decode(text), hex::decode(text)) << text;
  // Both characters are outside the hex alphabet; the message names the first one, 'z' (0x7a), so
  // decoding stops at the earliest bad byte.
  EXPECT_EQ(release::hex_decode("zg"), std::unexpected(std::string("non-hex byte 0x7a")));
  const uint8_t abcdef[] = {0xab, 0xcd, 0xef};
  EXPECT_EQ(release::hex_encode(abcdef), "abcdef");
  EXPECT_EQ(release::hex_encode({}), "");
}

TEST(ReleaseHex, Sha256HexAndPlatform) {
  EXPECT_EQ(release::sha256_hex(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Empty input still has a digest: 32 bytes written as 64 digits. The case is checked because
  // digests are written into metadata and error texts, where the suite expects lower case.
  std::string d = release::sha256_hex(std::string_view(""));
  EXPECT_EQ(d.size(), 64u);
  EXPECT_EQ(d.find_first_of("ABCDEF"), std::string::npos);
  // Pins the triple that update sets use as a map key, so this check holds only for builds where
  // current_platform gives exactly this text.
  EXPECT_EQ(release::current_platform(), "x86_64-unknown-linux-gnu");
}

// ---------------------------------------------------------------- metadata

const std::string kMeta =
    R"({"version":5,"channel":"stable","expires_at_ms":10000,"key_id":"rel-2026",)"
    R"("artifact_sha256":"ab","brain_ipc_version":1,"broker_resource_abi":2,"product_version":"1.2"})";

// Each row is parsed with an empty signature, which shows that reading the metadata does not
// depend on the signature being usable.
TEST(ReleaseMetadata, ReadingRules) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: parses
  };
  // Cutting the last character of kMeta removes its closing brace, so a row can append one more
  // member. Integer limits are tested on both sides: 4294967295 fits a u32 and 4294967296 does
  // not. One above the largest u64 no longer fits an integer, so the reader reports it as a
  // floating point value. The rows with a repeated, negative or fractional version also lack other
  // members, yet the value or duplicate fault is what gets reported, not a missing field.
  const std::vector<Case> cases = {
      {"full", kMeta, ""},
      {"members in another order, white space around",
       " {\"product_version\":\"\",\"broker_resource_abi\":1,\"brain_ipc_version\":1,\"artifact_sha256\":\"ab\","
       "\"key_id\":\"k\",\"expires_at_ms\":1,\"channel\":\"c\",\"version\":1}\n",
       ""},
      {"no product_version",
       R"({"version":5,"channel":"s","expires_at_ms":1,"key_id":"k","artifact_sha256":"ab","brain_ipc_version":1,"broker_resource_abi":1})",
       ""},
      {"unknown member", kMeta.substr(0, kMeta.size() - 1) + R"(,"extra":[1,{"x":null}]})", ""},
      {"version twice", R"({"version":5,"version":6,"channel":"s"})", "duplicate field `version`"},
      {"repeated key inside an unknown member", kMeta.substr(0, kMeta.size() - 1) + R"(,"extra":{"x":1,"x":2}})",
       "duplicate field `x`"},
      {"u32 one above the largest",
       R"({"version":5,"channel":"s","expires_at_ms":1,"key_id":"k","artifact_sha256":"ab","brain_ipc_version":4294967296,"broker_resource_abi":1})",
       "invalid value: integer `4294967296`, expected u32"},
      {"largest u64",
       R"({"version":18446744073709551615,"channel":"s","expires_at_ms":1,"key_id":"k","artifact_sha256":"ab","brain_ipc_version":4294967295,"broker_resource_abi":0})",
       ""},
      {"u64 too large",
       R"({"version":18446744073709551616,"channel":"s","expires_at_ms":1,"key_id":"k","artifact_sha256":"ab","brain_ipc_version":1,"broker_resource_abi":1})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {"negative", R"({"version":-1})", "invalid value: integer `-1`, expected u64"},
      {"fraction", R"({"version":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {"text for a number", R"({"version":"5"})", "invalid type: string \"5\", expected u64"},
      {"null product_version", kMeta.substr(0, kMeta.find("\"1.2\"")) + "null}",
       "invalid type: null, expected a string"},
      {"missing channel",
       R"({"version":5,"expires_at_ms":1,"key_id":"k","artifact_sha256":"ab","brain_ipc_version":1,"broker_resource_abi":1})",
       "missing field `channel`"},
      {"not an object", "5", "invalid type: integer `5`, expected struct ReleaseMetadata"},
      {"array form", R"([5,"stable",10000,"rel-2026","ab",1,2,"1.2"])", ""},
      {"array form without product_version", R"([5,"stable",10000,"rel-2026","ab",1,2])", ""},
      {"short array", R"([5,"stable",10000,"rel-2026","ab",1])",
       "invalid length 6, expected struct ReleaseMetadata with 8 elements"},
      {"two values", kMeta + " {}", ""},  // error text is the reader's own; only refusal matters
  };
  for (const auto& c : cases) {
    auto r = SignedRelease{c.text, ""}.parse_metadata();
    if (std::string_view(c.name) == "two values") {
      EXPECT_FALSE(r.has_value()) << c.name;
    } else if (c.error.empty()) {
      // The streamed r.error() is evaluated only when the expectation fails, which matters because
      // error() must not be called on a result that holds a value.
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error();
    } else {
      // ASSERT rather than EXPECT, since the next line reads r.error() and that needs a failed
      // result. It also ends the whole test, so the remaining rows do not run.
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
  auto m = SignedRelease{kMeta, ""}.parse_metadata();
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (ReleaseMetadata{5, "stable", 10000, "rel-2026", "ab", 1, 2, "1.2"}));
  // kMeta is compact and already in declared member order, so writing the parsed record must give
  // back the same bytes.
  EXPECT_EQ(json::dump(json::encode(*m)), kMeta);
  // Seven elements are enough for the eight-member record: the trailing product version may be
  // absent and then reads as empty text.
  EXPECT_EQ(*(SignedRelease{R"([5,"stable",10000,"rel-2026","ab",1,2])", ""}.parse_metadata()),
            (ReleaseMetadata{5, "stable", 10000, "rel-2026", "ab", 1, 2, ""}));
  // The empty product version is written too.
  EXPECT_NE(json::dump(json::encode(ReleaseMetadata{})).find("\"product_version\":\"\""), std::string::npos);
}

TEST(UpdateSetMetadata, ReadingAndWritingRules) {
  // The prefix ends with a comma, so each row that uses it has to supply at least one more member
  // and the closing brace.
  const std::string head = R"({"version":3,"channel":"stable","expires_at_ms":9,"key_id":"k",)";
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // An absent, null or empty provenance is accepted, while artifacts must be present and must be a
  // map. In the row with a repeated triple, the second entry is an empty object that would also
  // fail for its missing digest; the duplicate is reported instead. In array form, six of seven
  // elements pass because only the trailing product version is left out, whereas four stop before
  // artifacts and are refused.
  const std::vector<Case> cases = {
      {"no provenance", head + R"("artifacts":{}})", ""},
      {"null provenance", head + R"("artifacts":{},"provenance":null})", ""},
      {"empty provenance", head + R"("artifacts":{},"provenance":{}})", ""},
      {"no artifacts", head + R"("provenance":{}})", "missing field `artifacts`"},
      {"artifacts null", head + R"("artifacts":null})", "invalid type: null, expected a map"},
      {"triple twice",
       head + R"("artifacts":{"a":{"artifact_sha256":"x","brain_ipc_version":1,"broker_resource_abi":1},"a":{}}})",
       "duplicate field `a`"},
      {"artifact without digest", head + R"("artifacts":{"a":{"brain_ipc_version":1,"broker_resource_abi":1}}})",
       "missing field `artifact_sha256`"},
      {"artifact as short array", head + R"("artifacts":{"a":["x",1]}})",
       "invalid length 2, expected struct UpdateArtifactMetadata with 4 elements"},
      {"provenance of a wrong type", head + R"("artifacts":{},"provenance":5})",
       "invalid type: integer `5`, expected struct UpdateSetProvenance"},
      {"provenance member null", head + R"("artifacts":{},"provenance":{"git_dirty":null}})", ""},
      {"short array", R"([3,"stable",9,"k"])", "invalid length 4, expected struct UpdateSetMetadata with 7 elements"},
      {"array form", R"([3,"stable",9,"k",{},null])", ""},
  };
  for (const auto& c : cases) {
    auto r = SignedUpdateSet{c.text, ""}.parse_metadata();
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
  auto none = SignedUpdateSet{head + R"("artifacts":{},"provenance":null})", ""}.parse_metadata();
  ASSERT_TRUE(none);
  // A null provenance must read as absent, not as a provenance with no members set.
  EXPECT_FALSE(none->provenance);
  EXPECT_TRUE(none->artifacts.empty());

  // Written compact in declared order, triples in ascending byte order, absent optionals
  // left out, product_version always there.
  UpdateSetMetadata set{3, "stable", 9, "k", {}, UpdateSetProvenance{{}, true, {}, 7}, ""};
  // This triple is inserted first but written second: 'X' is 0x58 and 'x' is 0x78, so byte order
  // puts "X86" ahead of it.
  set.artifacts["x86_64-unknown-linux-gnu"] = {"aa", 1, 1, "kov-current"};
  set.artifacts["X86"] = {"bb", 1, 2, std::nullopt};
  EXPECT_EQ(json::dump(json::encode(set)),
            R"({"version":3,"channel":"stable","expires_at_ms":9,"key_id":"k","artifacts":{)"
            R"("X86":{"artifact_sha256":"bb","brain_ipc_version":1,"broker_resource_abi":2},)"
            R"("x86_64-unknown-linux-gnu":{"artifact_sha256":"aa","brain_ipc_version":1,"broker_resource_abi":1,"asset_name":"kov-current"}},)"
            R"("provenance":{"git_dirty":true,"build_timestamp_ms":7},"product_version":""})");
  // Reading the written text back must restore an equal record, so leaving out an absent optional
  // loses nothing.
  auto back = SignedUpdateSet{json::dump(json::encode(set)), ""}.parse_metadata();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, set);
}

TEST(SignedRelease, RecordShape) {
  // The members come in reverse order with an unknown one added. Matching goes by name, and the
  // unknown member is gone when the record is written again.
  auto r = json::from_text<SignedRelease>(R"({"signature_hex":"s","metadata_json":"m","other":1})",
                                          json::Dups::RefuseAnyDepth);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (SignedRelease{"m", "s"}));
  EXPECT_EQ(json::dump(json::encode(*r)), R"({"metadata_json":"m","signature_hex":"s"})");
  // Unlike product_version in the metadata, neither member here may be left off the array form.
  auto short_array = json::from_text<SignedRelease>(R"(["m"])");
  ASSERT_FALSE(short_array);
  EXPECT_EQ(short_array.error(), "invalid length 1, expected struct SignedRelease with 2 elements");
}

// ---------------------------------------------------------------- verification

crypto::Ed25519Secret test_secret() {
  crypto::Ed25519Secret s;
  // Fixed bytes 0x40, 0x41 and so on make the key pair the same on every run. Ed25519 signing is
  // deterministic, so the signatures built from it are repeatable too.
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(0x40 + i);
  return s;
}

// Signs exactly the bytes passed in, so callers must place the same string in the record. The
// 64-byte signature becomes 128 hex digits, the length the signature tests cut and extend.
std::string sign_hex(std::string_view text) {
  return release::hex_encode(crypto::ed25519_sign(test_secret(), bytes_of(text)));
}

// The digest is that of the text "artifact" and both interface versions are 1. The evaluation test
// depends on this: it has to pass the same artifact bytes, and it expects the BrainOnly class that
// 1 and 1 lead to.
std::string release_text(uint64_t version, std::string_view channel, uint64_t expires, std::string_view key_id) {
  return json::dump(json::encode(ReleaseMetadata{version, std::string(channel), expires, std::string(key_id),
                                                 release::sha256_hex(std::string_view("artifact")), 1, 1, ""}));
}

// The artifacts map stays empty, which is enough for policy checks because verifying a set does
// not require an entry for the platform.
std::string set_text(uint64_t version, std::string_view channel, uint64_t expires, std::string_view key_id) {
  UpdateSetMetadata m{version, std::string(channel), expires, std::string(key_id), {}, {}, ""};
  return json::dump(json::encode(m));
}

KeyPolicy test_policy() {
  KeyPolicy p;
  p.channel = "stable";
  p.keys["rel-2026"] = crypto::ed25519_public_from_secret(test_secret());
  // Two kinds of revoked id are needed: "rel-old" also gets a key below, while "rel-gone" has
  // none. Together they show that revocation is decided by id, whether or not a key is known.
  p.revoked = {"rel-old", "rel-gone"};
  p.keys["rel-old"] = crypto::ed25519_public_from_secret(test_secret());
  // With these limits version 6 is the lowest accepted, since the candidate must be above 5, and
  // an expiry of 500 is still accepted at time 500.
  p.current_version = 5;
  p.now_ms = 500;
  return p;
}

TEST(KeyPolicy, ChecksRunInTheirFixedOrder) {
  // 128 zero digits decode to a full 64 bytes, so this signature gets past the format checks and
  // fails as BadSignature instead of Malformed.
  const std::string bad_sig(128, '0');
  struct Case {
    const char* name;
    uint64_t version;
    const char* channel;
    uint64_t expires;
    const char* key_id;
    bool good_signature;
    std::optional<RR> want;  // nothing: accepted
  };
  // To prove the order, a row breaks several checks at once and expects only the earliest. Version
  // 1, channel "lab", expiry 1 and a bad signature under "rel-2026" give BadSignature; with a good
  // signature the same values give ChannelMismatch; with the right channel and expiry 499 the
  // result is Expired{500, 499}, although version 1 is also a rollback. The order is therefore
  // revoked, unknown key, signature, channel, expiry, rollback. The last row sits on the version
  // limit: 5 against 5 is refused.
  const std::vector<Case> cases = {
      {"accepted", 6, "stable", 500, "rel-2026", true, {}},
      {"revoked before unknown (no key of that id)", 1, "lab", 1, "rel-gone", false, RR::RevokedKey{"rel-gone"}},
      {"revoked although the key exists", 6, "stable", 500, "rel-old", true, RR::RevokedKey{"rel-old"}},
      {"unknown before signature", 1, "lab", 1, "rel-2027", false, RR::UnknownKey{"rel-2027"}},
      {"signature before channel", 1, "lab", 1, "rel-2026", false, RR::BadSignature{}},
      {"channel before expiry and rollback", 1, "lab", 1, "rel-2026", true, RR::ChannelMismatch{"stable", "lab"}},
      {"channel compared exactly", 6, "Stable", 500, "rel-2026", true, RR::ChannelMismatch{"stable", "Stable"}},
      {"expiry before rollback", 1, "stable", 499, "rel-2026", true, RR::Expired{500, 499}},
      {"rollback", 4, "stable", 500, "rel-2026", true, RR::Rollback{5, 4}},
      {"equal version is a rollback", 5, "stable", 501, "rel-2026", true, RR::Rollback{5, 5}},
  };
  const KeyPolicy policy = test_policy();
  for (const auto& c : cases) {
    std::string rt = release_text(c.version, c.channel, c.expires, c.key_id);
    std::string st = set_text(c.version, c.channel, c.expires, c.key_id);
    // Each record is signed over its own text. The release and the set differ in their bytes even
    // with equal fields, so one signature cannot serve both.
    auto r = SignedRelease{rt, c.good_signature ? sign_hex(rt) : bad_sig}.verify(policy);
    auto s = SignedUpdateSet{st, c.good_signature ? sign_hex(st) : bad_sig}.verify(policy);
    if (c.want) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.want) << c.name << ": " << r.error().text();
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error(), *c.want) << c.name << ": " << s.error().text();
    } else {
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_TRUE(s) << c.name << ": " << s.error().text();
    }
  }
  // Metadata that does not parse is Malformed whatever else is wrong.
  auto m = SignedRelease{"{\"version\":", "zz"}.verify(policy);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().get_if<RR::Malformed>());
  // A release text is not an update set, and the other way round.
  std::string rt = release_text(6, "stable", 500, "rel-2026");
  // The signature is correct for this text, so the refusal comes from the shape of the record
  // alone.
  auto as_set = SignedUpdateSet{rt, sign_hex(rt)}.verify(policy);
  ASSERT_FALSE(as_set);
  EXPECT_EQ(as_set.error(), RR(RR::Malformed{"missing field `artifacts`"}));
}

TEST(KeyPolicy, SignatureTexts) {
  const KeyPolicy policy = test_policy();
  const std::string text = release_text(6, "stable", 500, "rel-2026");
  const std::string good = sign_hex(text);
  struct Case {
    std::string signature_hex;
    RR want;
  };
  std::string flipped = good;
  // Replaces the first digit with a different one that is still hex, so the text decodes to 64
  // bytes and only the signature itself is wrong.
  flipped[0] = flipped[0] == '0' ? '1' : '0';
  // Malformed covers texts that do not decode to 64 bytes; BadSignature covers those that decode
  // but do not match. An odd digit count is reported before the byte count: 127 digits give "odd",
  // 126 give 63 bytes and 130 give 65. The signature over the text plus one space is genuine, but
  // belongs to another message.
  const std::vector<Case> cases = {
      {good.substr(0, 127), RR::Malformed{"hex length 127 is odd"}},
      {good.substr(0, 126), RR::Malformed{"signature is 63 bytes, want 64"}},
      {good + "00", RR::Malformed{"signature is 65 bytes, want 64"}},
      {good.substr(0, 126) + "xy", RR::Malformed{"non-hex byte 0x78"}},
      {sign_hex(text + " "), RR::BadSignature{}},
      {flipped, RR::BadSignature{}},
  };
  for (const auto& c : cases) {
    auto r = SignedRelease{text, c.signature_hex}.verify(policy);
    ASSERT_FALSE(r) << c.signature_hex;
    EXPECT_EQ(r.error(), c.want) << r.error().text();
  }
  // Either letter case of the signature is accepted.
  std::string upper = good;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF. Digits pass through unchanged.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE((SignedRelease{text, upper}.verify(policy)));
  // The signature covers the bytes: the same record with other white space is refused.
  std::string spaced = " " + text;
  // Both texts parse to equal metadata, so the refusal on the next line can only come from the
  // differing bytes.
  EXPECT_EQ((SignedRelease{spaced, good}.parse_metadata()), (SignedRelease{text, good}.parse_metadata()));
  EXPECT_EQ((SignedRelease{spaced, good}.verify(policy).error()), RR(RR::BadSignature{}));
}

TEST(KeyPolicy, SmallOrderKeySeparatesPlainFromStrictVerification) {
  // The identity point as key, R = identity and S = 0: the plain equation holds for any
  // message. Strict verifiers refuse it; ours must not.
  const std::string identity = "01" + std::string(62, '0');
  auto key = release::parse_public_key(identity);
  ASSERT_TRUE(key) << key.error().text();
  // A signature is R followed by S, 32 bytes each. With S = 0 and both R and the key at the
  // identity, S*B = R + k*A has the identity on both sides whatever the hash k is, so the message
  // plays no part.
  const std::string sig = identity + std::string(64, '0');
  for (std::string_view msg : {"", "anything at all"}) {
    EXPECT_TRUE(release::verify_signature(msg, sig, *key)) << msg;
    auto raw = *release::hex_decode(sig);
    // sodium_init returns 0 the first time and 1 if the library was already initialised, so
    // anything not negative counts as success. It has to come before the direct libsodium call.
    ASSERT_EQ(sodium_init() >= 0, true);
    // libsodium returns 0 for a valid signature, so a non-zero result here means that it refuses
    // the same bytes verify_signature accepted above.
    EXPECT_NE(crypto_sign_verify_detached(raw.data(), bytes_of(msg).data(), msg.size(), key->data()), 0);
  }
  // S at the group order is refused even here.
  const std::string s_is_l = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
  // The group order times the base point is again the identity, so the plain equation would hold
  // for this S as well. The refusal therefore shows a separate range check on S.
  EXPECT_EQ(release::verify_signature("", identity + s_is_l, *key).error(), RR(RR::BadSignature{}));
}

TEST(KeyPolicy, PublicKeyTexts) {
  struct Case {
    std::string hex;
    std::optional<std::string> malformed;  // nothing: parses
  };
  const std::string valid = release::hex_encode(crypto::ed25519_public_from_secret(test_secret()));
  std::string upper = valid;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Sizes follow the signature rules: 62 digits are 31 bytes, 63 are odd and 66 are 33 bytes. The
  // last row has the right length and valid digits but a y of 2, which belongs to no curve point,
  // so parsing must check more than the format.
  const std::vector<Case> cases = {
      {valid, {}},
      {upper, {}},
      {valid.substr(0, 62), "public key is 31 bytes, want 32"},
      {valid.substr(0, 63), "hex length 63 is odd"},
      {valid + "00", "public key is 33 bytes, want 32"},
      {"02" + std::string(62, '0'), "public key is not a point on the Ed25519 curve"},
  };
  for (const auto& c : cases) {
    auto k = release::parse_public_key(c.hex);
    if (!c.malformed) {
      EXPECT_TRUE(k) << c.hex;
    } else {
      ASSERT_FALSE(k) << c.hex;
      EXPECT_EQ(k.error(), RR(RR::Malformed{*c.malformed}));
    }
  }
}

TEST(KeyPolicy, BuiltinKeysAreFullOrderPointsOfKnownOrigin) {
  ASSERT_GE(sodium_init(), 0);
  const std::string test_public = release::hex_encode(crypto::ed25519_public_from_secret(test_secret()));
  // ASSERT stops the test before the two index accesses below if the array has another size.
  ASSERT_EQ(release::BUILTIN_RELEASE_KEYS.size(), 2u);
  EXPECT_EQ(release::BUILTIN_RELEASE_KEYS[0].id, "rel-primary-2026");
  EXPECT_EQ(release::BUILTIN_RELEASE_KEYS[1].id, "rel-recovery-2026");
  for (const auto& k : release::BUILTIN_RELEASE_KEYS) {
    auto key = release::parse_public_key(k.public_hex);
    ASSERT_TRUE(key) << k.id;
    // libsodium's point test refuses small-order points and points outside the
    // prime-order subgroup.
    EXPECT_EQ(crypto_core_ed25519_is_valid_point(key->data()), 1) << k.id;
    // Derived from a public label, so nobody holds the secret.
    std::string label = "kov-core/release-key/v1:" + std::string(k.id);
    auto h = crypto::sha256(label);
    unsigned char p[32];
    // The 32-byte SHA-256 digest is exactly the input size this mapping takes. It yields a curve
    // point directly, without going through a secret scalar.
    ASSERT_EQ(crypto_core_ed25519_from_uniform(p, h.data()), 0);
    // The key is recomputed from its id, so an id and its hex text can only be changed together.
    EXPECT_EQ(release::hex_encode(std::span<const uint8_t>(p, 32)), k.public_hex) << k.id;
    // Keeps the key whose secret is spelled out in these tests from being listed as a built-in
    // one.
    EXPECT_NE(k.public_hex, test_public);
  }
}

// ---------------------------------------------------------------- key file

class KeyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The callback holds a pointer to this fixture and appends to its lines, so TearDown has to
    // remove it before the fixture is destroyed.
    diag::set_capture([this](std::string_view l) { lines.emplace_back(l); });
  }
  void TearDown() override { diag::clear_capture(); }
  // The stream is a temporary that is destroyed at the end of its statement, which flushes and
  // closes the file before load opens it. The 3 and 4 passed on are the current version and the
  // time, as the checks in the Cases test confirm.
  KeyPolicy load_text(const std::string& text) {
    std::ofstream(path) << text;
    return KeyPolicy::load(path, 3, 4);
  }
  // Must stay declared before path: members are initialised in declaration order, and path is
  // built from this directory.
  TempDir dir{"kov-keys"};
  std::string path = dir.str() + "/release-keys.json";
  std::vector<std::string> lines;
};

TEST_F(KeyFileTest, Cases) {
  const std::string valid = release::hex_encode(crypto::ed25519_public_from_secret(test_secret()));
  std::string upper = valid;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string builtin0(release::BUILTIN_RELEASE_KEYS[0].public_hex);
  const std::string not_point = "02" + std::string(62, '0');
  // Listed in ascending order because the ids are later collected by walking the policy's keys and
  // compared as a sequence, not as a set.
  const std::vector<std::string> builtin_ids = {"rel-primary-2026", "rel-recovery-2026"};
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nothing: no file
    std::vector<std::string> ids;     // key ids of the policy
    std::vector<std::string> want_lines;
    // The defaults are what a policy has when the file sets neither member, so only rows that
    // change them need to spell them out.
    std::string channel = "stable";
    std::set<std::string> revoked = {};
  };
  // Faults have two scopes. A key text that is not a valid key loses just that entry and logs one
  // line; "b-ok" still loads beside "a-bad". A fault in the file's structure, such as a number as
  // a key, a repeated member, bad UTF-8 or no JSON at all, drops the whole file without a line:
  // the row with "b":5 also names channel "lab", yet the policy stays on "stable". A null channel
  // also means the default, but an empty one is kept as empty text.
  const std::vector<Case> cases = {
      {"no file", {}, builtin_ids, {}},
      {"empty object", "{}", builtin_ids, {}},
      {"upper-case file key", R"({"keys":{"rel-2026":")" + upper + R"("}})",
       {"rel-2026", "rel-primary-2026", "rel-recovery-2026"}, {}},
      {"62 digits", R"({"keys":{"rel-short":")" + valid.substr(0, 62) + R"("}})", builtin_ids,
       {"RELEASE_KEY_BAD:rel-short \u2014 skipped (not a valid key)"}},
      {"not a curve point, other keys still load",
       R"({"keys":{"b-ok":")" + valid + R"(","a-bad":")" + not_point + R"("}})",
       {"b-ok", "rel-primary-2026", "rel-recovery-2026"},
       {"RELEASE_KEY_BAD:a-bad \u2014 skipped (not a valid key)"}},
      {"invalid replacement of a built-in key", R"({"keys":{"rel-primary-2026":"zz"}})", builtin_ids,
       {"RELEASE_KEY_BAD:rel-primary-2026 \u2014 skipped (not a valid key)"}},
      {"a key that is not text spoils the whole file", R"({"keys":{"a":")" + valid + R"(","b":5},"channel":"lab"})",
       builtin_ids, {}},
      {"channel and revoked", R"({"channel":"lab","revoked":["x","rel-2026","x"]})", builtin_ids, {}, "lab",
       {"x", "rel-2026"}},
      {"null channel", R"({"channel":null})", builtin_ids, {}},
      {"empty channel", R"({"channel":""})", builtin_ids, {}, ""},
      {"repeated member spoils the file", R"({"channel":"a","channel":"b"})", builtin_ids, {}},
      {"not UTF-8", "{\"channel\":\"\xff\"}", builtin_ids, {}},
      {"not JSON", "channel=lab", builtin_ids, {}},
  };
  for (const auto& c : cases) {
    // The captured lines and the file are left over from the row before. Without this reset, old
    // lines would be compared again and the row with no file would read an earlier one.
    lines.clear();
    std::filesystem::remove(path);
    KeyPolicy p = c.text ? load_text(*c.text) : KeyPolicy::load(path, 3, 4);
    std::vector<std::string> ids;
    for (const auto& [id, _] : p.keys) ids.push_back(id);
    EXPECT_EQ(ids, c.ids) << c.name;
    EXPECT_EQ(lines, c.want_lines) << c.name;
    EXPECT_EQ(p.channel, c.channel) << c.name;
    EXPECT_EQ(p.revoked, c.revoked) << c.name;
    EXPECT_EQ(p.current_version, 3u);
    EXPECT_EQ(p.now_ms, 4u);
  }

  // A valid file key replaces the built-in key of its id; an invalid one leaves it.
  KeyPolicy replaced = load_text(R"({"keys":{"rel-primary-2026":")" + valid + R"("}})");
  EXPECT_EQ(release::hex_encode(replaced.keys.at("rel-primary-2026")), valid);
  // The text has the right length and valid digits but is no curve point, so the entry is skipped
  // and the built-in key under the same id must survive.
  KeyPolicy kept = load_text(R"({"keys":{"rel-primary-2026":")" + not_point + R"("}})");
  EXPECT_EQ(release::hex_encode(kept.keys.at("rel-primary-2026")), builtin0);

  // A release signed with the file's key passes the signature test.
  KeyPolicy loaded = load_text(R"({"keys":{"rel-2026":")" + upper + R"("}})");
  // Version 4 is just above the policy's 3 and expiry 4 equals its time of 4, so the record passes
  // each check at its limit and the signature decides.
  std::string text = release_text(4, "stable", 4, "rel-2026");
  EXPECT_TRUE((SignedRelease{text, sign_hex(text)}.verify(loaded)));
  // Revoked with a valid key.
  KeyPolicy revoked = load_text(R"({"keys":{"rel-2026":")" + valid + R"("},"revoked":["rel-2026"]})");
  // Text, signature and key are the same as in the accepted case above; the revoked list alone
  // turns it into a refusal.
  EXPECT_EQ((SignedRelease{text, sign_hex(text)}.verify(revoked).error()), RR(RR::RevokedKey{"rel-2026"}));
}

TEST_F(KeyFileTest, BadBuiltinKeyIsSkippedWithItsLine) {
  const std::string valid = release::hex_encode(crypto::ed25519_public_from_secret(test_secret()));
  const std::array<BuiltinReleaseKey, 2> builtin{{{"rel-broken", "0102"}, {"rel-fine", valid}}};
  // Calling from_keys_file directly lets the test supply its own built-in list, which load does
  // not take. The first entry decodes to only two bytes and must not stop the second from loading.
  KeyPolicy p = KeyPolicy::from_keys_file(builtin, ReleaseKeysFile{}, 0, 0);
  EXPECT_EQ(p.keys.size(), 1u);
  EXPECT_TRUE(p.keys.contains("rel-fine"));
  // The "builtin:" prefix tells a bad built-in key from a bad file key, whose line carries the
  // bare id.
  EXPECT_EQ(lines, std::vector<std::string>{"RELEASE_KEY_BAD:builtin:rel-broken \u2014 skipped (not a valid key)"});
  EXPECT_EQ(p.channel, "stable");
}

// ---------------------------------------------------------------- artifacts, texts

TEST(ReleaseArtifact, DigestsAndPlatforms) {
  const std::string_view artifact = "artifact";
  std::string upper = release::sha256_hex(artifact);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  ReleaseMetadata m{6, "stable", 1, "k", upper, 1, 1, ""};
  EXPECT_TRUE(release::check_artifact(m, bytes_of(artifact)));
  // The rejection carries the signed digest as it was written, here in upper case, while the
  // actual digest is computed in lower case. A reader of the error must not take the letter case
  // for the mismatch.
  EXPECT_EQ(release::check_artifact(m, bytes_of("tampered")).error(),
            RR(RR::ArtifactMismatch{upper, release::sha256_hex(std::string_view("tampered"))}));
  m.artifact_sha256 = " " + release::sha256_hex(artifact);  // nothing but case is forgiven
  EXPECT_FALSE(release::check_artifact(m, bytes_of(artifact)));

  UpdateSetMetadata set{6, "stable", 1, "k", {}, {}, ""};
  set.artifacts["x86_64-pc-windows-msvc"] = {release::sha256_hex(std::string_view("win")), 1, 1, "kov-other"};
  set.artifacts["x86_64-unknown-linux-gnu"] = {upper, 1, 1, "kov-current"};
  EXPECT_TRUE(set.check_artifact("x86_64-unknown-linux-gnu", bytes_of(artifact)));
  // The Linux bytes are checked under the Windows triple, so the reported signed digest must be
  // the one from the Windows entry. This shows that the lookup uses the given triple and not
  // whichever entry happens to match.
  EXPECT_EQ(set.check_artifact("x86_64-pc-windows-msvc", bytes_of(artifact)).error().get_if<RR::ArtifactMismatch>()->signed_,
            set.artifacts["x86_64-pc-windows-msvc"].artifact_sha256);
  auto none = set.check_artifact("x86_64-apple-darwin", bytes_of(artifact));
  // A triple without an entry is an error of its own; the check does not fall back to another
  // platform's artifact.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), R"(NoArtifactForPlatform { platform: "x86_64-apple-darwin" })");
  EXPECT_FALSE(set.artifact_for("X86_64-unknown-linux-gnu"));  // triples match exactly
}

TEST(ReleaseRejection, TextForms) {
  struct Case {
    RR r;
    std::string text;
  };
  const std::vector<Case> cases = {
      {RR::Malformed{"missing field `version`"}, "Malformed(\"missing field `version`\")"},
      {RR::Malformed{std::string("a\"b\\c\td\re\nf\0g\x01h\x7f\xc3\xa9", 18)}, R"(Malformed("a\"b\\c\td\re\nf\0g\u{1}h\u{7f}é"))"},
      {RR::UnknownKey{"rel-2026"}, R"(UnknownKey("rel-2026"))"},
      {RR::RevokedKey{"rel-2026"}, R"(RevokedKey("rel-2026"))"},
      {RR::BadSignature{}, "BadSignature"},
      {RR::ChannelMismatch{"stable", "lab"}, R"(ChannelMismatch { pinned: "stable", got: "lab" })"},
      {RR::Expired{501, 500}, "Expired { now_ms: 501, expires_at_ms: 500 }"},
      {RR::Rollback{5, 5}, "Rollback { current: 5, candidate: 5 }"},
      {RR::ArtifactMismatch{"AB", "cd"}, R"(ArtifactMismatch { signed: "AB", actual: "cd" })"},
      {RR::NoArtifactForPlatform{"x86_64-apple-darwin"}, R"(NoArtifactForPlatform { platform: "x86_64-apple-darwin" })"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.r.text(), c.text);
}

// ---------------------------------------------------------------- classes

TEST(UpdateClasses, Classification) {
  const RunningVersions running = RunningVersions::current();
  EXPECT_EQ(running.brain_ipc_version, 1u);
  EXPECT_EQ(running.min_brain_ipc_version, 1u);
  EXPECT_EQ(running.broker_resource_abi, 1u);
  struct Case {
    ReleaseSpec versions;
    UpdateClass want;
  };
  // The resource version is compared first and must equal the running 1: both 0 and 2 give
  // BrokerBreaking, whatever the other number is, as {0, 2} shows. After that the client version
  // is held against the minimum of 1: 0 gives BrokerCompatible, while 1, 2 and the largest u32
  // give BrainOnly.
  const std::vector<Case> cases = {
      {{1, 1}, UpdateClass::BrainOnly},        {{0, 1}, UpdateClass::BrokerCompatible},
      {{2, 1}, UpdateClass::BrainOnly},        {{1, 2}, UpdateClass::BrokerBreaking},
      {{1, 0}, UpdateClass::BrokerBreaking},   {{0, 2}, UpdateClass::BrokerBreaking},
      {{4294967295u, 1}, UpdateClass::BrainOnly},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(running.classify(c.versions), c.want) << c.versions.text();
    EXPECT_EQ(update::classify(running, c.versions), (UpdatePlan{c.want, c.versions}));
    // The running client version plays no part.
    for (uint32_t v : {0u, 7u, 4294967295u}) {
      RunningVersions other = running;
      other.brain_ipc_version = v;
      EXPECT_EQ(other.classify(c.versions), c.want);
    }
  }
  EXPECT_EQ(update::classify(running, {1, 1}).text(),
            "UpdatePlan { class: BrainOnly, release: ReleaseSpec { brain_ipc_version: 1, broker_resource_abi: 1 } }");
  EXPECT_EQ(update_class_name(UpdateClass::BrokerCompatible), "BrokerCompatible");
  EXPECT_EQ(update_class_name(UpdateClass::BrokerBreaking), "BrokerBreaking");
}

TEST(UpdateClasses, Evaluation) {
  const RunningVersions running = RunningVersions::current();
  const KeyPolicy policy = test_policy();
  const std::string_view artifact = "artifact";
  std::string rt = release_text(6, "stable", 500, "rel-2026");
  SignedRelease good{rt, sign_hex(rt)};
  EXPECT_EQ(update::evaluate_release(running, good, bytes_of(artifact), policy),
            (UpdatePlan{UpdateClass::BrainOnly, {1, 1}}));
  // The signature and policy checks pass here, so the evaluation gets as far as the digest.
  EXPECT_TRUE(update::evaluate_release(running, good, bytes_of("tampered"), policy).error().get_if<RR::ArtifactMismatch>());
  std::string expired_text = release_text(6, "stable", 499, "rel-2026");
  // Two things are wrong at once, the expiry and the artifact bytes. Expired must win, which shows
  // that the metadata is verified before the digest is compared.
  EXPECT_EQ(update::evaluate_release(running, {expired_text, sign_hex(expired_text)}, bytes_of("tampered"), policy).error(),
            RR(RR::Expired{500, 499}));

  // This platform's entry decides; the other's breaking resource version does not count.
  UpdateSetMetadata m{6, "stable", 500, "rel-2026", {}, {}, ""};
  m.artifacts["x86_64-unknown-linux-gnu"] = {release::sha256_hex(artifact), 1, 1, "kov-current"};
  m.artifacts["x86_64-pc-windows-msvc"] = {release::sha256_hex(std::string_view("win")), 0, 2, "kov-other"};
  // The text has to be made after both entries are in the map, because the signature covers
  // exactly these bytes.
  std::string st = json::dump(json::encode(m));
  SignedUpdateSet set{st, sign_hex(st)};
  EXPECT_EQ(update::evaluate_update_set(running, set, "x86_64-unknown-linux-gnu", bytes_of(artifact), policy),
            (UpdatePlan{UpdateClass::BrainOnly, {1, 1}}));
  // The same signed set gives another class for another triple: the entry with 0 and 2 leads to
  // BrokerBreaking. The triple is an argument, so a foreign platform can be evaluated on this one.
  EXPECT_EQ(update::evaluate_update_set(running, set, "x86_64-pc-windows-msvc", bytes_of("win"), policy),
            (UpdatePlan{UpdateClass::BrokerBreaking, {0, 2}}));
  EXPECT_EQ(update::evaluate_update_set(running, set, "x86_64-apple-darwin", bytes_of(artifact), policy).error(),
            RR(RR::NoArtifactForPlatform{"x86_64-apple-darwin"}));
  EXPECT_TRUE(update::evaluate_update_set(running, set, "x86_64-unknown-linux-gnu", bytes_of("x"), policy)
                  .error()
                  .get_if<RR::ArtifactMismatch>());
  // A well-formed signature over a slightly longer text. The artifact does match its entry, so the
  // signature is the one thing that can cause the refusal.
  SignedUpdateSet forged{st, sign_hex(st + "x")};
  EXPECT_EQ(update::evaluate_update_set(running, forged, "x86_64-unknown-linux-gnu", bytes_of(artifact), policy).error(),
            RR(RR::BadSignature{}));
}

}  // namespace
}  // namespace kov
