/*
 * Tests the pairing frames first as plain bytes, then over an in-memory pipe. The byte tests build
 * bodies by hand with B and compare the decoded frame or the exact error, send frames through
 * encode and decode, and check length limits, abort reasons, peer keys and the code text. The
 * helpers seed_head, seed_frame and member share their fixed values, so that a body built by hand
 * equals the frame built in C++. The stream tests use PairStream, which gives a runtime and a
 * connected pipe.
 */
#include "kov/pairing/wire.hpp"

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kov/base/hex.hpp"
#include "kov/runtime/pipe.hpp"
#include "kov/runtime/runtime.hpp"

namespace kov {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds frame bodies byte by byte.
struct B {
  Bytes b;
  B& u8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  B& u32(uint32_t v) {
    // Highest byte first: the shifts 24, 16, 8 and 0 write 65537 as 00 01 00 01.
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
    return *this;
  }
  B& u64(uint64_t v) {
    for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
    return *this;
  }
  B& raw(std::string_view s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  B& fill(size_t n, uint8_t v) {
    b.insert(b.end(), n, v);
    return *this;
  }
  // Writes the true length. A case that needs a false one pairs u32 with raw: u32(10).raw("home")
  // claims 10 bytes and holds 4.
  B& text(std::string_view s) { return u32(static_cast<uint32_t>(s.size())).raw(s); }
  // One Seed member with the given items.
  B& member(std::string_view pk, std::string_view label, std::string_view mid, std::string_view addr,
            std::string_view seen, uint64_t lease) {
    // The order has to match read_roster. The address goes in as the caller's text, so a case can
    // pass JSON that does not parse.
    return text(pk).text(label).text(mid).text(addr).text(seen).u64(lease);
  }
  operator Bytes() const { return b; }
};

// The kind byte, a seed of 20 bytes and epoch 9, 29 bytes in all. A Seed body may end here, and
// cases append counts and lists to it.
B seed_head() { return B().u8(7).fill(20, 0xab).u64(9); }

// The frame that seed_head() decodes to, with the lists a case adds; the values of both have to
// change together.
PairFrame::Seed seed_frame(std::vector<RosterEntry> members = {}, std::vector<Tombstone> tombs = {}) {
  PairFrame::Seed s;
  s.seed.fill(0xab);
  s.epoch = 9;
  s.members = std::move(members);
  s.tombstones = std::move(tombs);
  return s;
}

// Label, machine id, last_seen and lease epoch repeat the arguments that the accepted cases give
// to B::member, so the two compare equal. The subnet stays at its default, since the wire does not
// carry it.
RosterEntry member(std::string pk, std::optional<json::Value> addr = std::nullopt) {
  RosterEntry e;
  e.pubkey_hex = std::move(pk);
  e.label = "laptop";
  e.machine_id = "m1";
  e.address = std::move(addr);
  e.last_seen = "1700000000";
  e.lease_epoch = 4;
  return e;
}

PairTag tag_of(uint8_t v) {
  PairTag t;
  t.fill(v);
  return t;
}

TEST(PairWire, DecodeTable) {
  // A field of the greatest allowed length. It passes here because decode looks at the fields
  // only; the whole body, 1 + 4 + 65,536 + 8 bytes, would be too long for frame_length.
  const std::string big(65536, 'a');
  struct Case {
    const char* what;
    Bytes body;
    std::optional<PairFrame> frame;  // or the protocol error below
    std::string error = {};
  };
  // Several short bodies miss a single byte: a value of 7 bytes instead of 8, a tag of 31 instead
  // of 32. In "spake2 extra" the 33 bytes are a tag of 32 and one that is ignored; the single byte
  // of "hello with one byte after the step" is not ignored, as it begins an intro. Where a length
  // is too great and the text is not UTF-8 either, the length is what gets reported.
  const Case cases[] = {
      {"empty body", B(), std::nullopt, "frame truncated"},
      {"kind 8", B().u8(8), std::nullopt, "unknown frame tag 8"},
      {"kind 9", B().u8(9).u64(0), std::nullopt, "unknown frame tag 9"},
      {"kind 255", B().u8(255), std::nullopt, "unknown frame tag 255"},
      // Abort
      {"abort", B().u8(0).u8(2).u64(30), PairFrame::abort(AbortReason::RateLimited, 30)},
      {"abort with an unknown reason", B().u8(0).u8(7).u64(0), PairFrame{PairFrame::Abort{7, 0}}},
      {"abort without value", B().u8(0).u8(1).fill(7, 0), std::nullopt, "frame truncated"},
      // Hello
      {"hello without intro", B().u8(1).text("home").u64(5), PairFrame{PairFrame::Hello{"home", 5, std::nullopt}}},
      {"hello with intro", B().u8(1).text("home").u64(5).text("laptop").text("mid"),
       PairFrame{PairFrame::Hello{"home", 5, JoinerIntro{"laptop", "mid"}}}},
      {"hello with empty intro", B().u8(1).text("").u64(0).text("").text(""),
       PairFrame{PairFrame::Hello{"", 0, JoinerIntro{"", ""}}}},
      {"hello with a label but no machine id", B().u8(1).text("home").u64(5).text("laptop"), std::nullopt,
       "frame truncated"},
      {"hello with one byte after the step", B().u8(1).text("home").u64(5).u8(0), std::nullopt, "frame truncated"},
      {"hello without step", B().u8(1).text("home").u32(0), std::nullopt, "frame truncated"},
      {"hello with a short name", B().u8(1).u32(10).raw("home"), std::nullopt, "frame truncated"},
      {"hello name not utf-8", B().u8(1).text("ho\xffme").u64(5), std::nullopt, "subnet name not utf-8"},
      {"hello name surrogate", B().u8(1).text("\xed\xa0\x80").u64(5), std::nullopt, "subnet name not utf-8"},
      {"hello label not utf-8", B().u8(1).text("home").u64(5).text("\xc0\xaf").text("m"), std::nullopt,
       "intro label not utf-8"},
      {"hello machine id not utf-8", B().u8(1).text("home").u64(5).text("l").text("\x80"), std::nullopt,
       "intro machine id not utf-8"},
      {"field of 65,536 bytes", B().u8(1).text(big).u64(1), PairFrame{PairFrame::Hello{big, 1, std::nullopt}}},
      {"field of 65,537 bytes", B().u8(1).u32(65537).raw(big).raw("a").u64(1), std::nullopt,
       "field length out of range"},
      {"field length checked before the bytes", B().u8(1).u32(0xffffffff), std::nullopt,
       "field length out of range"},
      {"utf-8 checked after the length", B().u8(1).u32(65537).raw("\xff"), std::nullopt,
       "field length out of range"},
      // Announce, Spake1, Spake2, Confirm
      {"announce", B().u8(2).u64(0x0102030405060708), PairFrame{PairFrame::Announce{0x0102030405060708}}},
      {"announce short", B().u8(2).fill(7, 0), std::nullopt, "frame truncated"},
      {"spake1", B().u8(3).u32(3).raw("A12"), PairFrame{PairFrame::Spake1{{'A', '1', '2'}}}},
      {"spake1 empty message", B().u8(3).u32(0), PairFrame{PairFrame::Spake1{{}}}},
      {"spake1 without length", B().u8(3).u8(0), std::nullopt, "frame truncated"},
      {"spake2", B().u8(4).u32(1).raw("B").fill(32, 0x5c), PairFrame{PairFrame::Spake2{{'B'}, tag_of(0x5c)}}},
      {"spake2 short tag", B().u8(4).u32(1).raw("B").fill(31, 0x5c), std::nullopt, "frame truncated"},
      {"confirm", B().u8(5).fill(32, 1), PairFrame{PairFrame::Confirm{tag_of(1)}}},
      {"confirm short", B().u8(5).fill(31, 1), std::nullopt, "frame truncated"},
      // Done
      {"done 0", B().u8(6).u8(0), PairFrame{PairFrame::Done{false}}},
      {"done 1", B().u8(6).u8(1), PairFrame{PairFrame::Done{true}}},
      {"done 2 reads as accepted", B().u8(6).u8(2), PairFrame{PairFrame::Done{true}}},
      {"done without byte", B().u8(6), std::nullopt, "frame truncated"},
      // Seed
      {"seed ending after its epoch", seed_head(), PairFrame{seed_frame()}},
      {"seed short", B().u8(7).fill(20, 0xab).fill(7, 0), std::nullopt, "frame truncated"},
      {"seed with both counts 0", seed_head().u32(0).u32(0), PairFrame{seed_frame()}},
      {"seed without tombstone count", seed_head().u32(0), std::nullopt, "frame truncated"},
      {"seed with a partial count", seed_head().u8(0), std::nullopt, "frame truncated"},
      {"seed member without address",
       seed_head().u32(1).member("aa", "laptop", "m1", "", "1700000000", 4).u32(1).text("bb").text("17"),
       PairFrame{seed_frame({member("aa")}, {Tombstone{"bb", "", "17"}})}},
      {"seed member with address",
       seed_head().u32(1).member("aa", "laptop", "m1", R"({"id":"x","addrs":[]})", "1700000000", 4).u32(0),
       PairFrame{seed_frame({member("aa", json::Value::parse(R"({"id":"x","addrs":[]})"))})}},
      {"seed member address not json",
       seed_head().u32(1).member("aa", "laptop", "m1", "{", "1700000000", 4).u32(0), std::nullopt,
       "roster address not json"},
      {"seed member count beyond the body", seed_head().u32(0xffffffff).member("aa", "l", "m", "", "1", 1),
       std::nullopt, "frame truncated"},
      {"seed tombstone count beyond the body", seed_head().u32(0).u32(0xffffffff), std::nullopt, "frame truncated"},
      {"roster pubkey", seed_head().u32(1).member("\xff", "l", "m", "", "1", 1).u32(0), std::nullopt,
       "roster pubkey not utf-8"},
      {"roster label", seed_head().u32(1).member("a", "\xff", "m", "", "1", 1).u32(0), std::nullopt,
       "roster label not utf-8"},
      {"roster machine_id", seed_head().u32(1).member("a", "l", "\xff", "", "1", 1).u32(0), std::nullopt,
       "roster machine_id not utf-8"},
      {"roster last_seen", seed_head().u32(1).member("a", "l", "m", "", "\xff", 1).u32(0), std::nullopt,
       "roster last_seen not utf-8"},
      {"tombstone pubkey", seed_head().u32(0).u32(1).text("\xff").text("1"), std::nullopt,
       "tombstone pubkey not utf-8"},
      {"tombstone stamp", seed_head().u32(0).u32(1).text("a").text("\xff"), std::nullopt,
       "tombstone stamp not utf-8"},
      {"member lease epoch short", seed_head().u32(1).text("a").text("l").text("m").text("").text("1").fill(7, 0),
       std::nullopt, "frame truncated"},
      // Bytes after the last field are ignored, for every kind.
      {"abort extra", B().u8(0).u8(1).u64(0).raw("xyz"), PairFrame::abort(AbortReason::Busy, 0)},
      {"hello extra after intro", B().u8(1).text("h").u64(1).text("l").text("m").raw("junk"),
       PairFrame{PairFrame::Hello{"h", 1, JoinerIntro{"l", "m"}}}},
      {"announce extra", B().u8(2).u64(1).u8(9), PairFrame{PairFrame::Announce{1}}},
      {"spake1 extra", B().u8(3).u32(0).u8(9), PairFrame{PairFrame::Spake1{{}}}},
      {"spake2 extra", B().u8(4).u32(0).fill(33, 2), PairFrame{PairFrame::Spake2{{}, tag_of(2)}}},
      {"confirm extra", B().u8(5).fill(40, 3), PairFrame{PairFrame::Confirm{tag_of(3)}}},
      {"done extra", B().u8(6).u8(0).u8(1), PairFrame{PairFrame::Done{false}}},
      {"seed extra", seed_head().u32(0).u32(0).raw("zz"), PairFrame{seed_frame()}},
  };
  for (const auto& c : cases) {
    auto got = PairFrame::decode(c.body);
    if (c.frame) {
      // got.error() is evaluated only when the assertion fails, so it is not read from a result
      // that holds a frame.
      ASSERT_TRUE(got) << c.what << ": " << got.error().message();
      EXPECT_EQ(*got, *c.frame) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what << " decoded as " << got->name();
      EXPECT_EQ(got.error(), PairError::protocol(c.error)) << c.what << ": " << got.error().message();
    }
  }
}

TEST(PairWire, EveryFrameRoundTrips) {
  json::Value addr = json::Value::parse(R"({"id":"ab","addrs":["127.0.0.1:4433"]})");
  // Some values sit at edges: the greatest epoch, a step of 0, a name with a two-byte character, a
  // member with and one without an address. The Tombstone has an empty middle field, the subnet,
  // because that is what decoding gives back.
  const PairFrame frames[] = {
      {PairFrame::Hello{"home", 56'666'666, std::nullopt}},
      {PairFrame::Hello{"h\xc3\xa9me", 0, JoinerIntro{"laptop", std::string(64, 'f')}}},
      {PairFrame::Announce{UINT64_MAX}},
      {PairFrame::Spake1{Bytes(33, 'A')}},
      {PairFrame::Spake2{Bytes(33, 'B'), tag_of(7)}},
      {PairFrame::Confirm{tag_of(8)}},
      {PairFrame::Done{true}},
      {PairFrame::Done{false}},
      {seed_frame()},
      {seed_frame({member("aa", addr), member("bb")}, {Tombstone{"cc", "", "1700000000123"}})},
      PairFrame::abort(AbortReason::Busy, 0),
      PairFrame::abort(AbortReason::RateLimited, 3600),
      PairFrame::abort(AbortReason::JoinerRejected, 0),
  };
  for (const auto& f : frames) {
    Bytes wire = wire::framed(f.encode());
    auto len = wire::frame_length(std::span<const uint8_t, 4>(wire.data(), 4));
    ASSERT_TRUE(len) << f.name();
    ASSERT_EQ(*len, wire.size() - 4) << f.name();
    auto back = PairFrame::decode(std::span(wire).subspan(4));
    ASSERT_TRUE(back) << f.name() << ": " << back.error().message();
    EXPECT_EQ(*back, f) << f.name();
  }
  // Exact bytes of one Abort, and a Seed that always carries both counts.
  EXPECT_EQ(hex::encode(wire::framed(PairFrame::abort(AbortReason::RateLimited, 30).encode())),
            "0000000a" "00" "02" "000000000000001e");
  // Kind 07, the seed, epoch 9, then a zero count for members and one for tombstones. The decoder
  // would also take a body without the counts, so the round trip alone does not show that encode
  // writes them.
  EXPECT_EQ(hex::encode(PairFrame{seed_frame()}.encode()),
            "07" + hex::encode(Bytes(20, 0xab)) + "0000000000000009" +
                "00000000" "00000000");
  // An address that is absent or null travels as an empty field.
  RosterEntry null_addr = member("aa", json::Value(nullptr));
  // A null address and an absent one give the same bytes, so the difference is lost on the way:
  // the null comes back as std::nullopt.
  auto body = PairFrame{seed_frame({null_addr})}.encode();
  auto back = PairFrame::decode(body);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<PairFrame::Seed>(back->v).members.at(0).address, std::nullopt);
  EXPECT_EQ(body, PairFrame{seed_frame({member("aa")})}.encode());
}

TEST(PairWire, FrameLengths) {
  struct Case {
    uint32_t len;
    std::string error;  // empty: accepted
  };
  // Both ends of the range and their neighbours outside it, 0 and 65,537; the last case shows that
  // the greatest u32 is read as unsigned.
  const Case cases[] = {
      {0, "frame length 0 out of range"},
      {1, ""},
      {65536, ""},
      {65537, "frame length 65537 out of range"},
      {0xffffffff, "frame length 4294967295 out of range"},
  };
  for (const auto& c : cases) {
    Bytes prefix = B().u32(c.len);
    auto r = wire::frame_length(std::span<const uint8_t, 4>(prefix.data(), 4));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.len;
      EXPECT_EQ(*r, c.len);
    } else {
      ASSERT_FALSE(r) << c.len;
      EXPECT_EQ(r.error(), PairError::protocol(c.error));
    }
  }
}

