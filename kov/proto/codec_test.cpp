/*
 * Checks the frame codec and the hello exchange against exact bytes, limits and error texts, with
 * in-memory streams in place of sockets. Frames are built by hand with frame_bytes or through
 * written(), then read back and compared with the expected envelope or refusal. A stream that ends
 * early must give Closed, and malformed or oversized content InvalidData, so a change that mixes
 * the two kinds fails here. One reader also measures the heap, to hold the codec to a buffer that
 * grows with what has arrived.
 */
#include "kov/proto/codec.hpp"

#include <malloc.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kov/proto/msg.hpp"
#include "kov/proto/testing/streams.hpp"
#include "kov/proto/transport.hpp"

namespace kov {
namespace {

using testing::frame_bytes;
using testing::MemReader;
using testing::MemWriter;

// Gives the bytes write_frame produces for `env`, and checks on the way that one frame causes
// exactly one flush. The checks are EXPECT because ASSERT needs a function that returns void.
std::string written(const Envelope& env) {
  MemWriter w;
  EXPECT_TRUE(codec::write_frame(w, env).has_value());
  EXPECT_EQ(w.flushes, 1);
  return w.bytes;
}

TEST(Codec, WritesSessionsAndHelloByteForByte) {
  const std::string sessions = written(Envelope("sessions", nullptr));
  EXPECT_EQ(sessions, frame_bytes(R"({"protocol_version":1,"kind":"sessions","payload":null})"));
  // 0x37 is 55, the body's length without the prefix. The explicit count of 4 is needed: built
  // from the pointer alone, the string would end at the first zero byte and be empty.
  EXPECT_EQ(sessions.substr(0, 4), std::string("\x00\x00\x00\x37", 4));

  MemWriter w;
  ASSERT_TRUE(transport::send_hello(w, Role::Brain).has_value());
  const std::string body = R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}})";
  EXPECT_EQ(body.size(), 85u);
  EXPECT_EQ(w.bytes, frame_bytes(body));
  // 0x55 is the 85 bytes checked above, so the prefix is tested on its own and not only through
  // frame_bytes.
  EXPECT_EQ(w.bytes.substr(0, 4), std::string("\x00\x00\x00\x55", 4));

  MemReader r(sessions);
  auto back = codec::read_frame(r);
  ASSERT_TRUE(back.has_value()) << back.error().text;
  EXPECT_EQ(*back, Envelope("sessions", nullptr));
}

TEST(Codec, ErrorEnvelopeCarriesTheMessageUnchanged) {
  const std::string msg = "bad \"spawn\" payload: \xC3\xA9\n";
  const std::string bytes = written(Envelope("error", json::encode(ErrorEvent{msg})));
  // Quotes and the newline must come out escaped, while the two UTF-8 bytes of the accented letter
  // pass through as they are. The literal is in three pieces because a raw string cannot hold the
  // \x escapes.
  EXPECT_EQ(bytes.substr(4), R"({"protocol_version":1,"kind":"error","payload":{"message":"bad \"spawn\" payload: )"
                             "\xC3\xA9"
                             R"(\n"}})");
  MemReader r(bytes);
  auto env = codec::read_frame(r);
  ASSERT_TRUE(env.has_value());
  auto ev = json::decode<ErrorEvent>(env->payload);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->message, msg);
  // An ErrorEvent may also arrive as an array of its fields in order. An empty array is thus
  // refused for its length and null for its type, each with its own text.
  EXPECT_EQ(json::decode<ErrorEvent>(json::Value::array()).error(),
            "invalid length 0, expected struct ErrorEvent with 1 element");
  EXPECT_EQ(json::decode<ErrorEvent>(json::Value::parse(R"(["m"])"))->message, "m");
  EXPECT_EQ(json::decode<ErrorEvent>(nullptr).error(), "invalid type: null, expected struct ErrorEvent");
}

