/*
 * Writes integers and length-prefixed values to a byte vector, most significant byte first, and
 * reads them back through a cursor. Length-prefixed values and frames share one layout, so
 * lp_bytes and lp_text are built on FieldReader::frame. The spans handed out point into the
 * caller's buffer, which must outlive them.
 */
#include "kov/base/wirebytes.hpp"

#include <algorithm>

#include "kov/base/text.hpp"

namespace kov::wirebytes {

void put_u32(Bytes& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

void put_u64(Bytes& out, uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

void put_bytes(Bytes& out, std::span<const uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }

void put_lp(Bytes& out, std::span<const uint8_t> b) {
  put_u32(out, static_cast<uint32_t>(b.size()));
  put_bytes(out, b);
}

FrameHeader frame_header(uint32_t n) {
  return {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
          static_cast<uint8_t>(n)};
}

void fill_frame_header(std::span<char> frame) {
  const FrameHeader header = frame_header(static_cast<uint32_t>(frame.size() - kFrameHeaderLen));
  std::copy(header.begin(), header.end(), frame.begin());
}

uint32_t frame_length(std::span<const uint8_t, kFrameHeaderLen> header) {
  return (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) | (uint32_t{header[2]} << 8) |
         uint32_t{header[3]};
}

std::optional<std::span<const uint8_t>> FieldReader::take(size_t n) {
  // Compared with what remains, since pos_ + n could wrap for a huge n.
  if (n > remaining()) return std::nullopt;
  auto s = body_.subspan(pos_, n);
  pos_ += n;
  return s;
}

std::optional<uint32_t> FieldReader::u32() {
  auto b = take(4);
  if (!b) return std::nullopt;
  uint32_t v = 0;
  for (uint8_t x : *b) v = (v << 8) | x;
  return v;
}

std::optional<uint64_t> FieldReader::u64() {
  auto b = take(8);
  if (!b) return std::nullopt;
  uint64_t v = 0;
  for (uint8_t x : *b) v = (v << 8) | x;
  return v;
}

std::optional<std::span<const uint8_t>> FieldReader::lp_bytes() {
  // Bounds of the full u32 range admit every length, so only a short header or body fails here.
  auto b = frame({0, UINT32_MAX});
  if (!b) return std::nullopt;
  return *b;
}

std::expected<std::span<const uint8_t>, FrameFault> FieldReader::frame(FrameBounds bounds) {
  if (remaining() < kFrameHeaderLen) return std::unexpected(FrameFault::ShortHeader);
  const uint32_t n = frame_length(body_.subspan(pos_).first<kFrameHeaderLen>());
  if (!bounds.admits(n)) return std::unexpected(FrameFault::OutOfBounds);
  if (n > remaining() - kFrameHeaderLen) return std::unexpected(FrameFault::ShortBody);
  // The cursor moves only after the three checks have passed; n bytes are then known to remain, so
  // take cannot come back empty.
  pos_ += kFrameHeaderLen;
  return *take(n);
}

std::optional<std::string> FieldReader::lp_text() {
  size_t start = pos_;
  auto b = lp_bytes();
  if (!b) return std::nullopt;
  std::string s(reinterpret_cast<const char*>(b->data()), b->size());
  if (!text::is_utf8(s)) {
    // lp_bytes has already moved past the value: with 00 00 00 01 85 at position 0 the cursor is
    // at 5 and goes back to 0.
    pos_ = start;
    return std::nullopt;
  }
  return s;
}

}  // namespace kov::wirebytes