TEST(PairWire, ErrorsAndAborts) {
  struct Case {
    uint8_t reason;
    uint64_t value;
    PairError want;
    std::string message;
  };
  // Reason 6 comes with the value 9 to show that the value is ignored there; 0, 7 and 255 are
  // bytes that no AbortReason has.
  const Case aborts[] = {
      {1, 0, {RateLimitRefusal::busy()}, "pairing refused: a pairing ceremony is already active for this subnet"},
      {2, 30, {RateLimitRefusal::retry_after(30)}, "pairing refused: pairing rate-limited \xE2\x80\x94 retry in 30s"},
      {3, 0, {PairError::StepOutsideWindow{}}, "pairing rejected: TOTP step outside the \xC2\xB1" "1 window"},
      {4, 0, {PairError::UnknownSubnet{"home"}}, "pairing rejected: unknown subnet home"},
      {5, 0, {SpakeError::confirm_failed()}, "key confirmation failed \xE2\x80\x94 pairing aborted"},
      {6, 9, {SpakeError::confirm_failed()}, "key confirmation failed \xE2\x80\x94 pairing aborted"},
      {7, 0, PairError::protocol("unknown abort reason 7"), "pairing wire protocol error: unknown abort reason 7"},
      {0, 0, PairError::protocol("unknown abort reason 0"), "pairing wire protocol error: unknown abort reason 0"},
      {255, 0, PairError::protocol("unknown abort reason 255"),
       "pairing wire protocol error: unknown abort reason 255"},
  };
  for (const auto& c : aborts) {
    // "home" is the name the joiner asked for; it shows up in the result for reason 4 alone.
    PairError got = PairError::from_abort(c.reason, c.value, "home");
    EXPECT_EQ(got, c.want) << int(c.reason);
    EXPECT_EQ(got.message(), c.message) << int(c.reason);
  }
  EXPECT_EQ(PairError::io("read len", IoError{IoKind::Closed, "stream reset"}).message(),
            "pairing wire io: read len: stream reset");
  EXPECT_EQ(PairError{SpakeError::handshake("message length 3 is not 33")}.message(),
            "SPAKE2 handshake failed: message length 3 is not 33");
  EXPECT_EQ(wire::expected_frame("Spake1", PairFrame::abort(AbortReason::Busy, 0)),
            PairError::protocol("expected Spake1, got Abort"));
  // The frame is named by its place in the variant, which for Seed is 6 while its kind byte is 7.
  EXPECT_EQ(wire::expected_frame("Hello", PairFrame{PairFrame::Seed{}}).message(),
            "pairing wire protocol error: expected Hello, got Seed");
}

