/*
 * Runs a SPAKE2 password exchange on the Ed25519 group, with key confirmation on top. Each side
 * sends a random public point plus a password-derived multiple of a fixed point; finish removes
 * the peer's blinding, so both reach one shared point and hash it into a key. The ceremony calls
 * start_joiner, respond, finish_joiner and verify_joiner in that order, passing messages first and
 * tags after. Differing codes still give each side a key, so the mismatch shows only when a tag is
 * checked.
 */
#include "kov/pairing/spake.hpp"

#include <sodium.h>

#include <cstdlib>

#include <fmt/format.h>

#include "kov/base/hex.hpp"

namespace kov {
namespace spake {
namespace {

using Point = std::array<uint8_t, 32>;

void init_sodium() {
  // The static makes this run once, even with concurrent callers. sodium_init gives 1 when the
  // library was already initialised, so only a negative result is a failure.
  static const bool ok = sodium_init() >= 0;
  if (!ok) std::abort();  // the group operations are unusable
}

Point point_from_hex(std::string_view h) {
  auto b = hex::decode(h);
  Point p{};
  // The input is a constant of this file, so a bad one is a programming error and not a condition
  // to report.
  if (!b || b->size() != p.size()) std::abort();
  std::copy(b->begin(), b->end(), p.begin());
  return p;
}

// The published blinding points of the scheme (valid prime-order points).
const Point& point_m() {
  static const Point m = point_from_hex("15cfd18e385952982b6a8f8c7854963b58e34388c8e6dae891db756481a02312");
  return m;
}
const Point& point_n() {
  static const Point n = point_from_hex("f04f2e7eb734b2a8f8b472eaf9c3c632576ac64aea650b496a8a20ff00e583c3");
  return n;
}

uint8_t side_byte(Side s) { return s == Side::A ? 'A' : 'B'; }

bool is_zero(const Scalar& s) { return sodium_is_zero(s.data(), s.size()) == 1; }

// w * P, where w may be zero (the neutral element has no encoding the group operations
// accept, so a zero blinding is reported as absent).
bool blind(Point& out, const Scalar& w, const Point& p) {
  if (is_zero(w)) return false;
  if (crypto_scalarmult_ed25519_noclamp(out.data(), w.data(), p.data()) != 0) std::abort();
  return true;
}

}  // namespace

// Turns the password into w, the scalar that both sides must derive identically for the blindings
// to cancel.
Scalar password_scalar(std::span<const uint8_t> password) {
  static constexpr std::string_view kInfo = "SPAKE2 pw";
  Bytes okm = crypto::hkdf_sha256({}, password, crypto::as_bytes(kInfo), 48);
  // The 48 bytes are a big-endian number; libsodium reduces 64 little-endian bytes.
  std::array<uint8_t, 64> wide{};
  // Reverses the order: okm[47], the least significant byte, goes to wide[0], and wide[48] to
  // wide[63] stay zero.
  for (size_t i = 0; i < okm.size(); ++i) wide[i] = okm[okm.size() - 1 - i];
  Scalar w;
  crypto_core_ed25519_scalar_reduce(w.data(), wide.data());
  crypto::wipe(okm);
  crypto::wipe(wide);
  return w;
}

Spake2 Spake2::start(Side side, std::span<const uint8_t> password, std::span<const uint8_t> id_a,
                     std::span<const uint8_t> id_b) {
  init_sodium();
  Scalar x{};
  std::array<uint8_t, 64> wide{};
  // Reducing 512 random bits modulo the roughly 252-bit group order leaves a negligible bias. Zero
  // is drawn again because it would make the public point the neutral element.
  do {
    crypto::random_bytes(wide);
    crypto_core_ed25519_scalar_reduce(x.data(), wide.data());
  } while (is_zero(x));
  crypto::wipe(wide);
  Spake2 s = start_with_scalar(side, password, id_a, id_b, x);
  crypto::wipe(x);
  return s;
}

// Does all the work of start except drawing the scalar, so a given scalar and password always
// produce the same message. The caller must supply a nonzero scalar, as a zero one makes the base
// multiplication fail and abort.
Spake2 Spake2::start_with_scalar(Side side, std::span<const uint8_t> password, std::span<const uint8_t> id_a,
                                 std::span<const uint8_t> id_b, const Scalar& scalar) {
  init_sodium();
  Spake2 s;
  s.side_ = side;
  s.scalar_ = scalar;
  s.w_ = password_scalar(password);
  s.pw_hash_ = crypto::sha256(password);
  s.id_a_hash_ = crypto::sha256(id_a);
  s.id_b_hash_ = crypto::sha256(id_b);

  // Side A sends X* = x*G + w*M and side B sends Y* = y*G + w*N. When w is zero the blinding term
  // drops out and the bare public point is sent.
  Point base_part, blinding, out;
  if (crypto_scalarmult_ed25519_base_noclamp(base_part.data(), s.scalar_.data()) != 0) std::abort();
  if (blind(blinding, s.w_, side == Side::A ? point_m() : point_n())) {
    if (crypto_core_ed25519_add(out.data(), base_part.data(), blinding.data()) != 0) std::abort();
  } else {
    out = base_part;
  }
  // The message is the side letter followed by the 32-byte point, which lets finish tell the two
  // directions apart.
  s.message_[0] = side_byte(side);
  std::copy(out.begin(), out.end(), s.message_.begin() + 1);
  crypto::wipe(base_part);
  return s;
}

Spake2::Spake2(Spake2&& o) noexcept { *this = std::move(o); }

// Copies the secrets and then wipes the source, so that just one object holds them. The source is
// also marked spent, and finish on it returns an error. The self-assignment test keeps an object
// from wiping itself.
Spake2& Spake2::operator=(Spake2&& o) noexcept {
  if (this != &o) {
    side_ = o.side_;
    spent_ = o.spent_;
    scalar_ = o.scalar_;
    w_ = o.w_;
    pw_hash_ = o.pw_hash_;
    id_a_hash_ = o.id_a_hash_;
    id_b_hash_ = o.id_b_hash_;
    message_ = o.message_;
    o.wipe();
  }
  return *this;
}

Spake2::~Spake2() { wipe(); }

// Leaves message_ and the identity hashes alone; what it clears is the scalar and the values
// derived from the password.
void Spake2::wipe() {
  crypto::wipe(scalar_);
  crypto::wipe(w_);
  crypto::wipe(pw_hash_);
  spent_ = true;
}

// Works once per object: the guard below wipes the state on every later return, so even a
// malformed peer message uses the exchange up and a retry needs a new start.
std::expected<Key, std::string> Spake2::finish(std::span<const uint8_t> peer_message) {
  if (spent_) return std::unexpected(std::string("exchange already finished"));
  struct WipeOnExit {
    Spake2* s;
    ~WipeOnExit() { s->wipe(); }
  } wipe_on_exit{this};

  if (peer_message.size() != kMessageLen) {
    return std::unexpected(fmt::format("message length {} is not {}", peer_message.size(), kMessageLen));
  }
  Side peer_side = side_ == Side::A ? Side::B : Side::A;
  if (peer_message[0] != side_byte(peer_side)) {
    return std::unexpected(fmt::format("message side byte 0x{:02x} is not side {}", peer_message[0],
                                       static_cast<char>(side_byte(peer_side))));
  }
  Point peer;
  std::copy(peer_message.begin() + 1, peer_message.end(), peer.begin());
  // Canonical, on the curve, in the prime-order subgroup and not the neutral element.
  if (crypto_core_ed25519_is_valid_point(peer.data()) != 1) {
    return std::unexpected(std::string("message is not a valid group element"));
  }
  // An exact echo already fails on the side byte; this catches our own point sent back under the
  // other side's letter.
  if (std::equal(peer.begin(), peer.end(), message_.begin() + 1)) {
    return std::unexpected(std::string("own message reflected"));
  }

  Point unblinded, blinding, shared;
  // Subtracts the blinding of the peer's side, not ours. For A this gives Y* - w*N = y*G and then
  // x*y*G, the same point B gets from X*. With a different w the terms do not cancel and the
  // results differ.
  if (blind(blinding, w_, peer_side == Side::A ? point_m() : point_n())) {
    if (crypto_core_ed25519_sub(unblinded.data(), peer.data(), blinding.data()) != 0) {
      return std::unexpected(std::string("message is not a valid group element"));
    }
  } else {
    unblinded = peer;
  }
  // Refuses a neutral input or result: no key is derived from the neutral element.
  if (crypto_scalarmult_ed25519_noclamp(shared.data(), scalar_.data(), unblinded.data()) != 0) {
    return std::unexpected(std::string("exchange gave the neutral element"));
  }

  std::span<const uint8_t> own_point(message_.data() + 1, 32);
  // Puts A's point first on both sides; hashing own before peer would give the two sides different
  // keys.
  std::span<const uint8_t> x_star = side_ == Side::A ? own_point : std::span<const uint8_t>(peer);
  std::span<const uint8_t> y_star = side_ == Side::A ? std::span<const uint8_t>(peer) : own_point;
  crypto::Sha256 h;
  // Each of the six parts is 32 bytes long, so they can be joined without length prefixes. Both
  // sides must keep this exact order.
  h.update(pw_hash_);
  h.update(id_a_hash_);
  h.update(id_b_hash_);
  h.update(x_star);
  h.update(y_star);
  h.update(shared);
  Key key = h.finish();
  crypto::wipe(shared);
  crypto::wipe(unblinded);
  return key;
}

}  // namespace spake

std::string SpakeError::message() const {
  if (kind_ == Kind::Handshake) return fmt::format("SPAKE2 handshake failed: {}", text_);
  return "key confirmation failed \u2014 pairing aborted";
}

namespace spake {
namespace {

std::span<const uint8_t> code_bytes(std::string_view code) { return crypto::as_bytes(code); }

Bytes to_bytes(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }

}  // namespace

JoinerStart start_joiner(Transcript transcript, std::string_view code) {
  auto id_a = transcript.id_bytes(PairRole::Initiator);
  auto id_b = transcript.id_bytes(PairRole::Responder);
  // The identities are taken from the transcript before it is moved into the result below.
  Spake2 state = Spake2::start(Side::A, code_bytes(code), id_a, id_b);
  Bytes msg_a = to_bytes(state.message());
  JoinerStart out{JoinerSpake{std::move(state), std::move(transcript), msg_a}, msg_a};
  return out;
}

// Takes the joiner by value, because finish uses its state up. The joiner's own tag is made only
// after the responder's has been verified, so a failed check gives the peer no tag.
std::expected<JoinerFinish, SpakeError> finish_joiner(JoinerSpake joiner, std::span<const uint8_t> msg_b,
                                                      std::span<const uint8_t> responder_tag) {
  auto key = joiner.state.finish(msg_b);
  if (!key) return std::unexpected(SpakeError::handshake(std::move(key.error())));
  const Transcript& t = joiner.transcript;
  JoinerFinish out{*key, t.responder, {}};
  crypto::wipe(*key);
  if (!t.verify_tag(out.key, PairRole::Responder, joiner.msg_a, msg_b, responder_tag)) {
    return std::unexpected(SpakeError::confirm_failed());
  }
  out.tag = t.confirm_tag(out.key, PairRole::Initiator, joiner.msg_a, msg_b);
  return out;
}

std::expected<ResponderStart, SpakeError> respond(Transcript transcript, std::string_view code,
                                                  std::span<const uint8_t> msg_a) {
  auto id_a = transcript.id_bytes(PairRole::Initiator);
  auto id_b = transcript.id_bytes(PairRole::Responder);
  Spake2 state = Spake2::start(Side::B, code_bytes(code), id_a, id_b);
  Bytes msg_b = to_bytes(state.message());
  // Both messages are known at this point, so the exchange completes here and only the key has to
  // be kept for verify_joiner.
  auto key = state.finish(msg_a);
  if (!key) return std::unexpected(SpakeError::handshake(std::move(key.error())));
  // Must precede the move of the transcript on the next line. The key is still unconfirmed: the
  // joiner has proved nothing until verify_joiner accepts its tag.
  PairTag tag = transcript.confirm_tag(*key, PairRole::Responder, msg_a, msg_b);
  // Braced initialisers run left to right, so msg_b is copied into the ResponderSpake before it is
  // moved into the result.
  ResponderStart out{ResponderSpake{std::move(transcript), *key, to_bytes(msg_a), msg_b}, std::move(msg_b), tag};
  crypto::wipe(*key);
  return out;
}

std::expected<JoinerVerified, SpakeError> verify_joiner(const ResponderSpake& responder,
                                                        std::span<const uint8_t> joiner_tag) {
  const Transcript& t = responder.transcript;
  // Expects the Initiator role, so the responder's own tag, made for the Responder role, is not
  // what is being checked for.
  if (!t.verify_tag(responder.key, PairRole::Initiator, responder.msg_a, responder.msg_b, joiner_tag)) {
    return std::unexpected(SpakeError::confirm_failed());
  }
  // The joiner's identity comes from the transcript that the tag was checked against.
  return JoinerVerified{responder.key, t.joiner};
}

}  // namespace spake
}  // namespace kov