// A payload string sized so that the whole body is `body_len` bytes.
Envelope envelope_with_body(size_t body_len) {
  // The fixed part is 46 bytes, and each 'a' adds exactly one because it needs no escape. A
  // `body_len` below 46 would wrap the unsigned subtraction.
  const size_t overhead = std::string(R"({"protocol_version":1,"kind":"x","payload":""})").size();
  return Envelope("x", std::string(body_len - overhead, 'a'));
}

TEST(Codec, FrameLimitIsInclusive) {
  // A body of exactly 16777216 bytes must pass both ways; a bound written as "less than" would
  // fail here.
  const std::string at_limit = written(envelope_with_body(codec::MAX_FRAME_LEN));
  ASSERT_EQ(at_limit.size(), 4 + size_t{codec::MAX_FRAME_LEN});
  MemReader r(at_limit);
  auto env = codec::read_frame(r);
  ASSERT_TRUE(env.has_value()) << env.error().text;
  EXPECT_EQ(env->payload.get_ref<const std::string&>().size(), codec::MAX_FRAME_LEN - 46);

  MemWriter w;
  // One byte more is refused before the stream is touched: no bytes, no length prefix and no
  // flush.
  auto over = codec::write_frame(w, envelope_with_body(codec::MAX_FRAME_LEN + 1));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), (IoError{IoKind::InvalidData, "frame too large: 16777217 bytes"}));
  EXPECT_TRUE(w.bytes.empty());
  EXPECT_EQ(w.flushes, 0);
  // The next frame of this thread is whole and alone after the largest and a refused one.
  EXPECT_EQ(written(Envelope("sessions", nullptr)),
            frame_bytes(R"({"protocol_version":1,"kind":"sessions","payload":null})"));

  // On read the length is refused before any body byte is taken.
  MemReader big(std::string("\x01\x00\x00\x01", 4) + std::string(64, '{'));
  // The header 01 00 00 01 is 16777217, one above the limit. The braces after it are there to be
  // left alone: 4 bytes consumed shows that reading stopped at the header.
  auto refused = codec::read_frame(big);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), (IoError{IoKind::InvalidData, "frame too large: 16777217 bytes"}));
  EXPECT_EQ(big.consumed(), 4u);
  MemReader huge(std::string("\xff\xff\xff\xff", 4));
  // All bits set must read as the largest unsigned 32-bit number; a signed length would be -1 and
  // could slip under the upper bound.
  EXPECT_EQ(codec::read_frame(huge).error().text, "frame too large: 4294967295 bytes");
}

TEST(Codec, StreamEndsAreTheReadsOwnError) {
  const std::string frame = frame_bytes(R"({"protocol_version":1,"kind":"k"})");
  // The cuts fall before the header, inside it, between header and body, and one byte short of the
  // end, so both reads of the frame reader are made to fail.
  for (size_t cut : {size_t{0}, size_t{2}, size_t{4}, frame.size() - 1}) {
    MemReader r(frame.substr(0, cut));
    auto env = codec::read_frame(r);
    ASSERT_FALSE(env.has_value()) << cut;
    EXPECT_EQ(env.error().kind, IoKind::Closed) << cut;
  }
  // Two frames back to back, then a clean end.
  MemReader r(frame + frame);
  // Reading the second frame succeeds only if the first read took not one byte beyond its own
  // body.
  EXPECT_TRUE(codec::read_frame(r).has_value());
  EXPECT_TRUE(codec::read_frame(r).has_value());
  // The codec does not tell an end between frames from one inside a frame: both are Closed.
  EXPECT_EQ(codec::read_frame(r).error().kind, IoKind::Closed);
}

