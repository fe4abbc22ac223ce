// The responder's side of a pairing ceremony: admit a joiner that knows the subnet's
// current code, within the step window and the rate limit, and hand it the subnet's seed,
// epoch and roster.
//
// The ceremony runs over any pair of byte-stream halves; the QUIC form accepts the
// joiner's stream on a "kov-core/pair/0" connection and takes the joiner's key from the
// handshake. The joiner's key bound into the transcript is always the key the transport
// authenticated, passed in by the caller, never one a frame claims.
//
// What the caller owns: the ceremony lock around the RateLimiter, the time bound, waiting
// for the joiner to close, and recording the joiner. The stores are only read.
//
// The responder's frames, in order: Announce, Spake2, Done, Seed; or one Abort in place
// of Announce (reasons 4, 1, 2 at admission, 3 or 5 at the start of the exchange), of
// Spake2 (reason 5), or of Done when the Seed would not fit in one frame (reason 5). It
// finishes its send half after the Seed, after Done with ok 0 and after any Abort.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <asio.hpp>

#include "kov/pairing/ratelimit.hpp"
#include "kov/pairing/wire.hpp"
#include "kov/quic/quic.hpp"
#include "kov/runtime/bytestream.hpp"
#include "kov/store/identity.hpp"
#include "kov/store/roster.hpp"
#include "kov/store/subnet.hpp"

namespace kov {

// Who a successful ceremony admitted.
struct PairedJoiner {
  std::string pubkey_hex;            // the joiner's key as the transport authenticated it
  std::string subnet;                // the subnet name from Hello
  std::optional<JoinerIntro> intro;  // as received in Hello
  friend bool operator==(const PairedJoiner&, const PairedJoiner&) = default;
};

namespace wire {

inline constexpr std::string_view kPairProtocol = "kov-core/pair/0";

// What the exchange after admission works with.
struct ResponderInputs {
  std::string subnet;  // from Hello
  uint64_t step = 0;   // the joiner's step, from Hello
  uint64_t epoch = 0;  // the subnet record's
  std::optional<SubnetSeed> seed;  // none when the stored seed text does not decode
  RosterSubnetView roster;         // the subnet's members and tombstones at admission
  PublicKey joiner;                // the transport's peer key
  PublicKey own;
  uint64_t now = 0;
};

// Window check, key exchange, confirmation and handover (see the header comment).
asio::awaitable<PairResult<void>> responder_exchange(ByteReader& recv, ByteWriter& send,
                                                     const ResponderInputs& in);

// One ceremony over the two halves of the joiner's stream. `now` is the ceremony clock,
// taken once by the caller; it decides admission, the window and the failure record.
// A refused admission leaves the limiter as RateLimiter::begin left it; after admission
// the outcome is recorded as a success or a failure, except for a ceremony whose task is
// cancelled from outside (the caller's time bound): that one reports nothing, and the
// next RateLimiter::begin for the subnet settles it.
asio::awaitable<PairResult<PairedJoiner>> run_responder(ByteReader& recv, ByteWriter& send,
                                                        PublicKey joiner, PublicKey own,
                                                        const SubnetStore& subnets,
                                                        const RosterStore& roster,
                                                        RateLimiter& limiter, uint64_t now);

// The same on a "kov-core/pair/0" connection: accepts the joiner's stream (failure: Io
// "accept_bi: {}") and takes the joiner's key from the connection.
asio::awaitable<PairResult<PairedJoiner>> run_responder(quic::Connection& conn, PublicKey own,
                                                        const SubnetStore& subnets,
                                                        const RosterStore& roster,
                                                        RateLimiter& limiter, uint64_t now);

}  // namespace wire
}  // namespace kov
