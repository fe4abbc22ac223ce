/*
 * Encodes and decodes the messages of the seed proof and computes the tags that prove a peer holds
 * a subnet's seed. A message is one kind byte followed by its body, and the decoder accepts a body
 * just when it is used up exactly. For a proof, mesh_key turns the seed, subnet and epoch into a
 * key, and proof_tag runs HMAC under that key over the role, the subnet, the epoch and both sides'
 * keys and nonces. verify_tag computes the same tag again, so both ends must feed in identical
 * bytes in identical order.
 */
#include "kov/nethost/seedproof.hpp"

#include <algorithm>

#include "kov/base/wirebytes.hpp"

namespace kov {
namespace {

// These texts are hashed into the mesh key and the tag, so changing a single character makes this
// side disagree with peers that use the old text.
constexpr std::string_view kMeshKeyLabel = "kov-core/mesh/mk/v1";
constexpr std::string_view kTagLabel = "kov-core/mesh/seedproof/v1";

// These values are the first byte on the wire, so renumbering them breaks decoding between peers.
constexpr uint8_t kKind0 = 0;
constexpr uint8_t kKind1 = 1;
constexpr uint8_t kOffer = 2;
constexpr uint8_t kProofs = 3;

// A larger received count is refused before any entry is read.
constexpr size_t kMaxProofEntries = 2;
// The decoder grows the name list as names are read; the announced count only sizes
// the first reservation, and never beyond this.
constexpr size_t kNameReserveCap = 64;

template <size_t N>
bool read_array(wirebytes::FieldReader& r, std::array<uint8_t, N>& out) {
  auto b = r.take(N);
  if (!b) return false;
  std::copy(b->begin(), b->end(), out.begin());
  return true;
}

std::optional<SeedProofMsg> decode_body(uint8_t kind, std::span<const uint8_t> body) {
  wirebytes::FieldReader r(body);
  SeedProofMsg msg;
  switch (kind) {
    case kKind0:
    case kKind1: {
      // The length must match exactly: the copy below fills a fixed array of 32 bytes, and a
      // longer body would write past its end.
      if (body.size() != 32) return std::nullopt;
      std::array<uint8_t, 32> v{};
      std::copy(body.begin(), body.end(), v.begin());
      if (kind == kKind0) msg.body = SeedProofMsg::Kind0{v};
      else msg.body = SeedProofMsg::Kind1{v};
      return msg;
    }
    case kOffer: {
      SeedProofMsg::Offer offer;
      if (!read_array(r, offer.nonce)) return std::nullopt;
      auto count = r.u32();
      if (!count) return std::nullopt;
      // A count of 0xFFFFFFFF in a short body reserves room for 64 names and then fails at the
      // first missing one.
      offer.names.reserve(std::min<size_t>(*count, kNameReserveCap));
      for (uint32_t i = 0; i < *count; ++i) {
        auto name = r.lp_text();
        if (!name) return std::nullopt;
        offer.names.push_back(std::move(*name));
      }
      if (!r.at_end()) return std::nullopt;
      msg.body = std::move(offer);
      return msg;
    }
    case kProofs: {
      SeedProofMsg::Proofs proofs;
      auto count = r.u32();
      // No reserve is needed here, since the count is already known to be small.
      if (!count || *count > kMaxProofEntries) return std::nullopt;
      for (uint32_t i = 0; i < *count; ++i) {
        SeedProofMsg::ProofEntry e;
        auto epoch = r.u64();
        if (!epoch || !read_array(r, e.tag)) return std::nullopt;
        e.epoch = *epoch;
        proofs.entries.push_back(e);
      }
      if (!r.at_end()) return std::nullopt;
      msg.body = std::move(proofs);
      return msg;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

std::vector<uint8_t> SeedProofMsg::encode() const {
  wirebytes::Bytes out;
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        // The 33 bytes are the kind byte and the 32-byte value.
        if constexpr (std::is_same_v<M, Kind0> || std::is_same_v<M, Kind1>) {
          out.reserve(33);
          out.push_back(std::is_same_v<M, Kind0> ? kKind0 : kKind1);
          wirebytes::put_bytes(out, m.value);
        } else if constexpr (std::is_same_v<M, Offer>) {
          // The fixed part is 1 kind byte, a 32-byte nonce and a 4-byte count, 37 in all. Each
          // name adds its length and 4 bytes before it, so the single name "home" gives 45.
          size_t size = 37;
          for (const auto& n : m.names) size += 4 + n.size();
          out.reserve(size);
          out.push_back(kOffer);
          wirebytes::put_bytes(out, m.nonce);
          wirebytes::put_u32(out, static_cast<uint32_t>(m.names.size()));
          for (const auto& n : m.names) wirebytes::put_lp(out, n);
        } else {
          // The header takes 1 + 4 bytes and an entry 8 for the epoch plus 32 for the tag, so two
          // entries give 85.
          out.reserve(5 + 40 * m.entries.size());
          out.push_back(kProofs);
          wirebytes::put_u32(out, static_cast<uint32_t>(m.entries.size()));
          for (const auto& e : m.entries) {
            wirebytes::put_u64(out, e.epoch);
            wirebytes::put_bytes(out, e.tag);
          }
        }
      },
      body);
  return out;
}

std::optional<SeedProofMsg> SeedProofMsg::decode(std::span<const uint8_t> bytes) {
  // This check must come first, because the kind is read from bytes[0].
  if (bytes.empty()) return std::nullopt;
  return decode_body(bytes[0], bytes.subspan(1));
}

namespace seedproof {

// The label goes into the tag, so a tag made by one side cannot be sent back as the other side's
// proof.
std::string_view role_label(SeedProofRole role) {
  return role == SeedProofRole::Dialer ? "dialer" : "acceptor";
}

// Subnet and epoch are part of the derivation, so one seed gives unrelated keys for two subnets or
// two epochs. The length before the subnet marks where the name ends and the epoch begins.
MeshKey mesh_key(std::span<const uint8_t> seed, std::string_view subnet, uint64_t epoch) {
  wirebytes::Bytes info;
  info.reserve(kMeshKeyLabel.size() + 12 + subnet.size());
  wirebytes::put_bytes(info, kMeshKeyLabel);
  wirebytes::put_lp(info, subnet);
  wirebytes::put_u64(info, epoch);
  // The base wrapper stops the process if the derivation fails, which for a 32-byte
  // SHA-256 output cannot happen.
  crypto::Bytes okm = crypto::hkdf_sha256({}, seed, info, MK_LEN);
  MeshKey key{};
  std::copy(okm.begin(), okm.end(), key.begin());
  // The key has been copied out by now, so the heap copy is cleared before its memory is released.
  crypto::wipe(okm);
  return key;
}

Tag proof_tag(const ProofContext& ctx, const MeshKey& key, SeedProofRole role) {
  std::string_view label = role_label(role);
  wirebytes::Bytes msg;
  // Besides the labels and the name, 12 covers the name's length and the epoch, and 4 * 32 the two
  // keys and two nonces.
  msg.reserve(kTagLabel.size() + label.size() + 12 + ctx.subnet.size() + 4 * 32);
  wirebytes::put_bytes(msg, kTagLabel);
  wirebytes::put_bytes(msg, label);
  wirebytes::put_lp(msg, ctx.subnet);
  wirebytes::put_u64(msg, ctx.epoch);
  wirebytes::put_bytes(msg, ctx.dialer_key);
  wirebytes::put_bytes(msg, ctx.acceptor_key);
  wirebytes::put_bytes(msg, ctx.dialer_nonce);
  wirebytes::put_bytes(msg, ctx.acceptor_nonce);
  return crypto::hmac_sha256(key, msg);
}

bool verify_tag(const ProofContext& ctx, const MeshKey& key, SeedProofRole role,
                std::span<const uint8_t> received) {
  Tag expected = proof_tag(ctx, key, role);
  // The comparison goes through ct_equal because == may stop at the first differing byte and so
  // show through timing how much of a tag was right.
  return crypto::ct_equal(expected, received);
}

}  // namespace seedproof
}  // namespace kov
