// Big-endian byte strings of the wire formats (the broker protocol and the mesh protocols):
// integers, length-prefixed values, frames and a bounds-checked cursor for reading them back.
//
// A length-prefixed ("lp") value is a 32-bit big-endian byte count followed by the bytes.
// Every read of the cursor checks the remaining length before it takes anything, so no
// count or length read from the wire can make it read past the end; a failed read yields
// nothing and leaves the cursor where it was.
//
// A frame is the same layout on a stream: a 4-byte header holding the body's length as a
// u32 big-endian, then the body. Every protocol that frames its messages so (the broker
// protocol, the pairing ceremony, the meet reply, the seed-proof exchange) writes and reads
// the header through the functions here; each bounds the lengths it accepts
// (FrameBounds) and says in its own words what a refused or short frame means. Stream
// readers read the header, check it, then read the body, so a refused length is known
// before any body byte is read or any buffer is sized from it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kov::wirebytes {

using Bytes = std::vector<uint8_t>;

void put_u32(Bytes& out, uint32_t v);
void put_u64(Bytes& out, uint64_t v);
void put_bytes(Bytes& out, std::span<const uint8_t> b);
inline void put_bytes(Bytes& out, std::string_view s) {
  put_bytes(out, std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}
// The value's byte count as u32, then the bytes.
void put_lp(Bytes& out, std::span<const uint8_t> b);
inline void put_lp(Bytes& out, std::string_view s) {
  put_lp(out, std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// ---------------------------------------------------------------- frames

inline constexpr size_t kFrameHeaderLen = 4;
using FrameHeader = std::array<uint8_t, kFrameHeaderLen>;

// The header of a frame whose body is n bytes.
FrameHeader frame_header(uint32_t n);
// For a frame assembled in place behind room left for its header (`frame` holds at least
// 4 bytes): writes the header of the bytes after the first 4 over those 4.
void fill_frame_header(std::span<char> frame);
// The body length a header announces.
uint32_t frame_length(std::span<const uint8_t, kFrameHeaderLen> header);
// The header, then the body: the bytes put_lp writes.
inline void put_frame(Bytes& out, std::span<const uint8_t> body) { put_lp(out, body); }
inline void put_frame(Bytes& out, std::string_view body) { put_lp(out, body); }

// The body lengths a reader accepts, both ends inclusive.
struct FrameBounds {
  uint32_t min = 0;
  uint32_t max = 0;
  constexpr bool admits(uint32_t n) const { return n >= min && n <= max; }
};

// Why a frame could not be taken from a buffer.
enum class FrameFault {
  ShortHeader,  // fewer than 4 bytes remain
  OutOfBounds,  // the announced length is outside the bounds
  ShortBody,    // fewer bytes remain than the header announces
};

// Reads the fields of a body held in memory, front to back: big-endian integers,
// length-prefixed bytes and text, and frames. A read that finds too few bytes takes
// nothing. (The byte-stream interfaces of kov/runtime read from a stream instead.)
class FieldReader {
 public:
  explicit FieldReader(std::span<const uint8_t> body) : body_(body) {}

  // The next n bytes, or nothing when fewer remain.
  std::optional<std::span<const uint8_t>> take(size_t n);
  std::optional<uint32_t> u32();
  std::optional<uint64_t> u64();
  // A u32 length, then that many bytes.
  std::optional<std::span<const uint8_t>> lp_bytes();
  // One frame whose length the bounds admit: its body. A fault takes nothing.
  std::expected<std::span<const uint8_t>, FrameFault> frame(FrameBounds bounds);
  // lp_bytes that must be valid UTF-8.
  std::optional<std::string> lp_text();

  size_t remaining() const { return body_.size() - pos_; }
  bool at_end() const { return pos_ == body_.size(); }

 private:
  std::span<const uint8_t> body_;
  size_t pos_ = 0;
};

}  // namespace kov::wirebytes
