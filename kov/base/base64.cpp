#include "kov/base/base64.hpp"

#include <array>
#include <cstring>

#include <fmt/format.h>

namespace kov::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> make_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

// The two symbols of every 12-bit group: one lookup per half of a 3-byte group.
constexpr std::array<char, 8192> make_pairs() {
  std::array<char, 8192> t{};
  for (int i = 0; i < 4096; ++i) {
    t[2 * i] = kAlphabet[i >> 6];
    t[2 * i + 1] = kAlphabet[i & 63];
  }
  return t;
}
constexpr auto kPairs = make_pairs();

// The error for the first symbol outside the alphabet among the first `body`, if any.
std::expected<void, std::string> check_symbols(std::string_view s, size_t body) {
  for (size_t i = 0; i < body; ++i) {
    if (kTable[static_cast<unsigned char>(s[i])] < 0)
      return std::unexpected(fmt::format("Invalid byte {}, offset {}.", static_cast<unsigned char>(s[i]), i));
  }
  return {};
}

}  // namespace

std::string encode(std::span<const uint8_t> in) {
  std::string out;
  encode_append(in, out);
  return out;
}

void encode_append(std::span<const uint8_t> in, std::string& out) {
  const size_t old = out.size();
  const size_t n = old + (in.size() + 2) / 3 * 4;
  out.resize_and_overwrite(n, [&](char* o, size_t) {
    o += old;
    const uint8_t* p = in.data();
    const uint8_t* end3 = p + in.size() / 3 * 3;
    for (; p != end3; p += 3, o += 4) {
      const uint32_t v = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
      std::memcpy(o, &kPairs[2 * (v >> 12)], 2);
      std::memcpy(o + 2, &kPairs[2 * (v & 0xFFF)], 2);
    }
    const size_t rest = in.size() % 3;
    if (rest) {
      const uint32_t v = uint32_t(p[0]) << 16 | (rest == 2 ? uint32_t(p[1]) << 8 : 0);
      o[0] = kAlphabet[v >> 18 & 63];
      o[1] = kAlphabet[v >> 12 & 63];
      o[2] = rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
      o[3] = '=';
    }
    return n;
  });
}

std::expected<void, std::string> decode_into(std::string_view s, std::vector<uint8_t>& out) {
  const size_t n = s.size();
  // Symbols before the padding: padding may only be the last one or two characters.
  size_t pad = 0;
  if (n >= 1 && s[n - 1] == '=') pad = (n >= 2 && s[n - 2] == '=') ? 2 : 1;
  const size_t body = n - pad;
  // A bad symbol is reported before a bad length or padding.
  if (n % 4 != 0 || (pad && body % 4 < 2)) {
    if (auto r = check_symbols(s, body); !r) return r;
    if (n % 4 != 0 && !pad) return std::unexpected(std::string("Invalid input length."));
    return std::unexpected(std::string("Invalid padding"));
  }
  const size_t rest = body % 4;  // 0, 2 or 3 here
  const size_t old = out.size();
  out.resize(old + body / 4 * 3 + (rest ? rest - 1 : 0));
  const auto* in = reinterpret_cast<const uint8_t*>(s.data());
  uint8_t* o = out.data() + old;
  // Symbols outside the alphabet look up as -1: one sign test over all of them.
  int32_t bad = 0;
  for (size_t i = 0; i + 4 <= body; i += 4, o += 3) {
    const int32_t a = kTable[in[i]], b = kTable[in[i + 1]], c = kTable[in[i + 2]], d = kTable[in[i + 3]];
    bad |= a | b | c | d;
    const uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | uint32_t(d);
    o[0] = uint8_t(v >> 16);
    o[1] = uint8_t(v >> 8);
    o[2] = uint8_t(v);
  }
  const size_t i = body - rest;
  int32_t a = 0, b = 0, c = 0;
  if (rest) {
    a = kTable[in[i]];
    b = kTable[in[i + 1]];
    c = rest == 3 ? kTable[in[i + 2]] : 0;
    bad |= a | b | c;
  }
  if (bad < 0) {
    out.resize(old);
    return check_symbols(s, body);
  }
  if (rest) {
    // Canonical form: the bits the last symbol carries beyond the data must be zero.
    const size_t last = i + rest - 1;
    const bool spare = rest == 2 ? (b & 0x0F) != 0 : (c & 0x03) != 0;
    if (spare) {
      out.resize(old);
      return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(s[last]), last));
    }
    const uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6;
    o[0] = uint8_t(v >> 16);
    if (rest == 3) o[1] = uint8_t(v >> 8);
  }
  return {};
}

std::expected<std::vector<uint8_t>, std::string> decode(std::string_view text) {
  std::vector<uint8_t> out;
  if (auto r = decode_into(text, out); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace kov::base64
