#include "kov/base/base64.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#if defined(__x86_64__)
#include <immintrin.h>
#define KOV_BASE64_SSSE3 1
#endif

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

// The decoding of a symbol in each of the four places of a group, as the bits it sets in the
// group's three bytes read as a little-endian word; a symbol outside the alphabet sets bit
// 24 and up instead, so that one test over the OR of a whole run finds any of them.
constexpr uint32_t kBadSymbol = 0xFF000000u;
constexpr std::array<std::array<uint32_t, 256>, 4> make_places() {
  std::array<std::array<uint32_t, 256>, 4> t{};
  for (int c = 0; c < 256; ++c) {
    const int v = kTable[c];
    if (v < 0) {
      for (auto& place : t) place[c] = kBadSymbol;
      continue;
    }
    const uint32_t u = static_cast<uint32_t>(v);
    t[0][c] = u << 2;                              // byte 0, high six bits
    t[1][c] = (u >> 4) | (u & 0x0F) << 12;         // byte 0 low two, byte 1 high four
    t[2][c] = (u >> 2) << 8 | (u & 0x03) << 22;    // byte 1 low four, byte 2 high two
    t[3][c] = u << 16;                             // byte 2, low six bits
  }
  return t;
}
constexpr auto kPlaces = make_places();

// The three bytes of one whole group of four symbols at `in`, little-endian, or a word with
// some bit of kBadSymbol set.
inline uint32_t group(const uint8_t* in) {
  return kPlaces[0][in[0]] | kPlaces[1][in[1]] | kPlaces[2][in[2]] | kPlaces[3][in[3]];
}

// The error for the first symbol outside the alphabet among the first `body`, if any.
std::expected<void, std::string> check_symbols(std::string_view s, size_t body) {
  for (size_t i = 0; i < body; ++i) {
    if (kTable[static_cast<unsigned char>(s[i])] < 0)
      return std::unexpected(fmt::format("Invalid byte {}, offset {}.", static_cast<unsigned char>(s[i]), i));
  }
  return {};
}

#if KOV_BASE64_SSSE3

// The 16-byte paths run where the processor has SSSE3 (asked once); the scalar loops
// finish what they leave, and are the whole of it elsewhere.
bool have_ssse3() {
  static const bool yes = __builtin_cpu_supports("ssse3");
  return yes;
}

bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

// The 32-byte paths do what the 16-byte ones below do, in both 128-bit lanes at once (every
// step of them works within a lane), where the processor has AVX2; the 16-byte and scalar
// loops finish what they leave.

// Encodes 24 bytes into 32 symbols at a time, 12 bytes per lane, while 28 bytes remain to
// load: the bytes consumed (a multiple of 24; the symbols written are 4/3 of it).
__attribute__((target("avx2"))) size_t encode_avx2(const uint8_t* in, size_t n, char* out) {
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m256i offsets = _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                           '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,
                                           'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                           '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  size_t i = 0;
  for (; i + 28 <= n; i += 24, out += 32) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 12));
    const __m256i v = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), spread);
    const __m256i h = _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00)),
                                         _mm256_set1_epi32(0x04000040));
    const __m256i l = _mm256_mullo_epi16(_mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0)),
                                         _mm256_set1_epi32(0x01000010));
    const __m256i idx = _mm256_or_si256(h, l);
    __m256i range = _mm256_subs_epu8(idx, _mm256_set1_epi8(51));
    range = _mm256_or_si256(range,
                            _mm256_and_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(26), idx), _mm256_set1_epi8(13)));
    const __m256i sym = _mm256_add_epi8(_mm256_shuffle_epi8(offsets, range), idx);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), sym);
  }
  return i;
}

// The bytes of `c` from `lo` to `hi`, as all-ones bytes. Signed compares: bytes from 0x80
// up fall in no range.
__attribute__((target("avx2"), always_inline)) inline __m256i within_avx2(__m256i c, char lo, char hi) {
  return _mm256_and_si256(_mm256_cmpgt_epi8(c, _mm256_set1_epi8(static_cast<char>(lo - 1))),
                          _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(hi + 1)), c));
}

