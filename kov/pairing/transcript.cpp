/*
 * Serialises a transcript for two uses: an identity for each role, and the data under the
 * confirmation HMAC. Both peers must build identical bytes, so field order, labels and prefixes
 * can only change on both sides together.
 */
#include "kov/pairing/transcript.hpp"

#include "kov/base/wirebytes.hpp"

namespace kov {
namespace {

// Separate labels keep the two encodings from being mistaken for each other.
constexpr std::string_view kIdLabel = "kov-core/pairing/id/v1";
constexpr std::string_view kConfirmLabel = "kov-core/pairing/confirm/v1";

// An integer as a length-prefixed item: 00 00 00 08 and its 8 big-endian bytes.
void put_lp_u64(std::vector<uint8_t>& out, uint64_t v) {
  wirebytes::put_u32(out, 8);
  wirebytes::put_u64(out, v);
}

}  // namespace

std::string_view pairrole::label(PairRole role) {
  return role == PairRole::Initiator ? "initiator" : "responder";
}

std::vector<uint8_t> Transcript::id_bytes(PairRole role) const {
  std::vector<uint8_t> out;
  wirebytes::put_bytes(out, kIdLabel);
  wirebytes::put_lp(out, pairrole::label(role));
  // The length prefix fixes where the variable-length name ends, so its bytes cannot shift into
  // the next field.
  wirebytes::put_lp(out, subnet);
  put_lp_u64(out, epoch);
  put_lp_u64(out, step);
  wirebytes::put_lp(out, joiner.as_bytes());
  wirebytes::put_lp(out, responder.as_bytes());
  return out;
}

PairTag Transcript::confirm_tag(std::span<const uint8_t> key, PairRole role, std::span<const uint8_t> msg_a,
                                std::span<const uint8_t> msg_b) const {
  std::vector<uint8_t> data;
  wirebytes::put_bytes(data, kConfirmLabel);
  wirebytes::put_bytes(data, pairrole::label(role));
  wirebytes::put_lp(data, msg_a);
  wirebytes::put_lp(data, msg_b);
  wirebytes::put_lp(data, subnet);
  // Unlike in id_bytes, integers, keys and the role label go in without a length prefix here.
  wirebytes::put_u64(data, epoch);
  wirebytes::put_u64(data, step);
  wirebytes::put_bytes(data, joiner.as_bytes());
  wirebytes::put_bytes(data, responder.as_bytes());
  return crypto::hmac_sha256(key, data);
}

bool Transcript::verify_tag(std::span<const uint8_t> key, PairRole role, std::span<const uint8_t> msg_a,
                            std::span<const uint8_t> msg_b, std::span<const uint8_t> received) const {
  PairTag want = confirm_tag(key, role, msg_a, msg_b);
  // The length is tested first, so only a full-size tag is compared; the result is kept so that
  // the expected tag can be wiped before returning.
  bool ok = received.size() == TAG_LEN && crypto::ct_equal(want, received);
  crypto::wipe(want);
  return ok;
}

}  // namespace kov