// One string read into again and again keeps exactly each frame's body, however the sizes
// go (growing past its capacity included), and is left empty by a failed read.
TEST(Codec, FrameBodiesReuseOneString) {
  std::string all;
  std::vector<std::string> bodies;
  // The two large sizes need several body reads. 200000 arrives as 65536, 65536 and 68928 bytes,
  // 300000 as 65536, 65536, 131072 and 37856. The small ones after them show that the string
  // shrinks again.
  for (size_t n : {size_t{40}, size_t{3}, size_t{70}, size_t{200'000}, size_t{10}, size_t{300'000}, size_t{65}}) {
    // Each body has a letter of its own, so bytes left over from an earlier frame would show in
    // the comparison.
    bodies.push_back(std::string(n, static_cast<char>('a' + bodies.size())));
    all += frame_bytes(bodies.back());
  }
  // Announces 9 bytes and delivers 3. The literal is split after \x09 because a, b and c are hex
  // digits and would otherwise be read as part of the escape.
  MemReader r(all + std::string("\x00\x00\x00\x09" "abc", 7));
  std::string body;
  for (const auto& want : bodies) {
    ASSERT_TRUE(codec::read_frame_body(r, body).has_value());
    EXPECT_EQ(body.size(), want.size());
    EXPECT_EQ(body, want);
  }
  auto cut = codec::read_frame_body(r, body);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().kind, IoKind::Closed);
  EXPECT_TRUE(body.empty());
}

TEST(Codec, EnvelopeBodies) {
  struct Case {
    std::string body;
    std::optional<Envelope> want;  // nullopt: invalid data
    std::string error = {};        // checked when not empty
  };
  Envelope seven("k", nullptr);
  // The codec hands on whatever version fits in 32 bits, so 7 and 0 are read without complaint;
  // judging a peer's version is left to the hello check.
  seven.protocol_version = 7;
  // The frame for this one repeats "a" in its payload, first 1 and then 2; the last value counts.
  Envelope zero("k", json::Value::parse(R"({"a":2,"b":1})"));
  zero.protocol_version = 0;
  // The accepted rows show what is tolerated: unknown keys, keys in any order, space around the
  // body, a missing payload read as null, and the array form with or without its payload. The
  // refused rows cover missing, mistyped, out-of-range and repeated fields, and anything after the
  // value, a zero byte included. That row gives its length, 34, so that the zero byte is kept.
  const std::vector<Case> cases = {
      {R"({"protocol_version":1,"kind":"k"})", Envelope("k", nullptr)},
      {R"({"kind":"k","extra":[1,{"x":2}],"protocol_version":7})", seven},
      {" {\"protocol_version\":0,\"kind\":\"k\",\"payload\":{\"a\":1,\"b\":1,\"a\":2}}\r\n\t", zero},
      {R"([1,"k"])", Envelope("k", nullptr)},
      {R"([1,"k",null])", Envelope("k", nullptr)},
      {R"([1])", std::nullopt, "invalid length 1, expected struct Envelope with 3 elements"},
      {R"({"kind":"k"})", std::nullopt, "missing field `protocol_version`"},
      {R"({"protocol_version":1})", std::nullopt, "missing field `kind`"},
      {R"({"protocol_version":-1,"kind":"k"})", std::nullopt, "invalid value: integer `-1`, expected u32"},
      {R"({"protocol_version":4294967296,"kind":"k"})", std::nullopt,
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"protocol_version":1.0,"kind":"k"})", std::nullopt},
      {R"({"protocol_version":1,"kind":5})", std::nullopt, "invalid type: integer `5`, expected a string"},
      {R"({"protocol_version":1,"kind":"k","kind":"k"})", std::nullopt, "duplicate field `kind`"},
      {R"({"protocol_version":1,"kind":"k"} x)", std::nullopt},
      {R"({"protocol_version":1,"kind":"k"}{})", std::nullopt},
      {R"(null)", std::nullopt, "invalid type: null, expected struct Envelope"},
      {"", std::nullopt},
      {std::string("{\"protocol_version\":1,\"kind\":\"k\"}\0", 34), std::nullopt},
      {"{\"protocol_version\":1,\"kind\":\"\xff\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    MemReader r(frame_bytes(c.body));
    auto env = codec::read_frame(r);
    if (c.want) {
      ASSERT_TRUE(env.has_value()) << c.body << ": " << env.error().text;
      EXPECT_EQ(*env, *c.want) << c.body;
      EXPECT_EQ(env->payload.dump(), c.want->payload.dump()) << c.body;  // key order too
    } else {
      // ASSERT ends the whole test here, not just this row, because error() may not be called on a
      // result that holds a value.
      ASSERT_FALSE(env.has_value()) << c.body;
      EXPECT_EQ(env.error().kind, IoKind::InvalidData) << c.body;
      if (!c.error.empty()) {
        EXPECT_EQ(env.error().text, c.error) << c.body;
      }
    }
  }
}

