// The bytes of a pairing ceremony's stream: the eight frames, their decoder with its
// error texts, the abort reasons and the ceremony error PairError.
//
// A frame is a u32 big-endian body length (1 to 65,536) and the body: a kind byte and the
// kind's fields, integers big-endian, variable items as "fields" (a u32 length of at most
// 65,536 and the bytes), "texts" being fields that must be UTF-8. The decoder builds the
// whole frame before returning it, never reserves memory from a count it read, and
// ignores bytes after the last field.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <asio.hpp>

#include "kov/base/result.hpp"
#include "kov/pairing/ratelimit.hpp"
#include "kov/pairing/spake.hpp"
#include "kov/pairing/totp.hpp"
#include "kov/pairing/transcript.hpp"
#include "kov/quic/quic.hpp"
#include "kov/runtime/bytestream.hpp"
#include "kov/store/roster.hpp"

namespace kov {

// The joiner's optional self-description at the end of Hello.
struct JoinerIntro {
  std::string label;
  std::string machine_id;
  friend bool operator==(const JoinerIntro&, const JoinerIntro&) = default;
};

// The reason byte of an Abort frame.
enum class AbortReason : uint8_t {
  Busy = 1,               // a ceremony for the subnet is under way (value 0)
  RateLimited = 2,        // locked after failures (value: seconds until admitted)
  StepOutsideWindow = 3,  // the joiner's step is more than 1 from the responder's
  UnknownSubnet = 4,      // the responder holds no subnet of that name
  ResponderFailed = 5,    // stored seed undecodable or the responder's exchange failed
  JoinerRejected = 6,     // the joiner could not finish or verify the responder's tag
};

// The error of one ceremony.
struct PairError {
  struct Io {
    // The transport's error, whole, its text led by the step that failed ("read len: {}",
    // "write body: {}", ...).
    IoError cause;
    friend bool operator==(const Io&, const Io&) = default;
  };
  struct Protocol {
    std::string text;
    friend bool operator==(const Protocol&, const Protocol&) = default;
  };
  struct StepOutsideWindow {
    friend bool operator==(const StepOutsideWindow&, const StepOutsideWindow&) = default;
  };
  struct UnknownSubnet {
    std::string subnet;
    friend bool operator==(const UnknownSubnet&, const UnknownSubnet&) = default;
  };
  using Variant = std::variant<Io, Protocol, RateLimitRefusal, StepOutsideWindow, UnknownSubnet, SpakeError>;
  Variant v;

  // The transport error `e` of a step ("read len", "open_bi", ...): "{step}: {e's text}",
  // with e's kind and OS code.
  static PairError io(std::string_view step, const IoError& e);
  static PairError protocol(std::string text) { return {Protocol{std::move(text)}}; }

  // "pairing wire io: {}", "pairing wire protocol error: {}", "pairing refused: {}",
  // "pairing rejected: TOTP step outside the ±1 window", "pairing rejected: unknown
  // subnet {}", or the SpakeError's own message.
  std::string message() const;

  // The joiner's reading of a received Abort: 1 Busy, 2 RetryAfter(value), 3 step outside
  // the window, 4 unknown subnet (the name the joiner asked for), 5 and 6 a failed key
  // confirmation, any other byte Protocol("unknown abort reason {}").
  static PairError from_abort(uint8_t reason, uint64_t value, std::string_view subnet);

  friend bool operator==(const PairError&, const PairError&) = default;
};

template <class T>
using PairResult = std::expected<T, PairError>;

// The eight frames, declared in this order; wire kinds: Abort 0, Hello 1 ... Seed 7.
struct PairFrame {
  struct Hello {
    std::string subnet;
    uint64_t step = 0;  // the joiner's time step
    std::optional<JoinerIntro> intro;
    friend bool operator==(const Hello&, const Hello&) = default;
  };
  struct Announce {
    uint64_t epoch = 0;  // the responder's subnet record epoch
    friend bool operator==(const Announce&, const Announce&) = default;
  };
  struct Spake1 {
    std::vector<uint8_t> msg_a;
    friend bool operator==(const Spake1&, const Spake1&) = default;
  };
  struct Spake2 {
    std::vector<uint8_t> msg_b;
    PairTag tag{};  // the responder's confirmation tag
    friend bool operator==(const Spake2&, const Spake2&) = default;
  };
  struct Confirm {
    PairTag tag{};  // the joiner's confirmation tag
    friend bool operator==(const Confirm&, const Confirm&) = default;
  };
  struct Done {
    bool ok = false;  // any non-zero byte reads as accepted
    friend bool operator==(const Done&, const Done&) = default;
  };
  // The subnet handed to an admitted joiner. Members and tombstones travel without their
  // subnet and decode with an empty one. The seed is wiped when the frame is dropped.
  struct Seed {
    totp::Seed seed{};
    uint64_t epoch = 0;
    std::vector<RosterEntry> members;
    std::vector<Tombstone> tombstones;