// Decodes 32 symbols into 24 bytes at a time, 16 symbols per lane, storing 28 (the 4
// beyond are rewritten later), while at least 40 symbols remain of the `syms` that form
// whole groups: the symbols consumed (a multiple of 32). `bad` is set when any of them is
// outside the alphabet; what is then written is unspecified.
__attribute__((target("avx2"))) size_t decode_avx2(const uint8_t* in, size_t syms, uint8_t* out, bool& bad) {
  __m256i valid_all = _mm256_set1_epi8(-1);
  size_t i = 0;
  for (; i + 40 <= syms; i += 32, out += 24) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i upper = within_avx2(c, 'A', 'Z'), lower = within_avx2(c, 'a', 'z');
    const __m256i digit = within_avx2(c, '0', '9');
    const __m256i plus = _mm256_cmpeq_epi8(c, _mm256_set1_epi8('+'));
    const __m256i slash = _mm256_cmpeq_epi8(c, _mm256_set1_epi8('/'));
    __m256i shift = _mm256_and_si256(upper, _mm256_set1_epi8(-'A'));
    shift = _mm256_or_si256(shift, _mm256_and_si256(lower, _mm256_set1_epi8(26 - 'a')));
    shift = _mm256_or_si256(shift, _mm256_and_si256(digit, _mm256_set1_epi8(52 - '0')));
    shift = _mm256_or_si256(shift, _mm256_and_si256(plus, _mm256_set1_epi8(62 - '+')));
    shift = _mm256_or_si256(shift, _mm256_and_si256(slash, _mm256_set1_epi8(63 - '/')));
    const __m256i valid =
        _mm256_or_si256(_mm256_or_si256(upper, lower), _mm256_or_si256(_mm256_or_si256(digit, plus), slash));
    valid_all = _mm256_and_si256(valid_all, valid);
    const __m256i v = _mm256_add_epi8(c, shift);
    const __m256i pairs = _mm256_maddubs_epi16(v, _mm256_set1_epi32(0x01400140));
    const __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i bytes =
        _mm256_shuffle_epi8(words, _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                                    2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(bytes));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 12), _mm256_extracti128_si256(bytes, 1));
  }
  bad = _mm256_movemask_epi8(valid_all) != -1;
  return i;
}

// Encodes 12 bytes into 16 symbols at a time while 16 bytes remain to load: the bytes
// consumed (a multiple of 12; the symbols written are 4/3 of it).
__attribute__((target("ssse3"))) size_t encode_ssse3(const uint8_t* in, size_t n, char* out) {
  // Each 3-byte group's four 6-bit indices, one per byte of a 32-bit lane.
  const __m128i spread = _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
  // Index ranges to the offset that turns an index into its symbol: 0..25 "A", 26..51 "a",
  // 52..61 "0", 62 "+", 63 "/".
  const __m128i offsets = _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                        '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  size_t i = 0;
  for (; i + 16 <= n; i += 12, out += 16) {
    const __m128i v = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)), spread);
    const __m128i hi = _mm_mulhi_epu16(_mm_and_si128(v, _mm_set1_epi32(0x0fc0fc00)), _mm_set1_epi32(0x04000040));
    const __m128i lo = _mm_mullo_epi16(_mm_and_si128(v, _mm_set1_epi32(0x003f03f0)), _mm_set1_epi32(0x01000010));
    const __m128i idx = _mm_or_si128(hi, lo);
    __m128i range = _mm_subs_epu8(idx, _mm_set1_epi8(51));
    range = _mm_or_si128(range, _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(26), idx), _mm_set1_epi8(13)));
    const __m128i sym = _mm_add_epi8(_mm_shuffle_epi8(offsets, range), idx);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), sym);
  }
  return i;
}

// Decodes 16 symbols into 12 bytes at a time, storing 16 (the 4 beyond are rewritten
// later), while at least 24 symbols remain of the `syms` that form whole groups: the
// symbols consumed (a multiple of 16). `bad` is set when any of them is outside the
// alphabet; what is then written is unspecified.
__attribute__((target("ssse3"))) size_t decode_ssse3(const uint8_t* in, size_t syms, uint8_t* out, bool& bad) {
  __m128i valid_all = _mm_set1_epi8(-1);
  size_t i = 0;
  for (; i + 24 <= syms; i += 16, out += 12) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    // Signed compares: bytes from 0x80 up fall in no range.
    auto within = [&](char lo, char hi) {
      return _mm_and_si128(_mm_cmpgt_epi8(c, _mm_set1_epi8(static_cast<char>(lo - 1))),
                           _mm_cmplt_epi8(c, _mm_set1_epi8(static_cast<char>(hi + 1))));
    };
    const __m128i upper = within('A', 'Z'), lower = within('a', 'z'), digit = within('0', '9');
    const __m128i plus = _mm_cmpeq_epi8(c, _mm_set1_epi8('+')), slash = _mm_cmpeq_epi8(c, _mm_set1_epi8('/'));
    __m128i shift = _mm_and_si128(upper, _mm_set1_epi8(-'A'));
    shift = _mm_or_si128(shift, _mm_and_si128(lower, _mm_set1_epi8(26 - 'a')));
    shift = _mm_or_si128(shift, _mm_and_si128(digit, _mm_set1_epi8(52 - '0')));
    shift = _mm_or_si128(shift, _mm_and_si128(plus, _mm_set1_epi8(62 - '+')));
    shift = _mm_or_si128(shift, _mm_and_si128(slash, _mm_set1_epi8(63 - '/')));
    const __m128i valid = _mm_or_si128(_mm_or_si128(upper, lower), _mm_or_si128(_mm_or_si128(digit, plus), slash));
    valid_all = _mm_and_si128(valid_all, valid);
    const __m128i v = _mm_add_epi8(c, shift);
    // Four 6-bit values a b c d per lane to a<<18|b<<12|c<<6|d, then its three bytes high first.
    const __m128i pairs = _mm_maddubs_epi16(v, _mm_set1_epi32(0x01400140));
    const __m128i words = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
    const __m128i bytes = _mm_shuffle_epi8(words, _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
  }
  bad = _mm_movemask_epi8(valid_all) != 0xFFFF;
  return i;
}

