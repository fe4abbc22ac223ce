// SPAKE2 over the Ed25519 group, and the pairing ceremony's key exchange built on it.
//
// The core is the published asymmetric scheme (as the python "spake2" package implements
// it, so either side interoperates with it): the prime-order subgroup of edwards25519,
// the fixed blinding points M and N, the password turned into a scalar with HKDF-SHA256,
// messages of a side byte ('A' or 'B') and one point, and the key
//   SHA256(SHA256(pw) || SHA256(idA) || SHA256(idB) || X* || Y* || K).
// Secret scalars come from the operating system's random source and are wiped when the
// state is dropped. Nothing here writes a password, scalar or key anywhere.
//
// The ceremony layer binds the Transcript into both identities and adds the key
// confirmation tags; it uses the shared key for those tags only.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kov/base/crypto.hpp"
#include "kov/pairing/transcript.hpp"

namespace kov {

// A failed key exchange or key confirmation.
class SpakeError {
 public:
  enum class Kind { Handshake, ConfirmFailed };

  static SpakeError handshake(std::string text) { return SpakeError(Kind::Handshake, std::move(text)); }
  static SpakeError confirm_failed() { return SpakeError(Kind::ConfirmFailed, {}); }

  Kind kind() const { return kind_; }
  // The exchange's own text (Handshake only).
  const std::string& text() const { return text_; }
  // "SPAKE2 handshake failed: {}" or "key confirmation failed — pairing aborted".
  std::string message() const;

  friend bool operator==(const SpakeError&, const SpakeError&) = default;

 private:
  SpakeError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
};

namespace spake {

using Bytes = std::vector<uint8_t>;
using Key = crypto::Digest;  // the 32-byte shared key
using Scalar = std::array<uint8_t, 32>;

// A side byte and a 32-byte point.
inline constexpr size_t kMessageLen = 33;

enum class Side { A, B };

// One side of a SPAKE2 exchange between start and finish. Move-only; wipes its secrets.
class Spake2 {
 public:
  // Starts `side` with the password and both identities; the secret scalar is drawn from
  // the operating system's random source.
  static Spake2 start(Side side, std::span<const uint8_t> password, std::span<const uint8_t> id_a,
                      std::span<const uint8_t> id_b);
  // The same with a given secret scalar (little-endian, below the group order; not zero).
  // For known-answer tests.
  static Spake2 start_with_scalar(Side side, std::span<const uint8_t> password,
                                  std::span<const uint8_t> id_a, std::span<const uint8_t> id_b,
                                  const Scalar& scalar);

  Spake2(Spake2&& o) noexcept;
  Spake2& operator=(Spake2&& o) noexcept;
  Spake2(const Spake2&) = delete;
  Spake2& operator=(const Spake2&) = delete;
  ~Spake2();

  // The message to send: side byte then X* (side A) or Y* (side B).
  const std::array<uint8_t, kMessageLen>& message() const { return message_; }

  // Finishes with the peer's message. Refuses a message that is not exactly 33 bytes, one
  // whose side byte is not the peer's, a point outside the prime-order group, our own
  // message reflected back, and an exchange that would give the neutral element. The
  // error is the refusal's text. The state is spent afterwards either way.
  std::expected<Key, std::string> finish(std::span<const uint8_t> peer_message);

 private:
  Spake2() = default;
  void wipe();

  Side side_ = Side::A;
  bool spent_ = false;
  Scalar scalar_{};   // x or y
  Scalar w_{};        // the password scalar
  crypto::Digest pw_hash_{}, id_a_hash_{}, id_b_hash_{};
  std::array<uint8_t, kMessageLen> message_{};
};

// The password scalar: HKDF-SHA256 (empty salt, info "SPAKE2 pw") to 48 bytes, read as a
// big-endian number and reduced modulo the group order; little-endian bytes.
Scalar password_scalar(std::span<const uint8_t> password);

}  // namespace spake
}  // namespace kov

// ---------------------------------------------------------------- the ceremony's exchange
//
// Identity A is the transcript's id_bytes(Initiator), identity B its id_bytes(Responder)
// on both sides; the password is the code text's bytes, unchanged. A wrong code does not
// fail the exchange itself: the two sides get different keys, and the first tag check
// fails with ConfirmFailed. Results that carry the shared key wipe it when dropped.
namespace kov {

// The joiner between sending message A and receiving the responder's answer.
struct JoinerSpake {
  spake::Spake2 state;
  Transcript transcript;
  spake::Bytes msg_a;
};

// The responder after its key-exchange step.
struct ResponderSpake {
  Transcript transcript;
  spake::Key key{};
  spake::Bytes msg_a;  // received
  spake::Bytes msg_b;  // sent
  ~ResponderSpake() { crypto::wipe(key); }
};

namespace spake {

struct JoinerStart {
  JoinerSpake spake;
  Bytes msg_a;  // to send in Spake1
};

struct JoinerFinish {
  Key key{};
  PublicKey responder;  // from the transcript
  PairTag tag{};                      // the joiner's tag, to send in Confirm
  ~JoinerFinish() { crypto::wipe(key); }
};

struct ResponderStart {
  ResponderSpake spake;
  Bytes msg_b;   // to send in Spake2
  PairTag tag{};  // the responder's tag, sent with it
};

struct JoinerVerified {
  Key key{};
  PublicKey joiner;  // from the transcript
  ~JoinerVerified() { crypto::wipe(key); }
};

// Starts side A.
JoinerStart start_joiner(Transcript transcript, std::string_view code);

// Finishes side A with message B (failure: Handshake), checks the responder's tag under
// role Responder (mismatch: ConfirmFailed) and computes the joiner's tag.
std::expected<JoinerFinish, SpakeError> finish_joiner(JoinerSpake joiner, std::span<const uint8_t> msg_b,
                                                      std::span<const uint8_t> responder_tag);

// Starts side B, finishes it with message A (failure: Handshake) and computes the
// responder's tag.
std::expected<ResponderStart, SpakeError> respond(Transcript transcript, std::string_view code,
                                                  std::span<const uint8_t> msg_a);

// Checks the joiner's tag under role Initiator (mismatch: ConfirmFailed).
std::expected<JoinerVerified, SpakeError> verify_joiner(const ResponderSpake& responder,
                                                        std::span<const uint8_t> joiner_tag);

}  // namespace spake
}  // namespace kov