// A MemReader that notes, at every read, how much more heap is in use than when it was
// made: what the frame reader holds while it waits for the bytes.
class HeapWatchingReader final : public BlockingReader {
 public:
  // `inner_` is declared before `base_` and so is set first: the baseline already includes the
  // stream's own bytes, which then do not count as growth.
  explicit HeapWatchingReader(std::string bytes) : inner_(std::move(bytes)), base_(heap_in_use()) {}
  Status read_exact(std::span<uint8_t> out) override {
    // Measured before the bytes are handed over, when the caller has already sized its buffer for
    // this read.
    const size_t now = heap_in_use();
    // The heap may have shrunk below the baseline, and the unsigned difference would then wrap to
    // a huge number.
    most_held = std::max(most_held, now > base_ ? now - base_ : 0);
    return inner_.read_exact(out);
  }
  size_t most_held = 0;

 private:
  static size_t heap_in_use() {
    const struct mallinfo2 m = mallinfo2();
    // Large blocks are mapped on their own and are missing from uordblks, so a 16 MiB buffer could
    // go unseen if only one of the two were counted.
    return m.uordblks + m.hblkhd;  // arena chunks in use, and mmapped ones
  }
  MemReader inner_;
  size_t base_;
};

TEST(Codec, AnnouncedLengthAloneCommitsLittle) {
  // Ten bytes of a 16 MiB frame, then the peer is gone: the same end-of-stream error as
  // ever, with no 16 MiB buffer behind it.
  const std::string announced = std::string("\x01\x00\x00\x00", 4) + "0123456789";
  HeapWatchingReader r(announced);
  auto env = codec::read_frame(r);
  ASSERT_FALSE(env.has_value());
  MemReader plain(announced);
  EXPECT_EQ(env.error(), codec::read_frame(plain).error());
  EXPECT_EQ(env.error().kind, IoKind::Closed);
  // The first body read asks for 64 KiB, well under this bound, while a buffer of the announced 16
  // MiB would be far over it.
  EXPECT_LT(r.most_held, size_t{1} << 20);

  // A whole frame of the largest size still reads, its buffer grown as it arrives.
  const std::string big = written(envelope_with_body(codec::MAX_FRAME_LEN));
  // The buffer starts at 64 KiB and doubles with each later read, reaching 16 MiB on the ninth
  // body read.
  HeapWatchingReader whole(big);
  auto back = codec::read_frame(whole);
  ASSERT_TRUE(back.has_value()) << back.error().text;
  EXPECT_EQ(back->payload.get_ref<const std::string&>().size(), codec::MAX_FRAME_LEN - 46);
}

TEST(Codec, TextThatIsNotUtf8IsNotWritten) {
  MemWriter w;
  // The byte 0xff never occurs in UTF-8. The refusal comes while the body is being assembled, so
  // nothing has reached the writer yet.
  auto s = codec::write_frame(w, Envelope("output", std::string("\xff")));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind, IoKind::InvalidData);
  EXPECT_TRUE(w.bytes.empty());
}

// ------------------------------------------------------------ hello

