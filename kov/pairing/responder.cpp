#include "kov/pairing/responder.hpp"

#include <fmt/format.h>

#include "kov/base/crypto.hpp"

namespace kov::wire {
namespace {

// Frames and errors are built into named values before a co_await: g++ 12 mishandles
// temporaries with destructors inside a co_await expression.

// Writes one frame; on failure the write's Io error replaces whatever was to be reported.
asio::awaitable<PairResult<void>> send_frame(ByteWriter& send, const PairFrame& frame) {
  const std::vector<uint8_t> body = frame.encode();
  co_return co_await write_frame(send, body);
}

// Sends an Abort (which also finishes the send half); gives `err` unless the write itself
// failed.
asio::awaitable<PairError> abort_with(ByteWriter& send, AbortReason reason, uint64_t value, const PairError& err) {
  auto w = co_await send_abort(send, reason, value);
  if (!w) co_return w.error();
  co_return err;
}

// Reads the joiner's next frame, which must be a `Want`: an Abort, whatever its reason,
// is a failed confirmation; any other frame Protocol("expected {want}, got {}").
template <class Want>
asio::awaitable<PairResult<Want>> read_joiner_frame(ByteReader& recv, std::string_view want) {
  auto frame = co_await read_frame(recv);
  if (!frame) co_return std::unexpected(frame.error());
  if (std::holds_alternative<PairFrame::Abort>(frame->v)) {
    co_return std::unexpected(PairError{SpakeError::confirm_failed()});
  }
  auto* got = std::get_if<Want>(&frame->v);
  if (!got) co_return std::unexpected(expected_frame(want, *frame));
  co_return std::move(*got);
}

}  // namespace

// GCC 12 pairs asio's coroutine-frame operator delete with the aligned_alloc inside
// asio's operator new and calls them mismatched; they are asio's own matching pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<PairResult<void>> responder_exchange(ByteReader& recv, ByteWriter& send,
                                                     const ResponderInputs& in) {
  if (!totp::within_window(totp::step(in.now).step, in.step)) {
    const PairError err{PairError::StepOutsideWindow{}};
    co_return std::unexpected(co_await abort_with(send, AbortReason::StepOutsideWindow, 0, err));
  }
  if (!in.seed) {
    const PairError err = PairError::protocol("stored seed is malformed");
    co_return std::unexpected(co_await abort_with(send, AbortReason::ResponderFailed, 0, err));
  }
  // The joiner's step, not ours: the joiner's user typed the code of that step.
  std::string password = code_text(*in.seed, in.step);
  struct Wipe {
    std::string& s;
    ~Wipe() { crypto::wipe(std::span(reinterpret_cast<uint8_t*>(s.data()), s.size())); }
  } wipe_password{password};

  const PairFrame announce{PairFrame::Announce{in.epoch}};
  if (auto w = co_await send_frame(send, announce); !w) co_return w;

  auto first = co_await read_joiner_frame<PairFrame::Spake1>(recv, "Spake1");
  if (!first) co_return std::unexpected(first.error());
  const auto* spake1 = &*first;

  Transcript transcript{in.subnet, in.epoch, in.step, in.joiner, in.own};
  auto started = spake::respond(std::move(transcript), password, spake1->msg_a);
  if (!started) {
    const PairError err{started.error()};
    co_return std::unexpected(co_await abort_with(send, AbortReason::ResponderFailed, 0, err));
  }
  const PairFrame spake2{PairFrame::Spake2{started->msg_b, started->tag}};
  if (auto w = co_await send_frame(send, spake2); !w) co_return w;

  auto second = co_await read_joiner_frame<PairFrame::Confirm>(recv, "Confirm");
  if (!second) co_return std::unexpected(second.error());
  const auto* confirm = &*second;

  if (auto ok = spake::verify_joiner(started->spake, confirm->tag); !ok) {
    const PairFrame refused{PairFrame::Done{false}};
    if (auto w = co_await send_frame(send, refused); !w) co_return w;
    (void)co_await send.finish();
    co_return std::unexpected(PairError{ok.error()});
  }

  // The Seed is built before Done, so that a handover that cannot travel (a roster too
  // large for one frame) is never announced as accepted.
  PairFrame::Seed seed;
  seed.seed = *in.seed;
  seed.epoch = in.epoch;
  seed.members = in.roster.members;
  seed.tombstones = in.roster.tombstones;
  std::vector<uint8_t> seed_body = PairFrame{std::move(seed)}.encode();
  struct WipeBody {
    std::vector<uint8_t>& b;
    ~WipeBody() { crypto::wipe(std::span(b)); }
  } wipe_body{seed_body};
  if (seed_body.size() > kMaxFrameLen) {
    const PairError err = PairError::protocol(fmt::format("seed frame too large: {} bytes", seed_body.size()));
    co_return std::unexpected(co_await abort_with(send, AbortReason::ResponderFailed, 0, err));
  }
  const PairFrame accepted{PairFrame::Done{true}};
  if (auto w = co_await send_frame(send, accepted); !w) co_return w;
  if (auto w = co_await write_frame(send, seed_body); !w) co_return w;
  (void)co_await send.finish();
  co_return PairResult<void>{};
}
#pragma GCC diagnostic pop

