// Big-endian byte strings of the mesh wire: integers, length-prefixed values and a
// bounds-checked cursor for reading them back.
//
// A length-prefixed ("lp") value is a 32-bit big-endian byte count followed by the bytes.
// Every read of the cursor checks the remaining length before it takes anything, so no
// count or length read from the wire can make it read past the end; a failed read yields
// nothing and leaves the cursor where it was.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kov::mesh {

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

class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> body) : body_(body) {}

  // The next n bytes, or nothing when fewer remain.
  std::optional<std::span<const uint8_t>> take(size_t n);
  std::optional<uint32_t> u32();
  std::optional<uint64_t> u64();
  // A u32 length, then that many bytes.
  std::optional<std::span<const uint8_t>> lp_bytes();
  // lp_bytes that must be valid UTF-8.
  std::optional<std::string> lp_text();

  size_t remaining() const { return body_.size() - pos_; }
  bool at_end() const { return pos_ == body_.size(); }

 private:
  std::span<const uint8_t> body_;
  size_t pos_ = 0;
};

}  // namespace kov::mesh
