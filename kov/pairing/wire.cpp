/*
 * Encodes and decodes the frames of a pairing ceremony, moves them over a stream and words its
 * errors. Incoming bytes pass from read_frame through frame_length to PairFrame::decode, which
 * reads the body field by field through a Cursor; the first read that fails ends the decoding, and
 * its PairError comes back as the result. PairFrame::encode is the mirror image, and write_frame
 * puts the length before its output. The order of fields in encode and in read_frame_body has to
 * stay the same, since nothing in the body names a field.
 */
#include "kov/pairing/wire.hpp"

#include <fmt/format.h>

#include "kov/base/json.hpp"
#include "kov/base/text.hpp"
#include "kov/base/wirebytes.hpp"

namespace kov {
namespace {

using Bytes = std::vector<uint8_t>;

// Joins several lambdas into one visitor: the using-declaration puts their call operators into one
// overload set, from which std::visit picks by the type held.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// These values are the kind bytes on the wire. They differ from the indices of PairFrame::Variant,
// where Hello is 0 and Abort 7, so v.index() cannot serve as the kind.
enum Kind : uint8_t { kAbort = 0, kHello, kAnnounce, kSpake1, kSpake2, kConfirm, kDone, kSeed };

std::unexpected<PairError> protocol(std::string text) { return std::unexpected(PairError::protocol(std::move(text))); }
std::unexpected<PairError> truncated() { return protocol("frame truncated"); }

// Reads of the decoder: each takes a fixed number of bytes or fails the frame.
class Cursor {
 public:
  // The span owns nothing: the body has to stay alive while the cursor and the spans it hands out
  // are in use.
  explicit Cursor(std::span<const uint8_t> body) : r_(body) {}

  size_t remaining() const { return r_.remaining(); }

  PairResult<uint8_t> byte() {
    auto b = r_.take(1);
    if (!b) return truncated();
    return (*b)[0];
  }
  PairResult<uint32_t> u32() {
    auto v = r_.u32();
    if (!v) return truncated();
    return *v;
  }
  PairResult<uint64_t> u64() {
    auto v = r_.u64();
    if (!v) return truncated();
    return *v;
  }
  template <size_t N>
  PairResult<std::array<uint8_t, N>> fixed() {
    auto b = r_.take(N);
    if (!b) return truncated();
    std::array<uint8_t, N> out;
    std::copy(b->begin(), b->end(), out.begin());
    return out;
  }
  // A length above the limit is reported as such even if the bytes are missing too: a length of
  // 0xffffffff at the end of a body gives "field length out of range", while 10 with four bytes
  // left gives "frame truncated".
  PairResult<std::span<const uint8_t>> field() {
    auto b = r_.frame({0, wire::kMaxFieldLen});
    if (!b) return b.error() == wirebytes::FrameFault::OutOfBounds ? protocol("field length out of range") : truncated();
    return *b;
  }
  // A field that must be UTF-8; `what` names it in the error ("{what} not utf-8").
  PairResult<std::string> text(std::string_view what) {
    auto b = field();
    if (!b) return std::unexpected(b.error());
    std::string s(reinterpret_cast<const char*>(b->data()), b->size());
    if (!text::is_utf8(s)) return protocol(fmt::format("{} not utf-8", what));
    return s;
  }

