// The joiner's side of a pairing ceremony: prove the typed code to a responder, check the
// responder's proof in turn, and store the subnet seed, epoch and roster it hands over.
//
// The ceremony runs over any pair of byte-stream halves; the QUIC form opens the stream
// on a "kov-core/pair/0" connection and takes the responder's key from the handshake.
// The responder's key bound into the transcript is always the key the transport
// authenticated, passed in by the caller, never one a frame claims.
//
// The joiner's frames, in order: Hello, Spake1, then Confirm or an Abort (reason 6); it
// finishes its send half right after either and then only reads. The stores are changed
// only after a Seed has arrived, so a failed attempt leaves them as they were; saving
// them is the caller's work, as is the time bound and the retry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio.hpp>

#include "kov/pairing/wire.hpp"
#include "kov/quic/quic.hpp"
#include "kov/runtime/bytestream.hpp"
#include "kov/store/identity.hpp"
#include "kov/store/roster.hpp"
#include "kov/store/subnet.hpp"

namespace kov::wire {

// Everything one attempt needs besides the stream and the stores.
struct JoinerInputs {
  std::string subnet;
  std::string code;     // the typed code, used byte for byte as the password
  uint64_t now = 0;     // the ceremony clock, taken once by the caller
  uint64_t step_back = 0;  // 0 on the first attempt, 1 on the retry
  std::optional<JoinerIntro> intro;
};

// The step an attempt uses: the step of `now` minus `step_back`, not below 0.
uint64_t joiner_step(uint64_t now, uint64_t step_back);

// One attempt over the two halves of a stream to the responder, whose transport key is
// `responder`. On success the subnet is added to `subnets` (a subnet already held keeps
// its record) and the received roster merged into `roster`.
asio::awaitable<PairResult<void>> run_joiner(ByteReader& recv, ByteWriter& send, PublicKey responder,
                                             PublicKey own, JoinerInputs in, SubnetStore& subnets,
                                             RosterStore& roster);

// The same on a "kov-core/pair/0" connection: opens the stream (failure: Io
// "open_bi: {}") and takes the responder's key from the connection. Before it returns it
// waits (at most endpoint::kLastFrameWait) until the responder has acknowledged what this
// side wrote, so that the caller may close the connection at once.
asio::awaitable<PairResult<void>> run_joiner(quic::Connection& conn, PublicKey own, JoinerInputs in,
                                             SubnetStore& subnets, RosterStore& roster);

// Merges a received roster: every member, with its subnet set to `subnet`, through
// RosterStore::upsert (a stored entry with the same or a higher lease epoch stays), then
// every tombstone through RosterStore::tombstone. Nothing is removed.
void apply_seed_roster(RosterStore& roster, std::string_view subnet, std::vector<RosterEntry> members,
                       const std::vector<Tombstone>& tombstones);

}  // namespace kov::wire
