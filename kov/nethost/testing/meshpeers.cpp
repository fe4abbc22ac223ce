/*
 * Plays the dialer and acceptor halves of a seed-proof exchange against each other in one process
 * and keeps a log of what they ask of their hooks. Secrets built here go into run_over_pipe, which
 * blocks on a coroutine that joins the two halves and hands back one result per side, dialer
 * first. Hooks from recording_hooks append to a shared HookLog, so the calls can be read after the
 * exchange has returned.
 */
#include "kov/nethost/testing/meshpeers.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "kov/runtime/pipe.hpp"

namespace kov::testing {

std::vector<uint8_t> seed_of(uint8_t b) { return std::vector<uint8_t>(20, b); }

SubnetSecret secret(std::string name, uint8_t s, uint64_t epoch,
                    std::optional<std::pair<uint8_t, uint64_t>> prev) {
  SubnetSecret out{std::move(name), seed_of(s), epoch, std::nullopt};
  // With s = 1, epoch = 5 and prev = {2, 4}, the result holds twenty 0x01 bytes at epoch 5 and, as
  // previous, twenty 0x02 bytes at epoch 4.
  if (prev) out.previous = PreviousSeed{seed_of(prev->first), prev->second};
  return out;
}

namespace {

asio::awaitable<ExchangeResults> both(PublicKey dk, PublicKey ak, std::vector<SubnetSecret> ds,
                                      std::vector<SubnetSecret> as,
                                      std::shared_ptr<const MeshHooks> dh,
                                      std::shared_ptr<const MeshHooks> ah) {
  using namespace asio::experimental::awaitable_operators;
  // Both pipe ends live in this coroutine's frame, so the readers and writers handed to the halves
  // stay valid until the && below has finished with both.
  auto [d_end, a_end] = pipe::duplex();
  json::Value d_addr = "dialer-addr";
  json::Value a_addr = "acceptor-addr";
  auto [x, y] = co_await (
      seedproofx::run_on_stream(*d_end.reader, *d_end.writer, SeedProofRole::Dialer, dk,
                                ak.as_bytes(), std::move(ds), std::move(dh), std::move(d_addr)) &&
      seedproofx::run_on_stream(*a_end.reader, *a_end.writer, SeedProofRole::Acceptor, ak,
                                dk.as_bytes(), std::move(as), std::move(ah), std::move(a_addr)));
  co_return ExchangeResults{std::move(x), std::move(y)};
}

}  // namespace

ExchangeResults run_over_pipe(Runtime& rt, const Identity& dialer, const Identity& acceptor,
                              std::vector<SubnetSecret> ds, std::vector<SubnetSecret> as,
                              std::shared_ptr<const MeshHooks> dh,
                              std::shared_ptr<const MeshHooks> ah, std::chrono::milliseconds bound) {
  auto r = rt.block_on(both(dialer.public_key(), acceptor.public_key(), std::move(ds),
                            std::move(as), std::move(dh), std::move(ah)),
                       bound);
  // ADD_FAILURE records the failure without leaving the function, so a run past its bound still
  // returns, with both optionals empty.
  if (!r) ADD_FAILURE() << "the exchange did not end within its bound";
  return r.value_or(ExchangeResults{});
}

std::shared_ptr<const MeshHooks> recording_hooks(std::shared_ptr<HookLog> log,
                                                 rosterx::RosterSnapshot snapshot,
                                                 PeerStanding standing) {
  auto h = std::make_shared<MeshHooks>();
  // Each hook holds its own reference to the log, which therefore lives as long as the hooks do.
  // The lambda given to record runs before record returns, so it may capture the arguments by
  // reference; it runs under the log's lock and must not call back into the log.
  h->roster_snapshot = [log, snapshot](const ProvenSet& proven, const json::Value& own_addr) {
    log->record([&](HookCalls& c) { c.snapshots.push_back({proven, own_addr}); });
    return snapshot;
  };
  h->roster_merge = [log](std::vector<RosterEntry> members, std::vector<Tombstone> tombstones) {
    log->record([&](HookCalls& c) { c.merges.emplace_back(std::move(members), std::move(tombstones)); });
  };
  h->peer_standing = [log, standing](std::string_view subnet, std::string_view peer) {
    log->record([&](HookCalls& c) { c.standings.push_back(std::string(subnet) + "/" + std::string(peer)); });
    return standing;
  };
  h->adopt_seed = [log](std::string_view subnet, std::span<const uint8_t> seed, uint64_t epoch) {
    log->record([&](HookCalls& c) { c.adopted.push_back({std::string(subnet), {seed.begin(), seed.end()}, epoch}); });
  };
  return h;
}

}  // namespace kov::testing