TEST(PairWire, PeerKeyFromTheRemoteId) {
  Identity::Secret secret;
  secret.fill(5);
  PublicKey key = Identity::from_secret_bytes(secret).public_key();
  auto got = wire::peer_key(key.as_bytes());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, key);
  // An Ed25519 key is encoded as y in little-endian order, so 2 in the first byte and zeros after
  // it mean y = 2.
  quic::KeyBytes not_a_point{};
  not_a_point[0] = 2;  // y = 2 is not on the curve
  auto refused = wire::peer_key(not_a_point);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), PairError::protocol("invalid remote id: invalid ed25519 public key"));
}

TEST(PairWire, CodeTextKeepsLeadingZeros) {
  totp::Seed secret;
  std::memcpy(secret.data(), "12345678901234567890", secret.size());
  EXPECT_EQ(wire::code_text(secret, 1), "287082");
  // Looks for the first step whose code is below 100,000. Such a code has at most five digits, so
  // its text has to begin with an added zero.
  uint64_t step = 0;
  while (totp::code(secret, step, 6) >= 100000) ++step;
  EXPECT_EQ(wire::code_text(secret, step), fmt::format("{:06}", totp::code(secret, step, 6)));
  EXPECT_EQ(wire::code_text(secret, step).size(), 6u);
  EXPECT_EQ(wire::code_text(secret, step)[0], '0');
}

}  // namespace
}  // namespace kov

