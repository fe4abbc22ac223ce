// Test builders for mesh wire bodies: big-endian integers, length-prefixed values and
// concatenation, so decoder tables read as the layout they test.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "kov/base/wirebytes.hpp"

namespace kov::testing::wire {

using wirebytes::Bytes;

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes u32(uint32_t v) {
  Bytes b;
  wirebytes::put_u32(b, v);
  return b;
}
inline Bytes u64(uint64_t v) {
  Bytes b;
  wirebytes::put_u64(b, v);
  return b;
}
// A u32 byte count, then the bytes.
inline Bytes lp(std::string_view s) {
  Bytes b;
  wirebytes::put_lp(b, s);
  return b;
}
inline Bytes lp(const Bytes& v) {
  Bytes b;
  wirebytes::put_lp(b, v);
  return b;
}

}  // namespace kov::testing::wire
