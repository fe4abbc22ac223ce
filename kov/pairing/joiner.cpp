#include "kov/pairing/joiner.hpp"

#include <fmt/format.h>

#include "kov/endpoint/endpoint.hpp"

namespace kov::wire {
namespace {

// Reads one frame and turns an Abort into the error it stands for.
asio::awaitable<PairResult<PairFrame>> read_answer(ByteReader& recv, std::string_view subnet) {
  auto frame = co_await read_frame(recv);
  if (!frame) co_return frame;
  if (auto* a = std::get_if<PairFrame::Abort>(&frame->v)) {
    co_return std::unexpected(PairError::from_abort(a->reason, a->value, subnet));
  }
  co_return frame;
}

}  // namespace

uint64_t joiner_step(uint64_t now, uint64_t step_back) {
  uint64_t step = totp::step(now).step;
  return step > step_back ? step - step_back : 0;
}

// GCC 12 pairs asio's coroutine-frame operator delete with the aligned_alloc inside
// asio's operator new and calls them mismatched; they are asio's own matching pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<PairResult<void>> run_joiner(ByteReader& recv, ByteWriter& send, PublicKey responder,
                                             PublicKey own, JoinerInputs in, SubnetStore& subnets,
                                             RosterStore& roster) {
  const uint64_t step = joiner_step(in.now, in.step_back);
  // Frames are encoded into named buffers before they are written: g++ 12 mishandles
  // temporaries with destructors inside a co_await expression.
  const auto hello = PairFrame{PairFrame::Hello{in.subnet, step, in.intro}}.encode();
  if (auto w = co_await write_frame(send, hello); !w) co_return w;

  auto announce = co_await read_answer(recv, in.subnet);
  if (!announce) co_return std::unexpected(announce.error());
  auto* ann = std::get_if<PairFrame::Announce>(&announce->v);
  if (!ann) co_return std::unexpected(expected_frame("Announce", *announce));

  Transcript transcript{in.subnet, ann->epoch, step, own, responder};
  auto start = spake::start_joiner(std::move(transcript), in.code);
  const auto spake1 = PairFrame{PairFrame::Spake1{start.msg_a}}.encode();
  if (auto w = co_await write_frame(send, spake1); !w) co_return w;

  auto answer = co_await read_answer(recv, in.subnet);
  if (!answer) co_return std::unexpected(answer.error());
  auto* spake2 = std::get_if<PairFrame::Spake2>(&answer->v);
  if (!spake2) co_return std::unexpected(expected_frame("Spake2", *answer));
  auto finished = spake::finish_joiner(std::move(start.spake), spake2->msg_b, spake2->tag);
  if (!finished) {
    if (auto w = co_await send_abort(send, AbortReason::JoinerRejected, 0); !w) co_return w;
    co_return std::unexpected(PairError{finished.error()});
  }
  const auto confirm = PairFrame{PairFrame::Confirm{finished->tag}}.encode();
  if (auto w = co_await write_frame(send, confirm); !w) co_return w;
  (void)co_await send.finish();

  auto done = co_await read_answer(recv, in.subnet);
  if (!done) co_return std::unexpected(done.error());
  auto* d = std::get_if<PairFrame::Done>(&done->v);
  if (!d) co_return std::unexpected(expected_frame("Done", *done));
  if (!d->ok) co_return std::unexpected(PairError{SpakeError::confirm_failed()});

  auto seed_frame = co_await read_frame(recv);
  if (!seed_frame) co_return std::unexpected(seed_frame.error());
  auto* seed = std::get_if<PairFrame::Seed>(&seed_frame->v);
  if (!seed) co_return std::unexpected(expected_frame("Seed", *seed_frame));

  // A subnet already held keeps its record: a rejoin only merges the roster.
  if (auto added = subnets.add_joined(in.subnet, seed->seed, seed->epoch);
      !added && added.error().kind != SubnetError::Kind::AlreadyExists) {
    co_return std::unexpected(PairError::protocol(fmt::format("seed store: {}", added.error().message())));
  }
  apply_seed_roster(roster, in.subnet, std::move(seed->members), seed->tombstones);
  co_return PairResult<void>{};
}
#pragma GCC diagnostic pop

asio::awaitable<PairResult<void>> run_joiner(quic::Connection& conn, PublicKey own, JoinerInputs in,
                                             SubnetStore& subnets, RosterStore& roster) {
  auto stream = co_await conn.open_bi();
  if (!stream) co_return std::unexpected(PairError::io("open_bi", stream.error()));
  auto responder = peer_key(conn);
  if (!responder) co_return std::unexpected(responder.error());
  auto result = co_await run_joiner(*stream->recv, *stream->send, *responder, own, std::move(in), subnets, roster);
  // The caller may close the connection as soon as this returns, and a close goes out at
  // once: the frame written last (above all the Abort after a failed confirmation) is
  // waited for until the responder has it. An attempt cut off from outside stops here.
  const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() == asio::cancellation_type::none) {
    auto delivered = endpoint::await_acked(*stream->send);
    (void)co_await std::move(delivered);
  }
  co_return result;
}

void apply_seed_roster(RosterStore& roster, std::string_view subnet, std::vector<RosterEntry> members,
                       const std::vector<Tombstone>& tombstones) {
  for (auto& m : members) {
    m.subnet = std::string(subnet);
    (void)roster.upsert(std::move(m));
  }
  for (const auto& t : tombstones) roster.tombstone(subnet, t.pubkey_hex, t.stamp);
}

}  // namespace kov::wire
