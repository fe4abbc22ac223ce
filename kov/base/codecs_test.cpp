// hex, base64, SHA-256 and text helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kov/base/base64.hpp"
#include "kov/base/crypto.hpp"
#include "kov/base/digest.hpp"
#include "kov/base/hex.hpp"
#include "kov/base/text.hpp"

namespace kov {
namespace {

TEST(Sha256Hex, Fips180Vectors) {
  EXPECT_EQ(digest::sha256_hex(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(digest::sha256_hex(std::string_view("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(digest::sha256_hex(std::string_view("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  std::string million(1000000, 'a');
  EXPECT_EQ(digest::sha256_hex(million), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  crypto::Sha256 inc;
  for (int i = 0; i < 1000; ++i) inc.update(crypto::as_bytes(std::string_view(million).substr(0, 1000)));
  EXPECT_EQ(hex::encode(inc.finish()), digest::sha256_hex(million));
}

TEST(Hex, DecodeTable) {
  struct Case {
    std::string in;
    std::string want;  // hex of the bytes, or the error
  } cases[] = {
      {"", ""},
      {"ABCDEF", "abcdef"},
      {"abcdef", "abcdef"},
      {"0aF9", "0af9"},
      {"abc", "hex length 3 is odd"},
      {std::string(63, 'g'), "hex length 63 is odd"},
      {std::string(62, '0') + "zz" + "0", "hex length 65 is odd"},
      {"g0", "non-hex byte 0x67"},
      {"0g", "non-hex byte 0x67"},
      {"gz", "non-hex byte 0x67"},
      {"zg", "non-hex byte 0x7a"},
      {"0\n", "non-hex byte 0xa"},
      {"00\n0", "non-hex byte 0xa"},
      {"\xC3\xA9", "non-hex byte 0xc3"},
  };
  for (const auto& c : cases) {
    auto r = hex::decode(c.in);
    EXPECT_EQ(r ? hex::encode(*r) : r.error(), c.want) << c.in;
  }
}

TEST(Base64, CanonicalOnly) {
  struct Case {
    std::string in;
    bool ok;
    std::string bytes_or_error;
  } cases[] = {
      {"", true, ""},
      {"Zg==", true, "f"},
      {"Zm8=", true, "fo"},
      {"Zm9v", true, "foo"},
      {"Zm9vYmFy", true, "foobar"},
      {"Zh==", false, "Invalid last symbol 104, offset 1."},
      {"Zm9=", false, "Invalid last symbol 57, offset 2."},
      {"Zg", false, "Invalid input length."},
      {"Zg=", false, "Invalid padding"},
      {"Zg===", false, "Invalid byte 61, offset 2."},
      {"Z===", false, "Invalid byte 61, offset 1."},
      {"Zm9v!!==", false, "Invalid byte 33, offset 4."},
      {"Zm 9v", false, "Invalid byte 32, offset 2."},
      {"Zg==Zg==", false, "Invalid byte 61, offset 2."},
      {"Zm9v\n", false, "Invalid byte 10, offset 4."},
      {"-_==", false, "Invalid byte 45, offset 0."},
  };
  for (const auto& c : cases) {
    auto r = base64::decode(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (c.ok) EXPECT_EQ(std::string(r->begin(), r->end()), c.bytes_or_error) << c.in;
    else EXPECT_EQ(r.error(), c.bytes_or_error) << c.in;
  }
  // Every length round-trips.
  std::string data;
  for (int n = 0; n < 70; ++n) {
    auto enc = base64::encode(data);
    EXPECT_EQ(enc.size() % 4, 0u);
    auto dec = base64::decode(enc);
    ASSERT_TRUE(dec);
    EXPECT_EQ(std::string(dec->begin(), dec->end()), data);
    data.push_back(static_cast<char>(n * 37));
  }
  // The first bad symbol is the one reported, wherever it stands; decode_into appends
  // and leaves what it held alone on failure.
  const std::string good = base64::encode(data);  // 70 bytes: 92 symbols and "=="
  for (size_t k = 0; k + 2 < good.size(); ++k) {
    std::string bad = good;
    bad[k] = '!';
    if (k + 7 < bad.size()) bad[k + 7] = '*';
    std::vector<uint8_t> out{1, 2};
    auto r = base64::decode_into(bad, out);
    ASSERT_FALSE(r) << k;
    EXPECT_EQ(r.error(), fmt::format("Invalid byte 33, offset {}.", k));
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2}));
  }
  std::vector<uint8_t> out{9};
  ASSERT_TRUE(base64::decode_into("Zm8=", out));
  EXPECT_EQ(out, (std::vector<uint8_t>{9, 'f', 'o'}));
  ASSERT_FALSE(base64::decode_into("Zm9=", out));
  EXPECT_EQ(out, (std::vector<uint8_t>{9, 'f', 'o'}));
}

// Long input goes through the quad loop: the first bad byte by offset is reported, a bad
// byte wins over a bad length, and a failed decode_into keeps what `out` held.
TEST(Base64, LongInputErrorsAndAppend) {
  std::string data(3000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + 7);
  const std::string enc = base64::encode(data);
  struct Case {
    size_t at;      // where a bad byte goes (npos: none)
    size_t second;  // a later bad byte (npos: none)
    size_t cut;     // symbols removed from the end
    std::string want;
  } cases[] = {
      {1234, std::string::npos, 0, "Invalid byte 42, offset 1234."},
      {1234, 2001, 0, "Invalid byte 42, offset 1234."},
      {3999, std::string::npos, 0, "Invalid byte 42, offset 3999."},
      {7, std::string::npos, 1, "Invalid byte 42, offset 7."},
      {std::string::npos, std::string::npos, 1, "Invalid input length."},
  };
  for (const auto& c : cases) {
    std::string t = enc.substr(0, enc.size() - c.cut);
    if (c.at != std::string::npos) t[c.at] = '*';
    if (c.second != std::string::npos) t[c.second] = '!';
    std::vector<uint8_t> out{1, 2, 3};
    auto r = base64::decode_into(t, out);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error(), c.want);
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));
  }
  std::vector<uint8_t> out{9};
  ASSERT_TRUE(base64::decode_into(enc, out));
  ASSERT_EQ(out.size(), data.size() + 1);
  EXPECT_EQ(out[0], 9);
  EXPECT_EQ(std::string(out.begin() + 1, out.end()), data);
  // RFC 4648 bytes across the whole alphabet.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(base64::encode(all).substr(0, 24), "AAECAwQFBgcICQoLDA0ODxAR");
  EXPECT_EQ(base64::encode(all).substr(320), "8PHy8/T19vf4+fr7/P3+/w==");
}

// The encoding bit by bit, as RFC 4648 writes it.
std::string reference_base64(std::string_view data) {
  static constexpr char kSymbols[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < data.size(); i += 3) {
    const size_t n = std::min<size_t>(3, data.size() - i);
    uint32_t v = 0;
    for (size_t k = 0; k < 3; ++k) v = v << 8 | (k < n ? static_cast<uint8_t>(data[i + k]) : 0);
    for (size_t k = 0; k < 4; ++k) out.push_back(k <= n ? kSymbols[v >> (18 - 6 * k) & 63] : '=');
  }
  return out;
}

// Every length and every byte, short and long input alike (whichever loop a processor
// runs), agree with the reference; every byte outside the alphabet is the one reported,
// wherever it stands.
TEST(Base64, AgreesWithTheReferenceAtEveryLengthAndByte) {
  std::string data;
  uint32_t x = 12345;
  for (size_t n = 0; n < 70'000; n = n < 300 ? n + 1 : n * 3 + 1) {
    data.resize(n);
    for (auto& ch : data) ch = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
    const std::string enc = base64::encode(data);
    ASSERT_EQ(enc, reference_base64(data)) << n;
    auto dec = base64::decode(enc);
    ASSERT_TRUE(dec.has_value()) << n;
    ASSERT_EQ(std::string(dec->begin(), dec->end()), data) << n;
    std::vector<uint8_t> room(enc.size() / 4 * 3);
    auto to = base64::decode_to(enc, room);
    ASSERT_TRUE(to.has_value()) << n;
    EXPECT_EQ(std::string(room.begin(), room.begin() + static_cast<ptrdiff_t>(*to)), data) << n;
  }
  const std::string good = reference_base64(std::string(300, 'k'));  // 400 symbols
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int b = 0; b < 256; ++b) {
    for (size_t at : {size_t{0}, size_t{15}, size_t{16}, size_t{17}, size_t{31}, size_t{32}, size_t{40}, size_t{63},
                      size_t{64}, size_t{255}, size_t{359}, size_t{360}, size_t{390}, size_t{399}}) {
      std::string t = good;
      t[at] = static_cast<char>(b);
      auto r = base64::decode(t);
      const bool symbol = alphabet.find(static_cast<char>(b)) != std::string::npos;
      if (symbol) {
        ASSERT_TRUE(r.has_value()) << b << " at " << at;
        EXPECT_EQ(base64::encode(*r), t);
      } else if (!symbol && b != '=') {
        ASSERT_FALSE(r.has_value()) << b << " at " << at;
        EXPECT_EQ(r.error(), fmt::format("Invalid byte {}, offset {}.", b, at));
      }
    }
  }
  std::vector<uint8_t> small(2);
  EXPECT_EQ(base64::decode_to("Zm9v", small).error(), "output too small");
}

TEST(Text, Utf8TrimQuote) {
  EXPECT_TRUE(text::is_utf8("h\xC3\xA9llo"));
  EXPECT_FALSE(text::is_utf8("\xC0\xAF"));        // overlong
  EXPECT_FALSE(text::is_utf8("\xED\xA0\x80"));    // surrogate
  EXPECT_FALSE(text::is_utf8("\xF4\x90\x80\x80")); // above U+10FFFF
  EXPECT_FALSE(text::is_utf8("\xE2\x82"));        // truncated
  EXPECT_EQ(text::trim(" \t\xE2\x80\x83x y\xC2\xA0\n"), "x y");
  EXPECT_EQ(text::trim("\xE3\x80\x80"), "");
  using Words = std::vector<std::string_view>;
  EXPECT_EQ(text::split_whitespace("  DONE\t1 \xC2\xA0 2\r"), (Words{"DONE", "1", "2"}));
  EXPECT_EQ(text::split_whitespace("\xE2\x80\x83 \n"), Words{});
  EXPECT_EQ(text::split_whitespace("a\xFF" "b c"), (Words{"a\xFF" "b", "c"}));
  EXPECT_EQ(text::debug_quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u{1}\"");
}

// The quoted form escapes every character that could end a line or start a terminal
// escape (C0, DEL, C1, U+2028, U+2029) and nothing else; malformed bytes are written
// \x{..}, so the quoted form is UTF-8.
TEST(Text, QuoteEscapesControlsAndLineSeparators) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"hello", R"("hello")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {std::string_view("\n\r\t\0\x1f\x7f", 6), R"("\n\r\t\0\u{1f}\u{7f}")"},
      {"\u0080 \u0085 \u009b \u009f", R"("\u{80} \u{85} \u{9b} \u{9f}")"},
      {"\u2028\u2029", R"("\u{2028}\u{2029}")"},
      {"\u00a0\u00e9\u2027\u202a\U0001f600", "\"\u00a0\u00e9\u2027\u202a\U0001f600\""},
      {"\x85\xc2\n\xe2\x80\xa8\xe2\x80", R"("\x{85}\x{c2}\n\u{2028}\x{e2}\x{80}")"},
      // A character whose form holds the byte 0x85 is no control character.
      {"\u00c5sa", "\"\u00c5sa\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(text::debug_quote(in), want) << in;
  EXPECT_EQ(text::escape_controls("\"a\u0085b\u2029\\"), "\"a\\u{85}b\\u{2029}\\");
}

// valid_utf8 keeps well-formed text byte for byte and writes each byte that is not part
// of a well-formed sequence as \x{..}; what it gives is always UTF-8.
TEST(Text, ValidUtf8EscapesEachMalformedByte) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\x85", R"(\x{85})"},                                   // a lone continuation byte
      {"\xc2", R"(\x{c2})"},                                   // a lead byte at the end
      {"a\xc2" "b", R"(a\x{c2}b)"},                            // a lead byte before ASCII
      {"\xe2\x82", R"(\x{e2}\x{82})"},                         // truncated three-byte form
      {"\xf0\x9f\x98", R"(\x{f0}\x{9f}\x{98})"},               // truncated four-byte form
      {"\xc0\xaf", R"(\x{c0}\x{af})"},                         // overlong '/'
      {"\xe0\x80\xaf", R"(\x{e0}\x{80}\x{af})"},               // overlong, three bytes
      {"\xed\xa0\x80", R"(\x{ed}\x{a0}\x{80})"},               // a surrogate
      {"\xf4\x90\x80\x80", R"(\x{f4}\x{90}\x{80}\x{80})"},     // above U+10FFFF
      {"\xff\xfe", R"(\x{ff}\x{fe})"},
      // Well-formed text stands as it is, control characters and all.
      {"h\u00e9 \u2014 \u2026 \U0001f600", "h\u00e9 \u2014 \u2026 \U0001f600"},
      {"\u0085\u2028\n\t", "\u0085\u2028\n\t"},
      {"x\xc3\xa9\x85y", "x\u00e9\\x{85}y"},                  // valid around a malformed byte
      {R"(\x{85})", R"(\x{85})"},                               // the characters, not the byte
  };
  for (const auto& [in, want] : cases) {
    const std::string got = text::valid_utf8(in);
    EXPECT_EQ(got, want) << text::debug_quote(in);
    EXPECT_TRUE(text::is_utf8(got)) << text::debug_quote(in);
  }
}

