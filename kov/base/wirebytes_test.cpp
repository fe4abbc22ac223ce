/*
 * Pins the frame format: a four-byte big-endian body length, then the body. Writers are compared
 * with literal bytes, and the reader is run over buffers that fit, break or just touch the allowed
 * bounds. After each read the bytes left over are checked too, since a refused frame must leave
 * the reader where it stood.
 */
#include "kov/base/wirebytes.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kov::wirebytes {
namespace {

TEST(WireFrame, HeaderIsTheBodyLengthBigEndian) {
  struct Case {
    uint32_t n;
    FrameHeader header;
  } cases[] = {{0, {0, 0, 0, 0}},
               {1, {0, 0, 0, 1}},
               {0x01020304, {1, 2, 3, 4}},
               {65536, {0, 1, 0, 0}},
               {UINT32_MAX, {0xff, 0xff, 0xff, 0xff}}};
  for (const auto& c : cases) {
    EXPECT_EQ(frame_header(c.n), c.header) << c.n;
    EXPECT_EQ(frame_length(c.header), c.n) << c.n;
  }
  Bytes framed;
  put_frame(framed, std::string_view("abc"));
  EXPECT_EQ(framed, (Bytes{0, 0, 0, 3, 'a', 'b', 'c'}));
  // The header's room must be there before the fill: the string holds 7 bytes, 4 of them
  // placeholders, so 3 is written over the '?' bytes.
  std::string in_place = std::string(kFrameHeaderLen, '?') + "abc";
  fill_frame_header(in_place);
  // The explicit 7 is needed because the literal starts with a zero byte, where a plain C string
  // would end.
  EXPECT_EQ(in_place, std::string("\0\0\0\3abc", 7));
}

// One frame taken from a buffer: what a reader with the bounds gets, and where it stands
// afterwards (a fault takes nothing).
TEST(WireFrame, TakesOneFrameWithinItsBounds) {
  // Header and body size are given apart, so a row can announce more or less than it holds.
  const auto with = [](std::initializer_list<uint8_t> header, size_t body_bytes) {
    Bytes b(header);
    b.resize(b.size() + body_bytes, 'x');
    return b;
  };
  struct Case {
    const char* name;
    Bytes bytes;
    // Minimum and maximum body length, both inclusive: with {1, 8} a body of 8 passes and 9 fails.
    FrameBounds bounds;
    std::optional<size_t> body;  // the body's length; none: the fault
    FrameFault fault = FrameFault::ShortHeader;
    size_t left = 0;  // bytes remaining afterwards
  } cases[] = {
      {"empty buffer", {}, {0, 8}, std::nullopt, FrameFault::ShortHeader, 0},
      {"short header", {0, 0, 0}, {0, 8}, std::nullopt, FrameFault::ShortHeader, 3},
      {"exact fit", with({0, 0, 0, 5}, 5), {1, 8}, 5, {}, 0},
      {"at the max", with({0, 0, 0, 8}, 8), {1, 8}, 8, {}, 0},
      {"one past the max", with({0, 0, 0, 9}, 9), {1, 8}, std::nullopt, FrameFault::OutOfBounds, 13},
      {"length far past the max", with({0x80, 0, 0, 0}, 2), {0, 8}, std::nullopt, FrameFault::OutOfBounds, 6},
      {"empty body allowed", with({0, 0, 0, 0}, 0), {0, 8}, 0, {}, 0},
      {"empty body below the min", with({0, 0, 0, 0}, 0), {1, 8}, std::nullopt, FrameFault::OutOfBounds, 4},
      {"short body", with({0, 0, 0, 5}, 4), {1, 8}, std::nullopt, FrameFault::ShortBody, 8},
      {"length beyond any buffer", with({0xff, 0xff, 0xff, 0xff}, 1), {0, UINT32_MAX}, std::nullopt,
       FrameFault::ShortBody, 5},
      {"bytes after the frame stay", with({0, 0, 0, 2}, 5), {1, 8}, 2, {}, 3},
  };
  for (const auto& c : cases) {
    FieldReader r(c.bytes);
    auto got = r.frame(c.bounds);
    if (c.body) {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(got->size(), *c.body) << c.name;
      // Equal pointers show that the body is a view into the caller's buffer, not a copy.
      EXPECT_EQ(got->data(), c.bytes.data() + kFrameHeaderLen) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), c.fault) << c.name;
    }
    EXPECT_EQ(r.remaining(), c.left) << c.name;
  }
}

TEST(WireFrame, LengthPrefixedValuesAreUnboundedFrames) {
  Bytes b;
  put_lp(b, std::string_view("hi"));
  put_u32(b, 3);  // announces more than follows
  b.push_back('z');
  FieldReader r(b);
  auto v = r.lp_bytes();
  ASSERT_TRUE(v);
  EXPECT_EQ(std::string(v->begin(), v->end()), "hi");
  // The second value announces 3 bytes and only 1 follows, so its 4 header bytes and the 'z' stay
  // unread.
  EXPECT_FALSE(r.lp_bytes());
  EXPECT_EQ(r.remaining(), 5u) << "a failed read leaves the cursor where it was";
}

}  // namespace
}  // namespace kov::wirebytes