 private:
  wirebytes::FieldReader r_;
};

// Unwraps a PairResult into `var` or returns its error from the enclosing function.
#define KOV_TRY(var, expr)                                   \
  auto var##_r = (expr);                                     \
  if (!var##_r) return std::unexpected(var##_r.error());     \
  auto var = std::move(*var##_r)

PairResult<wire::RosterLists> read_roster(Cursor& c) {
  wire::RosterLists out;
  KOV_TRY(n, c.u32());
  // The count only bounds the loop. A member takes at least 28 bytes (five lengths of 4 and the
  // 8-byte epoch), so a count of 0xffffffff soon runs into "frame truncated".
  for (uint32_t i = 0; i < n; ++i) {
    RosterEntry e;
    KOV_TRY(pubkey, c.text("roster pubkey"));
    KOV_TRY(label, c.text("roster label"));
    KOV_TRY(machine_id, c.text("roster machine_id"));
    // Read as raw bytes rather than text, so a bad address is reported as not being JSON; an empty
    // field leaves e.address unset.
    KOV_TRY(address, c.field());
    if (!address.empty()) {
      std::string_view json_text(reinterpret_cast<const char*>(address.data()), address.size());
      auto v = json::parse(json_text);
      if (!v) return protocol("roster address not json");
      // null is how the roster says "no address".
      if (!v->is_null()) e.address = std::move(*v);
    }
    KOV_TRY(last_seen, c.text("roster last_seen"));
    KOV_TRY(lease_epoch, c.u64());
    e.pubkey_hex = std::move(pubkey);
    e.label = std::move(label);
    e.machine_id = std::move(machine_id);
    e.last_seen = std::move(last_seen);
    e.lease_epoch = lease_epoch;
    out.members.push_back(std::move(e));
  }
  // Required even when there are no tombstones: a list that stops after the members fails as
  // truncated.
  KOV_TRY(m, c.u32());
  for (uint32_t i = 0; i < m; ++i) {
    Tombstone t;
    KOV_TRY(pubkey, c.text("tombstone pubkey"));
    KOV_TRY(stamp, c.text("tombstone stamp"));
    t.pubkey_hex = std::move(pubkey);
    t.stamp = std::move(stamp);
    out.tombstones.push_back(std::move(t));
  }
  return out;
}

PairResult<PairFrame> read_frame_body(Cursor& c) {
  KOV_TRY(kind, c.byte());
  // Each case has its own braces, because KOV_TRY declares variables, and a switch may not jump
  // past their initialisation into a later case.
  switch (kind) {
    case kAbort: {
      KOV_TRY(reason, c.byte());
      KOV_TRY(value, c.u64());
      return PairFrame{PairFrame::Abort{reason, value}};
    }
    case kHello: {
      PairFrame::Hello h;
      KOV_TRY(subnet, c.text("subnet name"));
      KOV_TRY(step, c.u64());
      h.subnet = std::move(subnet);
      h.step = step;
      // No flag announces the intro; bytes left over do. One stray byte after the step is
      // therefore taken for the start of the label's length and fails the frame, while bytes after
      // a full intro are ignored.
      if (c.remaining() > 0) {
        KOV_TRY(label, c.text("intro label"));
        KOV_TRY(machine_id, c.text("intro machine id"));
        h.intro = JoinerIntro{std::move(label), std::move(machine_id)};
      }
      return PairFrame{std::move(h)};
    }
    case kAnnounce: {
      KOV_TRY(epoch, c.u64());
      return PairFrame{PairFrame::Announce{epoch}};
    }
    case kSpake1: {
      KOV_TRY(msg, c.field());
      return PairFrame{PairFrame::Spake1{Bytes(msg.begin(), msg.end())}};
    }
    case kSpake2: {
      KOV_TRY(msg, c.field());
      KOV_TRY(tag, c.fixed<TAG_LEN>());
      return PairFrame{PairFrame::Spake2{Bytes(msg.begin(), msg.end()), tag}};
    }
    case kConfirm: {
      KOV_TRY(tag, c.fixed<TAG_LEN>());
      return PairFrame{PairFrame::Confirm{tag}};
    }
    case kDone: {
      KOV_TRY(ok, c.byte());
      return PairFrame{PairFrame::Done{ok != 0}};
    }
    case kSeed: {
      PairFrame::Seed s;
      // Written out because KOV_TRY would move the array into a second local that also holds the
      // seed. The one here is wiped as soon as s has its copy.
      auto seed = c.fixed<totp::TOTP_SEED_LEN>();
      if (!seed) return std::unexpected(seed.error());
      s.seed = *seed;
      crypto::wipe(*seed);
      KOV_TRY(epoch, c.u64());
      s.epoch = epoch;
      // A body may end after the epoch and then gives empty lists, but once one more byte follows,
      // both counts have to be there.
      if (c.remaining() > 0) {
        KOV_TRY(lists, read_roster(c));
        s.members = std::move(lists.members);
        s.tombstones = std::move(lists.tombstones);
      }
      return PairFrame{std::move(s)};
    }
    default:
      return protocol(fmt::format("unknown frame tag {}", kind));
  }
}

#undef KOV_TRY

void put_text(Bytes& out, std::string_view s) { wirebytes::put_lp(out, s); }

}  // namespace

// With step "read len" and text "stream reset" the cause reads "read len: stream reset"; message()
// later puts "pairing wire io: " before it.
PairError PairError::io(std::string_view step, const IoError& e) {
  return {Io{IoError{e.kind, fmt::format("{}: {}", step, e.text), e.os_code}}};
}

std::string PairError::message() const {
  return std::visit(
      Overload{
          [](const Io& e) { return fmt::format("pairing wire io: {}", e.cause.text); },
          [](const Protocol& e) { return fmt::format("pairing wire protocol error: {}", e.text); },
          [](const RateLimitRefusal& r) { return fmt::format("pairing refused: {}", r.message()); },
          [](const StepOutsideWindow&) { return std::string("pairing rejected: TOTP step outside the \u00b11 window"); },
          [](const UnknownSubnet& e) { return fmt::format("pairing rejected: unknown subnet {}", e.subnet); },
          [](const SpakeError& e) { return e.message(); },
      },
      v);
}

// Takes the raw byte, since the decoder lets unknown reasons through. The value matters for
// RateLimited alone, and the subnet name comes from the caller because the Abort frame carries
// none.
PairError PairError::from_abort(uint8_t reason, uint64_t value, std::string_view subnet) {
  switch (reason) {
    case static_cast<uint8_t>(AbortReason::Busy):
      return {RateLimitRefusal::busy()};
    case static_cast<uint8_t>(AbortReason::RateLimited):
      return {RateLimitRefusal::retry_after(value)};
    case static_cast<uint8_t>(AbortReason::StepOutsideWindow):
      return {StepOutsideWindow{}};
    case static_cast<uint8_t>(AbortReason::UnknownSubnet):
      return {UnknownSubnet{std::string(subnet)}};
    case static_cast<uint8_t>(AbortReason::ResponderFailed):
    case static_cast<uint8_t>(AbortReason::JoinerRejected):
      return {SpakeError::confirm_failed()};
    default:
      return protocol(fmt::format("unknown abort reason {}", reason));
  }
}

std::vector<uint8_t> PairFrame::encode() const {
  Bytes out;
  std::visit(Overload{
                 [&](const Hello& h) {
                   out.push_back(kHello);
                   put_text(out, h.subnet);
                   wirebytes::put_u64(out, h.step);
                   // Without an intro the body must end at the step, for the decoder takes further
                   // bytes as the intro.
                   if (h.intro) {
                     put_text(out, h.intro->label);
                     put_text(out, h.intro->machine_id);
                   }
                 },
                 [&](const Announce& a) {
                   out.push_back(kAnnounce);
                   wirebytes::put_u64(out, a.epoch);
                 },
                 [&](const Spake1& s) {
                   out.push_back(kSpake1);
                   wirebytes::put_lp(out, s.msg_a);
                 },
                 [&](const Spake2& s) {
                   out.push_back(kSpake2);
                   wirebytes::put_lp(out, s.msg_b);
                   wirebytes::put_bytes(out, s.tag);
                 },
                 [&](const Confirm& c) {
                   out.push_back(kConfirm);
                   wirebytes::put_bytes(out, c.tag);
                 },
                 [&](const Done& d) {
                   out.push_back(kDone);
                   out.push_back(d.ok ? 1 : 0);
                 },
                 [&](const Seed& s) {
                   out.push_back(kSeed);
                   wirebytes::put_bytes(out, s.seed);
                   wirebytes::put_u64(out, s.epoch);
                   // Both counts are written even when zero, so a Seed with empty lists is 1 + 20
                   // + 8 + 4 + 4 = 37 bytes.
                   wirebytes::put_u32(out, static_cast<uint32_t>(s.members.size()));
                   for (const auto& m : s.members) {
                     put_text(out, m.pubkey_hex);
                     put_text(out, m.label);
                     put_text(out, m.machine_id);
                     // An address that is absent, null or cannot be written goes as empty.
                     std::string address;
                     if (m.address && !m.address->is_null()) {
                       if (auto d = json::try_dump(*m.address)) address = std::move(*d);
                     }
                     put_text(out, address);
                     put_text(out, m.last_seen);
                     wirebytes::put_u64(out, m.lease_epoch);
                   }
                   wirebytes::put_u32(out, static_cast<uint32_t>(s.tombstones.size()));
                   for (const auto& t : s.tombstones) {
                     put_text(out, t.pubkey_hex);
                     put_text(out, t.stamp);
                   }
                 },
                 [&](const Abort& a) {
                   out.push_back(kAbort);
                   out.push_back(a.reason);
                   wirebytes::put_u64(out, a.value);
                 },
             },
             v);
  return out;
}

PairResult<PairFrame> PairFrame::decode(std::span<const uint8_t> body) {
  Cursor c(body);
  return read_frame_body(c);
}

std::string_view PairFrame::name() const {
  // Listed in the order of Variant, not of the kind bytes: index 0 is Hello and index 7 Abort. A
  // new frame type has to take the same place in both lists.
  static constexpr std::string_view kNames[] = {"Hello", "Announce", "Spake1", "Spake2",
                                                "Confirm", "Done", "Seed", "Abort"};
  return kNames[v.index()];
}

namespace wire {

// totp::code gives a number, which has no leading zeros; the padding turns 1234 into "001234".
std::string code_text(std::span<const uint8_t, totp::TOTP_SEED_LEN> seed, uint64_t step) {
  return fmt::format("{:06}", totp::code(seed, step, 6));
}

PairResult<uint32_t> frame_length(std::span<const uint8_t, 4> prefix) {
  // An empty body holds no kind byte, so the ceremony refuses it with the length.
  constexpr wirebytes::FrameBounds kBounds{1, kMaxFrameLen};
  const uint32_t n = wirebytes::frame_length(prefix);
  if (!kBounds.admits(n)) return protocol(fmt::format("frame length {} out of range", n));
  return n;
}

std::vector<uint8_t> framed(std::span<const uint8_t> body) {
  Bytes out;
  out.reserve(wirebytes::kFrameHeaderLen + body.size());
  wirebytes::put_frame(out, body);
  return out;
}

// After a decoding error the whole body has been consumed and the stream stands at the next frame;
// after a failed read or a refused length it may stand inside one.
asio::awaitable<PairResult<PairFrame>> read_frame(ByteReader& recv) {
  wirebytes::FrameHeader prefix{};
  if (auto st = co_await recv.read_exact(prefix); !st) {
    co_return std::unexpected(PairError::io("read len", st.error()));
  }
  auto len = frame_length(prefix);
  if (!len) co_return std::unexpected(len.error());
  // At most kMaxFrameLen: the length was checked before anything is allocated.
  Bytes body(*len);
  if (auto st = co_await recv.read_exact(body); !st) {
    co_return std::unexpected(PairError::io("read body", st.error()));
  }
  co_return PairFrame::decode(body);
}

asio::awaitable<PairResult<void>> write_frame(ByteWriter& send, std::span<const uint8_t> body) {
  // Header and body go as two writes, so that a failure says which of them failed.
  const wirebytes::FrameHeader prefix = wirebytes::frame_header(static_cast<uint32_t>(body.size()));
  if (auto st = co_await send.write_all(std::span<const uint8_t>(prefix)); !st) {
    co_return std::unexpected(PairError::io("write len", st.error()));
  }
  if (auto st = co_await send.write_all(body); !st) {
    co_return std::unexpected(PairError::io("write body", st.error()));
  }
  co_return PairResult<void>{};
}

asio::awaitable<PairResult<void>> send_abort(ByteWriter& send, AbortReason reason, uint64_t value) {
  // A local of the coroutine, so the bytes live on while write_frame, which only has a view of
  // them, is suspended.
  Bytes body = PairFrame::abort(reason, value).encode();
  // Kept so that the result of finish cannot replace it; finish runs even if this write failed.
  auto written = co_await write_frame(send, body);
  (void)co_await send.finish();
  co_return written;
}

PairResult<PublicKey> peer_key(const quic::Connection& conn) { return peer_key(conn.peer_id()); }

PairResult<PublicKey> peer_key(const quic::KeyBytes& remote_id) {
  // Not every byte pattern is a public key; an id that from_bytes refuses becomes a protocol error
  // here.
  auto key = PublicKey::from_bytes(remote_id);
  if (!key) return protocol(fmt::format("invalid remote id: {}", key.error().message()));
  return *key;
}

PairError expected_frame(std::string_view want, const PairFrame& got) {
  return PairError::protocol(fmt::format("expected {}, got {}", want, got.name()));
}

// Uses the reader of the Seed frame, so the errors are the same. Empty input fails here as
// truncated, whereas a Seed without lists is accepted, as read_frame_body calls the reader only
// when bytes remain.
PairResult<RosterLists> decode_roster(std::span<const uint8_t> bytes) {
  Cursor c(bytes);
  return read_roster(c);
}

}  // namespace wire
}  // namespace kov