TEST(Hello, CheckTestsTheVersionBeforeTheRole) {
  struct Case {
    uint32_t version;
    Role role;
    std::string error;  // empty: accepted
  };
  // There is a lowest version but no highest: even 4294967295 passes. The row with version 0 and
  // the wrong role fails both tests and must report the version, which fixes their order.
  const std::vector<Case> cases = {
      {1, Role::Brain, ""},
      {2, Role::Brain, ""},
      {4294967295u, Role::Brain, ""},
      {0, Role::Brain, "peer protocol version 0 below minimum supported 1"},
      {0, Role::Broker, "peer protocol version 0 below minimum supported 1"},
      {1, Role::Broker, "expected peer role Brain, got Broker"},
  };
  for (const auto& c : cases) {
    // The constructor fills in this side's own version, so the row's version has to be set
    // afterwards.
    Hello h(c.role);
    h.protocol_version = c.version;
    auto r = h.check(Role::Brain);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.version;
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  EXPECT_EQ(HelloRejection(HelloRejection::IncompatibleVersion{0, 1}).debug(),
            "IncompatibleVersion { peer: 0, min_supported: 1 }");
  EXPECT_EQ(HelloRejection(HelloRejection::UnexpectedRole{Role::Brain, Role::Broker}).debug(),
            "UnexpectedRole { expected: Brain, got: Broker }");
  EXPECT_EQ(Hello(Role::Broker).protocol_version, 1u);
}

TEST(Hello, ReadHelloRefusals) {
  struct Case {
    std::string body;
    std::string error;  // empty: accepted
  };
  // The envelope's version, 9 in one row, is not judged; only the payload's is. The kind is tested
  // before the payload is decoded, so "spawn" with a null payload is reported as a wrong kind. Of
  // a repeated role the last counts, a missing payload reads as null, and control characters in a
  // quoted kind are escaped.
  const std::vector<Case> cases = {
      {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":2,"role":"brain","x":1}})", ""},
      {R"({"protocol_version":9,"kind":"hello","payload":[4294967295,"brain"]})", ""},
      {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"broker","role":"brain"}})", ""},
      {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":{"brain":null}}})", ""},
      {R"({"protocol_version":1,"kind":"spawn","payload":null})", R"(expected hello frame, got kind "spawn")"},
      {R"({"protocol_version":1,"kind":"Hello"})", R"(expected hello frame, got kind "Hello")"},
      {R"({"protocol_version":1,"kind":"a\"b\\c\n\u0001"})", R"(expected hello frame, got kind "a\"b\\c\n\u{1}")"},
      {R"({"protocol_version":1,"kind":"hello"})", "invalid type: null, expected struct Hello"},
      {R"({"protocol_version":1,"kind":"hello","payload":"brain"})",
       "invalid type: string \"brain\", expected struct Hello"},
      {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1}})", "missing field `role`"},
      {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"Brain"}})",
       "unknown variant `Brain`, expected one of `broker`, `brain`"},
      {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":-1,"role":"brain"}})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":0,"role":"broker"}})",
       "peer protocol version 0 below minimum supported 1"},
      {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"broker"}})",
       "expected peer role Brain, got Broker"},
  };
  for (const auto& c : cases) {
    MemReader r(frame_bytes(c.body));
    auto h = transport::read_hello(r, Role::Brain);
    if (c.error.empty()) {
      EXPECT_TRUE(h.has_value()) << c.body << ": " << h.error().text;
    } else {
      ASSERT_FALSE(h.has_value()) << c.body;
      // Refusals of every sort in the table share the InvalidData kind, so only the text tells
      // them apart.
      EXPECT_EQ(h.error(), (IoError{IoKind::InvalidData, c.error})) << c.body;
    }
  }
  MemReader closed("");
  // A peer that leaves before its hello keeps the stream's own Closed kind and is not reported as
  // a bad hello.
  EXPECT_EQ(transport::read_hello(closed, Role::Brain).error().kind, IoKind::Closed);
}

}  // namespace
}  // namespace kov