// ---------------------------------------------------------------- stream operations

namespace kov {
namespace {

using namespace std::chrono_literals;

// near_ and far_ are the two ends of one pipe: what near_'s writer sends, far_'s reader receives.
// run() drives a single operation to its end on the runtime while the test waits.
class PairStream : public testing::Test {
 protected:
  void SetUp() override { fresh(); }
  // A new runtime and pipe.
  void fresh() {
    // The old ends go before the old runtime. The members are destroyed in that order too, because
    // rt_ is declared first.
    near_ = {};
    far_ = {};
    rt_.reset();
    auto rt = Runtime::start(1, "pair-test");
    ASSERT_TRUE(rt);
    rt_ = std::move(*rt);
    auto [a, b] = pipe::duplex();
    near_ = std::move(a);
    far_ = std::move(b);
  }
  // Runs the work on the runtime with a deadline; a hang fails the test.
  template <class T>
  T run(asio::awaitable<T> work) {
    auto r = rt_->block_on(std::move(work), 5000ms);
    // Throws because a fatal ASSERT cannot be used in a function that returns a value; the test
    // framework reports the exception as a failure.
    if (!r) throw std::runtime_error("stream operation timed out");
    return std::move(*r);
  }
  // Takes the bytes by value, so that the coroutine holds them itself for as long as the write
  // lasts.
  asio::awaitable<Status> write_raw(Bytes b) { co_return co_await near_.writer->write_all(b); }
  asio::awaitable<Status> finish_near() { co_return co_await near_.writer->finish(); }

