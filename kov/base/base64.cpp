#include "kov/base/base64.hpp"

#include <array>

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

}  // namespace

std::string encode(std::span<const uint8_t> in) {
  std::string out;
  out.resize((in.size() + 2) / 3 * 4);
  size_t o = 0, i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
    out[o++] = kAlphabet[v >> 18 & 63];
    out[o++] = kAlphabet[v >> 12 & 63];
    out[o++] = kAlphabet[v >> 6 & 63];
    out[o++] = kAlphabet[v & 63];
  }
  size_t rest = in.size() - i;
  if (rest) {
    uint32_t v = uint32_t(in[i]) << 16 | (rest == 2 ? uint32_t(in[i + 1]) << 8 : 0);
    out[o++] = kAlphabet[v >> 18 & 63];
    out[o++] = kAlphabet[v >> 12 & 63];
    out[o++] = rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out[o++] = '=';
  }
  return out;
}

std::expected<void, std::string> decode_into(std::string_view s, std::vector<uint8_t>& out) {
  const size_t n = s.size();
  // Symbols before the padding: padding may only be the last one or two characters.
  size_t pad = 0;
  if (n >= 1 && s[n - 1] == '=') pad = (n >= 2 && s[n - 2] == '=') ? 2 : 1;
  const size_t body = n - pad;
  for (size_t i = 0; i < body; ++i) {
    if (kTable[static_cast<unsigned char>(s[i])] < 0)
      return std::unexpected(fmt::format("Invalid byte {}, offset {}.", static_cast<unsigned char>(s[i]), i));
  }
  if (n % 4 != 0) {
    if (pad) return std::unexpected(std::string("Invalid padding"));
    return std::unexpected(std::string("Invalid input length."));
  }
  if (pad && body % 4 < 2) return std::unexpected(std::string("Invalid padding"));
  const size_t old = out.size();
  out.reserve(old + body / 4 * 3 + 2);
  size_t i = 0;
  for (; i + 4 <= body; i += 4) {
    uint32_t v = uint32_t(kTable[uint8_t(s[i])]) << 18 | uint32_t(kTable[uint8_t(s[i + 1])]) << 12 |
                 uint32_t(kTable[uint8_t(s[i + 2])]) << 6 | uint32_t(kTable[uint8_t(s[i + 3])]);
    out.push_back(uint8_t(v >> 16));
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
  }
  size_t rest = body - i;  // 0, 2 or 3 here
  if (rest) {
    uint32_t a = kTable[uint8_t(s[i])], b = kTable[uint8_t(s[i + 1])];
    uint32_t c = rest == 3 ? kTable[uint8_t(s[i + 2])] : 0;
    size_t last = i + rest - 1;
    // Canonical form: the bits the last symbol carries beyond the data must be zero.
    bool spare = rest == 2 ? (b & 0x0F) != 0 : (c & 0x03) != 0;
    if (spare) {
      out.resize(old);
      return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(s[last]), last));
    }
    uint32_t v = a << 18 | b << 12 | c << 6;
    out.push_back(uint8_t(v >> 16));
    if (rest == 3) out.push_back(uint8_t(v >> 8));
  }
  return {};
}

std::expected<std::vector<uint8_t>, std::string> decode(std::string_view text) {
  std::vector<uint8_t> out;
  if (auto r = decode_into(text, out); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace kov::base64