// GCC 12 pairs asio's coroutine-frame operator delete with the aligned_alloc inside
// asio's operator new and calls them mismatched; they are asio's own matching pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<PairResult<PairedJoiner>> run_responder(ByteReader& recv, ByteWriter& send,
                                                        PublicKey joiner, PublicKey own,
                                                        const SubnetStore& subnets,
                                                        const RosterStore& roster,
                                                        RateLimiter& limiter, uint64_t now) {
  auto first = co_await read_frame(recv);
  if (!first) co_return std::unexpected(first.error());
  auto* hello = std::get_if<PairFrame::Hello>(&first->v);
  if (!hello) co_return std::unexpected(expected_frame("Hello", *first));

  const SubnetRecord* record = subnets.find(hello->subnet);
  if (!record) {
    const PairError err{PairError::UnknownSubnet{hello->subnet}};
    co_return std::unexpected(co_await abort_with(send, AbortReason::UnknownSubnet, 0, err));
  }
  if (auto admitted = limiter.begin(hello->subnet, now); !admitted) {
    const RateLimitRefusal& refusal = admitted.error();
    bool busy = refusal.kind() == RateLimitRefusal::Kind::Busy;
    const PairError err{refusal};
    co_return std::unexpected(co_await abort_with(send, busy ? AbortReason::Busy : AbortReason::RateLimited,
                                                  busy ? 0 : refusal.secs(), err));
  }

  ResponderInputs in{hello->subnet, hello->step,  record->epoch, record->seed(),
                     roster.subnet_view(hello->subnet), joiner, own, now};
  auto result = co_await responder_exchange(recv, send, in);
  if (in.seed) crypto::wipe(*in.seed);
  // A ceremony cut off from outside (the caller's time bound cancels it, and its pending
  // read or write then fails) reports nothing: it stays active in the limiter until the
  // next begin settles it. Only the ceremony's own outcomes are recorded.
  const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    if (!result) co_return std::unexpected(result.error());
    co_return PairedJoiner{joiner.to_hex(), hello->subnet, hello->intro};
  }
  if (!result) {
    limiter.record_failure(hello->subnet, now);
    co_return std::unexpected(result.error());
  }
  limiter.record_success(hello->subnet);
  co_return PairedJoiner{joiner.to_hex(), hello->subnet, hello->intro};
}
#pragma GCC diagnostic pop

asio::awaitable<PairResult<PairedJoiner>> run_responder(quic::Connection& conn, PublicKey own,
                                                        const SubnetStore& subnets,
                                                        const RosterStore& roster,
                                                        RateLimiter& limiter, uint64_t now) {
  auto stream = co_await conn.accept_bi();
  if (!stream) co_return std::unexpected(PairError::io("accept_bi", stream.error()));
  auto joiner = peer_key(conn);
  if (!joiner) co_return std::unexpected(joiner.error());
  co_return co_await run_responder(*stream->recv, *stream->send, *joiner, own, subnets, roster, limiter, now);
}

}  // namespace kov::wire