  std::unique_ptr<Runtime> rt_;
  PipeEnd near_, far_;
};

TEST_F(PairStream, FramesTravelWhole) {
  PairFrame hello{PairFrame::Hello{"home", 7, JoinerIntro{"laptop", "m"}}};
  Bytes body = hello.encode();
  // The write has ended before the read begins, so the pipe has to hold this small frame in
  // between.
  ASSERT_TRUE(run(wire::write_frame(*near_.writer, body)));
  auto got = run(wire::read_frame(*far_.reader));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, hello);

  // An abort ends the sender's half after the frame: exact bytes, then the end.
  ASSERT_TRUE(run(wire::send_abort(*near_.writer, AbortReason::RateLimited, 30)));
  // read_to_end can return because send_abort finished the half; the end of the stream is what it
  // waits for.
  auto rest = run(far_.reader->read_to_end(1024));
  ASSERT_TRUE(rest);
  EXPECT_EQ(hex::encode(*rest), "0000000a" "00" "02" "000000000000001e");
  // The half is finished, so the next abort fails at its first write, the length, and send_abort
  // passes that error on.
  auto after = run(wire::send_abort(*near_.writer, AbortReason::Busy, 0));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().v.index(), 0u) << after.error().message();  // Io
  EXPECT_TRUE(after.error().message().starts_with("pairing wire io: write len: ")) << after.error().message();
}