    Seed() = default;
    Seed(const Seed&) = default;
    Seed(Seed&&) = default;
    Seed& operator=(const Seed&) = default;
    Seed& operator=(Seed&&) = default;
    ~Seed() { crypto::wipe(seed); }
    friend bool operator==(const Seed&, const Seed&) = default;
  };
  struct Abort {
    uint8_t reason = 0;  // an AbortReason; other bytes decode and are refused by from_abort
    uint64_t value = 0;
    friend bool operator==(const Abort&, const Abort&) = default;
  };
  using Variant = std::variant<Hello, Announce, Spake1, Spake2, Confirm, Done, Seed, Abort>;
  Variant v;

  static PairFrame abort(AbortReason reason, uint64_t value) {
    return {Abort{static_cast<uint8_t>(reason), value}};
  }

  // The body: kind byte and fields. Field lengths are not checked against the limit.
  std::vector<uint8_t> encode() const;
  // A body to a frame, or Protocol("frame truncated" | "unknown frame tag {}" | ...).
  static PairResult<PairFrame> decode(std::span<const uint8_t> body);

  // "Hello", "Announce", "Spake1", "Spake2", "Confirm", "Done", "Seed" or "Abort".
  std::string_view name() const;

  friend bool operator==(const PairFrame&, const PairFrame&) = default;
};

namespace wire {

inline constexpr uint32_t kMaxFrameLen = 65536;
inline constexpr uint32_t kMaxFieldLen = 65536;

// The ceremony password: the six-digit code of the seed at the step, leading zeros kept.
std::string code_text(std::span<const uint8_t, totp::TOTP_SEED_LEN> seed, uint64_t step);

// The body length of a frame's 4-byte prefix, or Protocol("frame length {} out of range")
// unless it lies within 1 to 65,536.
PairResult<uint32_t> frame_length(std::span<const uint8_t, 4> prefix);

// The 4-byte big-endian length and the body, as written on the stream.
std::vector<uint8_t> framed(std::span<const uint8_t> body);

// Stream operations of a ceremony's task (which owns both halves of its stream).
//
// Reads one frame: 4 bytes of length (failure: Io "read len: {}"), the length checked as
// frame_length does, the body (failure, also an early end: Io "read body: {}"), decoded.
asio::awaitable<PairResult<PairFrame>> read_frame(ByteReader& recv);
// Writes the body's length and the body (failures: Io "write len: {}", "write body: {}").
asio::awaitable<PairResult<void>> write_frame(ByteWriter& send, std::span<const uint8_t> body);
// Writes an Abort frame, then finishes the send half (an error of finishing is ignored);
// gives the write's result.
asio::awaitable<PairResult<void>> send_abort(ByteWriter& send, AbortReason reason, uint64_t value);

// The peer's node key: the connection's authenticated endpoint id as a PublicKey; a
// refusal is Protocol("invalid remote id: {}") with the identity error's text.
PairResult<PublicKey> peer_key(const quic::Connection& conn);
PairResult<PublicKey> peer_key(const quic::KeyBytes& remote_id);

// Protocol("expected {want}, got {frame's name}").
PairError expected_frame(std::string_view want, const PairFrame& got);

// The member and tombstone lists that end a Seed body (trailing bytes ignored).
struct RosterLists {
  std::vector<RosterEntry> members;
  std::vector<Tombstone> tombstones;
};
PairResult<RosterLists> decode_roster(std::span<const uint8_t> bytes);

}  // namespace wire
}  // namespace kov