#endif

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
#if KOV_BASE64_SSSE3
    if (have_avx2()) {
      const size_t done = encode_avx2(p, in.size(), o);
      p += done;
      o += done / 3 * 4;
    }
    if (have_ssse3()) {
      const size_t done = encode_ssse3(p, in.size() - static_cast<size_t>(p - in.data()), o);
      p += done;
      o += done / 3 * 4;
    }
#endif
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

namespace {

// Decodes `s` into `o`, which has room for s.size() / 4 * 3 bytes; the count written. On
// failure what `o` holds is unspecified.
std::expected<size_t, std::string> decode_raw(std::string_view s, uint8_t* o) {
  const size_t n = s.size();
  // Symbols before the padding: padding may only be the last one or two characters.
  size_t pad = 0;
  if (n >= 1 && s[n - 1] == '=') pad = (n >= 2 && s[n - 2] == '=') ? 2 : 1;
  const size_t body = n - pad;
  // A bad symbol is reported before a bad length or padding.
  if (n % 4 != 0 || (pad && body % 4 < 2)) {
    if (auto r = check_symbols(s, body); !r) return std::unexpected(std::move(r.error()));
    if (n % 4 != 0 && !pad) return std::unexpected(std::string("Invalid input length."));
    return std::unexpected(std::string("Invalid padding"));
  }
  const size_t rest = body % 4;  // 0, 2 or 3 here
  const size_t size = body / 4 * 3 + (rest ? rest - 1 : 0);
  const auto* in = reinterpret_cast<const uint8_t*>(s.data());
  // Symbols outside the alphabet set kBadSymbol's bits: one test over all of them.
  uint32_t bad = 0;
  const size_t whole = body / 4;
  size_t g = 0;
#if KOV_BASE64_SSSE3
  if (have_avx2()) {
    bool simd_bad = false;
    const size_t done = decode_avx2(in, whole * 4, o, simd_bad);
    if (simd_bad) bad |= kBadSymbol;
    g = done / 4;
    o += g * 3;
  }
  if (have_ssse3()) {
    bool simd_bad = false;
    const size_t done = decode_ssse3(in + 4 * g, (whole - g) * 4, o, simd_bad);
    if (simd_bad) bad |= kBadSymbol;
    g += done / 4;
    o += done / 4 * 3;
  }
#endif
  // Two groups at a time, their six bytes stored as one word where the output has room
  // for its two spare bytes (they are overwritten next, or lie in the tail written below).
  for (; g + 2 < whole; g += 2, o += 6) {
    const uint32_t x = group(in + 4 * g), y = group(in + 4 * g + 4);
    bad |= x | y;
    const uint64_t w = uint64_t(x) | uint64_t(y) << 24;
    std::memcpy(o, &w, 8);
  }
  for (; g < whole; ++g, o += 3) {
    const uint32_t x = group(in + 4 * g);
    bad |= x;
    o[0] = uint8_t(x);
    o[1] = uint8_t(x >> 8);
    o[2] = uint8_t(x >> 16);
  }
  const size_t i = body - rest;
  int32_t a = 0, b = 0, c = 0;
  if (rest) {
    a = kTable[in[i]];
    b = kTable[in[i + 1]];
    c = rest == 3 ? kTable[in[i + 2]] : 0;
    if ((a | b | c) < 0) bad |= kBadSymbol;
  }
  if (bad & kBadSymbol) {
    if (auto r = check_symbols(s, body); !r) return std::unexpected(std::move(r.error()));
  }
  if (rest) {
    // Canonical form: the bits the last symbol carries beyond the data must be zero.
    const size_t last = i + rest - 1;
    const bool spare = rest == 2 ? (b & 0x0F) != 0 : (c & 0x03) != 0;
    if (spare)
      return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(s[last]), last));
    const uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6;
    o[0] = uint8_t(v >> 16);
    if (rest == 3) o[1] = uint8_t(v >> 8);
  }
  return size;
}

}  // namespace

std::expected<void, std::string> decode_into(std::string_view s, std::vector<uint8_t>& out) {
  const size_t old = out.size();
  out.resize(old + s.size() / 4 * 3);
  auto n = decode_raw(s, out.data() + old);
  if (!n) {
    out.resize(old);
    return std::unexpected(std::move(n.error()));
  }
  out.resize(old + *n);
  return {};
}

std::expected<size_t, std::string> decode_to(std::string_view text, std::span<uint8_t> out) {
  if (out.size() < text.size() / 4 * 3) return std::unexpected(std::string("output too small"));
  return decode_raw(text, out.data());
}

std::expected<std::vector<uint8_t>, std::string> decode(std::string_view text) {
  std::vector<uint8_t> out;
  if (auto r = decode_into(text, out); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace kov::base64