TEST_F(PairStream, ReadFailures) {
  struct Case {
    const char* what;
    Bytes bytes;  // written, then the stream is finished
    std::string message;
  };
  // The cases go through the stages in order: the length, its range, the body, the decoding.
  // "short body" announces 10 bytes and sends 3, and the count in the error covers the body alone,
  // not the 4 bytes before it.
  const Case cases[] = {
      {"nothing", B(), "pairing wire io: read len: stream finished early (0 bytes read)"},
      {"part of a length", B().u8(0).u8(0), "pairing wire io: read len: stream finished early (2 bytes read)"},
      {"length 0", B().u32(0), "pairing wire protocol error: frame length 0 out of range"},
      {"length 65,537", B().u32(65537), "pairing wire protocol error: frame length 65537 out of range"},
      {"short body", B().u32(10).u8(0).u8(1).u8(0), "pairing wire io: read body: stream finished early (3 bytes read)"},
      {"undecodable body", B().u32(1).u8(9), "pairing wire protocol error: unknown frame tag 9"},
  };
  for (const auto& c : cases) {
    // A finished half takes no more writes, so each case needs a new pipe.
    fresh();
    ASSERT_TRUE(run(write_raw(c.bytes))) << c.what;
    ASSERT_TRUE(run(finish_near())) << c.what;
    auto got = run(wire::read_frame(*far_.reader));
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().message(), c.message) << c.what;
  }
  // A body of exactly 65,536 bytes is read (and decoded).
  fresh();
  // The body also holds the kind byte, the name's length and the step: 65,536 - 1 - 4 - 8 leaves
  // 65,523 characters.
  std::string name(65536 - 1 - 4 - 8, 'n');
  Bytes body = PairFrame{PairFrame::Hello{name, 1, std::nullopt}}.encode();
  ASSERT_EQ(body.size(), 65536u);
  // The writer runs as a task of its own, so that the reader can empty the pipe while it writes.
  // Writer and body are parameters, not captures: parameters live in the coroutine, whereas
  // captures would go with the temporary lambda.
  rt_->spawn([](ByteWriter& w, Bytes body) -> asio::awaitable<void> {
    (void)co_await wire::write_frame(w, body);
  }(*near_.writer, body));
  auto got = run(wire::read_frame(*far_.reader));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(std::get<PairFrame::Hello>(got->v).subnet, name);
}

TEST_F(PairStream, WriteToAGoneReader) {
  // With the reader gone the write of the length already fails, so the step in the error is "write
  // len" and the body is never tried.
  far_.reader.reset();
  auto r = run(wire::write_frame(*near_.writer, PairFrame{PairFrame::Done{true}}.encode()));
  ASSERT_FALSE(r);
  // The transport's error is kept whole under the step's name, its kind too.
  EXPECT_EQ(r.error(), PairError::io("write len", IoError{IoKind::Closed, "broken pipe"}));
  EXPECT_EQ(r.error().message(), "pairing wire io: write len: broken pipe");
}

}  // namespace
}  // namespace kov