TEST(Text, ParseU64) {
  // The one decimal reader of the settings, the journal's keys and the epoch file: each of
  // them relies on exactly these answers.
  const std::pair<std::string_view, std::optional<uint64_t>> cases[] = {
      {"0", 0},          {"8", 8},           {"+8", 8},           {"18446744073709551615", UINT64_MAX},
      {"", std::nullopt}, {"+", std::nullopt}, {"++8", std::nullopt}, {"-1", std::nullopt},
      {" 8", std::nullopt}, {"8 ", std::nullopt}, {"1e3", std::nullopt}, {"18446744073709551616", std::nullopt},
      // Leading zeros count for nothing, also in front of the largest value.
      {"007", 7}, {"+000", 0}, {"00000000000000000000018446744073709551615", UINT64_MAX},
      {"018446744073709551616", std::nullopt}, {"99999999999999999999", std::nullopt},
      // Signs other than one leading '+', and any white space, refuse the text.
      {"-0", std::nullopt}, {"+-1", std::nullopt}, {"+ 8", std::nullopt}, {"8+", std::nullopt},
      {"\t8", std::nullopt}, {"8\n", std::nullopt}, {"1 2", std::nullopt}, {std::string_view("8\0", 2), std::nullopt},
      // Only ASCII digits: no hex, no fullwidth or Arabic-Indic digits.
      {"0x10", std::nullopt}, {"\uff18", std::nullopt}, {"\u0668", std::nullopt}, {"8\xff", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(text::parse_u64(in), want) << in;
}

TEST(Crypto, HmacHkdfVectors) {
  // RFC 4231 case 2 and RFC 2202 case 2.
  auto k = crypto::as_bytes(std::string_view("Jefe"));
  auto d = crypto::as_bytes(std::string_view("what do ya want for nothing?"));
  EXPECT_EQ(hex::encode(crypto::hmac_sha256(k, d)), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hex::encode(crypto::hmac_sha1(k, d)), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  // RFC 5869 test case 1.
  auto ikm = hex::decode("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b").value();
  auto salt = hex::decode("000102030405060708090a0b0c").value();
  auto info = hex::decode("f0f1f2f3f4f5f6f7f8f9").value();
  EXPECT_EQ(hex::encode(crypto::hkdf_sha256(salt, ikm, info, 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  EXPECT_TRUE(crypto::ct_equal(salt, salt));
  EXPECT_FALSE(crypto::ct_equal(salt, ikm));
}

TEST(Crypto, Ed25519PlainVerifyAndPointCheck) {
  // RFC 8032 test 1.
  crypto::Ed25519Secret sk{};
  auto skb = hex::decode("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60").value();
  std::copy(skb.begin(), skb.end(), sk.begin());
  auto pk = crypto::ed25519_public_from_secret(sk);
  EXPECT_EQ(hex::encode(pk), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto sig = crypto::ed25519_sign(sk, {});
  EXPECT_EQ(hex::encode(sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(crypto::ed25519_verify(pk, {}, sig));
  sig[0] ^= 1;
  EXPECT_FALSE(crypto::ed25519_verify(pk, {}, sig));
  // The identity key with the identity R and S = 0 verifies under plain RFC 8032 rules.
  crypto::Ed25519Public ident{};
  ident[0] = 1;
  std::array<uint8_t, 64> zsig{};
  zsig[0] = 1;
  EXPECT_TRUE(crypto::ed25519_verify(ident, crypto::as_bytes(std::string_view("any")), zsig));
  EXPECT_TRUE(crypto::ed25519_is_curve_point(pk));
  EXPECT_TRUE(crypto::ed25519_is_curve_point(ident));
  crypto::Ed25519Public y2{};
  y2[0] = 2;  // y = 2 is not on the curve
  EXPECT_FALSE(crypto::ed25519_is_curve_point(y2));
  crypto::Ed25519Public big;
  big.fill(0xFF);  // y >= p
  EXPECT_FALSE(crypto::ed25519_is_curve_point(big));
}

}  // namespace
}  // namespace kov
