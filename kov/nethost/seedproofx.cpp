/*
 * Runs the seed proof over one stream and reports which shared subnets the peer has proven. The
 * dialer offers its subnet names with a nonce, and the acceptor answers with its own nonce and the
 * names both hold. That answer fixes the order of all that follows, because Proofs frames carry no
 * name and are matched to contexts by position. Both sides then exchange proofs, verify them, run
 * the hook steps and finish their direction. A read, write or decode that fails before
 * verification ends the run with nothing. The entry points put the work on a strand, where the
 * acceptor races a timer.
 */
#include "kov/nethost/seedproofx.hpp"

#include <algorithm>

#include <asio/experimental/awaitable_operators.hpp>

#include "kov/base/crypto.hpp"
#include "kov/base/wirebytes.hpp"
#include "kov/endpoint/endpoint.hpp"
#include "kov/nethost/rosterx.hpp"
#include "kov/runtime/runtime.hpp"

namespace kov::seedproofx {
namespace {

// g++ 12 may destroy a temporary of a co_await full-expression twice, so every value a
// co_await needs is held in a named variable first.

std::optional<seedproof::Offer> as_offer(const std::optional<std::vector<uint8_t>>& frame) {
  // A missing frame, bytes that do not decode and a message of another kind all come out as
  // nothing, so the callers have one failure to handle.
  if (!frame) return std::nullopt;
  auto m = SeedProofMsg::decode(*frame);
  if (!m) return std::nullopt;
  auto* o = std::get_if<seedproof::Offer>(&m->body);
  if (!o) return std::nullopt;
  return std::move(*o);
}

std::optional<seedproof::Proofs> as_proofs(const std::optional<std::vector<uint8_t>>& frame) {
  if (!frame) return std::nullopt;
  auto m = SeedProofMsg::decode(*frame);
  if (!m) return std::nullopt;
  auto* p = std::get_if<seedproof::Proofs>(&m->body);
  if (!p) return std::nullopt;
  return std::move(*p);
}

// Ends this side's direction; the exchange's result never depends on it.
asio::awaitable<void> finish_sending(ByteWriter& w) {
  const Status finished = co_await w.finish();
  (void)finished;
}

// Writes one Proofs per context, in order.
asio::awaitable<bool> send_proofs(ByteWriter& w, const std::vector<SubnetContexts>& contexts,
                                  SeedProofRole own_role) {
  for (const auto& c : contexts) {
    const std::vector<uint8_t> bytes = SeedProofMsg{own_proofs(c, own_role)}.encode();
    if (!co_await write_frame(w, bytes)) co_return false;
  }
  co_return true;
}

// Reads one Proofs per context; nothing unless every frame is one.
asio::awaitable<std::optional<std::vector<std::vector<seedproof::ProofEntry>>>> receive_proofs(
    ByteReader& r, size_t count) {
  std::vector<std::vector<seedproof::ProofEntry>> out;
  // The count comes from this side's own contexts and not from the peer. Entry i of the result
  // belongs to context i, so one bad frame has to spoil the whole list: skipping it would shift
  // the later subnets by one.
  for (size_t i = 0; i < count; ++i) {
    const auto frame = co_await read_frame(r, kFrameLimit);
    auto p = as_proofs(frame);
    if (!p) co_return std::nullopt;
    out.push_back(std::move(p->entries));
  }
  co_return out;
}

bool entry_matches(const std::vector<seedproof::ProofEntry>& entries, const ProofContext& ctx,
                   SeedProofRole peer_role) {
  // Some entry carries the context's epoch and a tag made for it.
  return std::any_of(entries.begin(), entries.end(), [&](const seedproof::ProofEntry& e) {
    // The epoch picks the entry and the tag proves it. With entries for epochs 7 and 6, a context
    // for 6 passes over the first without computing a MAC and verifies the second, so the order of
    // the entries does not matter.
    return e.epoch == ctx.epoch && seedproof::verify_tag(ctx, ctx.mesh_key, peer_role, e.tag);
  });
}

// With hooks, the roster exchange and then the seed handover, whatever they achieve.
asio::awaitable<void> after_proofs(ByteReader& r, ByteWriter& w, const Side& side,
                                   const std::vector<SubnetContexts>& contexts,
                                   const std::vector<std::vector<seedproof::ProofEntry>>& received,
                                   const Verification& v) {
  if (!side.hooks) co_return;
  const SeedProofRole peer_role =
      side.role == SeedProofRole::Dialer ? SeedProofRole::Acceptor : SeedProofRole::Dialer;
  const rosterx::PeerEvidence evidence{peer_role, contexts, received, v};
  // Rosters go with the proven subnets, handovers with the lagging ones. Both sides come through
  // here after their proofs and use the same stream, so the order of the two steps must be the
  // same on each.
  co_await exchange_rosters(r, w, side.role, side.hooks.get(), v.proven, side.own_addr, evidence);
  co_await exchange_handovers(r, w, side.role, side.hooks.get(), v.lagging, side.own, evidence);
}

ProofContext make_context(const std::string& name, std::span<const uint8_t> seed, uint64_t epoch,
                          const seedproof::NodeKey& dk, const seedproof::NodeKey& ak,
                          const seedproof::Nonce& dn, const seedproof::Nonce& an) {
  // The seed goes into the mesh key and is not stored. ProofContext declares a destructor and so
  // has no implicit move: where a context is not built in place it is copied, and each copy wipes
  // its own key.
  ProofContext c;
  c.subnet = name;
  c.epoch = epoch;
  c.dialer_key = dk;
  c.acceptor_key = ak;
  c.dialer_nonce = dn;
  c.acceptor_nonce = an;
  c.mesh_key = seedproof::mesh_key(seed, name, epoch);
  return c;
}

}  // namespace

SubnetMap subnet_map(const std::vector<SubnetSecret>& secrets) {
  SubnetMap m;
  // A name listed twice keeps its last secret: of "home" at epoch 6 and then at epoch 7, the map
  // holds epoch 7.
  for (const auto& s : secrets) m.insert_or_assign(s.name, s);
  return m;
}

asio::awaitable<std::optional<std::vector<uint8_t>>> read_frame(ByteReader& r, size_t limit) {
  // No message of the exchange is empty; every failure reads as "nothing".
  const wirebytes::FrameBounds bounds{1, static_cast<uint32_t>(std::min<size_t>(limit, UINT32_MAX))};
  wirebytes::FrameHeader header{};
  const Status got_len = co_await r.read_exact(header);
  if (!got_len) co_return std::nullopt;
  const uint32_t len = wirebytes::frame_length(header);
  // The peer's length is tested before the buffer is allocated, so a header claiming nearly 4 GiB
  // cannot make this side reserve more than the limit.
  if (!bounds.admits(len)) co_return std::nullopt;
  std::vector<uint8_t> body(len);
  const Status got_body = co_await r.read_exact(body);
  if (!got_body) co_return std::nullopt;
  co_return body;
}

asio::awaitable<bool> write_frame(ByteWriter& w, std::span<const uint8_t> body) {
  // The size must fit the header's u32. A false from here can mean that the header went out
  // without its body, so a caller must not write further frames after it.
  const wirebytes::FrameHeader len = wirebytes::frame_header(static_cast<uint32_t>(body.size()));
  const Status wrote_len = co_await w.write_all(std::span<const uint8_t>(len));
  if (!wrote_len) co_return false;
  const Status wrote_body = co_await w.write_all(body);
  co_return wrote_body.has_value();
}

// Drawn anew for each exchange. Both nonces enter every tag, so a tag recorded in an earlier
// exchange does not verify in this one.
seedproof::Nonce new_nonce() {
  seedproof::Nonce n{};
  crypto::random_bytes(n);
  return n;
}

std::optional<std::vector<SubnetContexts>> build_contexts(
    const std::vector<std::string>& shared, const SubnetMap& own,
    const seedproof::NodeKey& dialer_key, const seedproof::NodeKey& acceptor_key,
    const seedproof::Nonce& dialer_nonce, const seedproof::Nonce& acceptor_nonce) {
  std::vector<SubnetContexts> out;
  out.reserve(shared.size());
  for (const auto& name : shared) {
    auto it = own.find(name);
    // Both callers in this file have already checked that they hold these names. A miss fails the
    // whole list, because a gap would break the match by position.
    if (it == own.end()) return std::nullopt;
    const SubnetSecret& s = it->second;
    SubnetContexts c{name,
                     make_context(name, s.seed, s.epoch, dialer_key, acceptor_key, dialer_nonce,
                                  acceptor_nonce),
                     std::nullopt};
    if (s.previous) {
      c.previous = make_context(name, s.previous->seed, s.previous->epoch, dialer_key,
                                acceptor_key, dialer_nonce, acceptor_nonce);
    }
    out.push_back(std::move(c));
  }
  return out;
}

seedproof::Proofs own_proofs(const SubnetContexts& ctx, SeedProofRole own_role) {
  seedproof::Proofs p;
  // One entry, or two when a previous seed is held, which is the most the decoder takes. A side at
  // epoch 7 that still holds epoch 6 sends both, so a peer that knows only epoch 6 finds a tag it
  // can match.
  p.entries.push_back({ctx.current.epoch,
                       seedproof::proof_tag(ctx.current, ctx.current.mesh_key, own_role)});
  if (ctx.previous) {
    p.entries.push_back({ctx.previous->epoch,
                         seedproof::proof_tag(*ctx.previous, ctx.previous->mesh_key, own_role)});
  }
  return p;
}

ProofVerdict verdict(PeerStanding standing, bool current_matched, bool previous_matched) {
  // Switching on the number lets a value outside the enum, which a hook could return, fall into
  // the strict default. With only the previous tag matched, NoOpinion gives Lagging while the
  // default gives Unproven; Refuse gives Unproven even when the current tag matched.
  switch (static_cast<uint8_t>(standing)) {
    case static_cast<uint8_t>(PeerStanding::AllowPrevious):
    case static_cast<uint8_t>(PeerStanding::NoOpinion):
      if (current_matched) return ProofVerdict::Proven;
      return previous_matched ? ProofVerdict::Lagging : ProofVerdict::Unproven;
    case static_cast<uint8_t>(PeerStanding::Refuse):
      return ProofVerdict::Unproven;
    default:  // CurrentOnly and every value above 3
      return current_matched ? ProofVerdict::Proven : ProofVerdict::Unproven;
  }
}

Verification verify_proofs(const std::vector<SubnetContexts>& contexts,
                           const std::vector<std::vector<seedproof::ProofEntry>>& received,
                           SeedProofRole peer_role, const MeshHooks* hooks,
                           std::string_view peer_hex) {
  Verification v;
  // The exchange passes two lists of equal length. The minimum keeps the index in range for other
  // callers, and a context without received entries stays unproven.
  const size_t n = std::min(contexts.size(), received.size());
  for (size_t i = 0; i < n; ++i) {
    const SubnetContexts& c = contexts[i];
    bool current = entry_matches(received[i], c.current, peer_role);
    bool previous = c.previous && entry_matches(received[i], *c.previous, peer_role);
    // The hook is asked about a subnet even when no tag matched. Without hooks, or without this
    // one, NoOpinion applies and the tags alone decide.
    PeerStanding standing = hooks && hooks->peer_standing
                                ? hooks->peer_standing(c.name, peer_hex)
                                : PeerStanding::NoOpinion;
    switch (verdict(standing, current, previous)) {
      case ProofVerdict::Proven: v.proven.insert(c.name); break;
      case ProofVerdict::Lagging: v.lagging.push_back(c.name); break;
      case ProofVerdict::Unproven: break;
    }
  }
  return v;
}

std::optional<ProvenSet> outcome(const Verification& v) {
  // There are three results: nothing when no subnet matched, the proven names, or an empty set
  // when there are only lagging ones. The last still counts as a result, so run_here does not
  // treat it as a failure.
  if (v.proven.empty() && v.lagging.empty()) return std::nullopt;
  return v.proven;
}

asio::awaitable<std::optional<ProvenSet>> dialer_side(ByteReader& r, ByteWriter& w,
                                                      const Side& side) {
  const seedproof::Nonce nonce_d = new_nonce();
  seedproof::Offer mine{nonce_d, {}};
  mine.names.reserve(side.secrets.size());
  for (const auto& s : side.secrets) mine.names.push_back(s.name);
  const std::vector<uint8_t> offer_bytes = SeedProofMsg{std::move(mine)}.encode();
  if (!co_await write_frame(w, offer_bytes)) co_return std::nullopt;

  const auto answer = co_await read_frame(r, kFrameLimit);
  auto theirs = as_offer(answer);
  if (!theirs) co_return std::nullopt;
  const std::vector<std::string>& shared = theirs->names;
  // Each name in the answer must be one this side holds, or no context could be built for it. An
  // empty answer and a foreign name end the exchange in the same way.
  bool foreign = std::any_of(shared.begin(), shared.end(),
                             [&](const std::string& n) { return !side.own.contains(n); });
  if (shared.empty() || foreign) {
    co_await finish_sending(w);
    co_return std::nullopt;
  }

  auto contexts = build_contexts(shared, side.own, side.dialer_key, side.acceptor_key, nonce_d,
                                 theirs->nonce);
  if (!contexts) co_return std::nullopt;
  // Sending before receiving mirrors the acceptor, which receives first; if both sides waited to
  // read, neither would move.
  if (!co_await send_proofs(w, *contexts, SeedProofRole::Dialer)) co_return std::nullopt;
  auto received = co_await receive_proofs(r, contexts->size());
  if (!received) co_return std::nullopt;

  Verification v = verify_proofs(*contexts, *received, SeedProofRole::Acceptor,
                                 side.hooks.get(), side.peer_hex);
  co_await after_proofs(r, w, side, *contexts, *received, v);
  co_await finish_sending(w);
  co_return outcome(v);
}

asio::awaitable<std::optional<ProvenSet>> acceptor_side(ByteReader& r, ByteWriter& w,
                                                        const Side& side) {
  const auto first = co_await read_frame(r, kFrameLimit);
  auto theirs = as_offer(first);
  if (!theirs) co_return std::nullopt;
  const seedproof::Nonce nonce_d = theirs->nonce;

  std::vector<std::string> shared;
  for (auto& n : theirs->names) {
    if (side.own.contains(n)) shared.push_back(std::move(n));
  }
  // std::unique removes only neighbours, so the list is sorted first. An offer of "office",
  // "home", "home", all held here, becomes "home", "office": one context per subnet, in an order
  // the dialer takes over from the answer.
  std::sort(shared.begin(), shared.end());
  shared.erase(std::unique(shared.begin(), shared.end()), shared.end());

  const seedproof::Nonce nonce_a = new_nonce();
  const std::vector<uint8_t> offer_bytes = SeedProofMsg{seedproof::Offer{nonce_a, shared}}.encode();
  // An empty list is sent too, because the dialer waits for an answer and learns from it that
  // nothing is shared.
  if (!co_await write_frame(w, offer_bytes)) co_return std::nullopt;
  if (shared.empty()) {
    co_await finish_sending(w);
    co_return std::nullopt;
  }

  auto contexts = build_contexts(shared, side.own, side.dialer_key, side.acceptor_key, nonce_d,
                                 nonce_a);
  if (!contexts) co_return std::nullopt;
  auto received = co_await receive_proofs(r, contexts->size());
  if (!received) co_return std::nullopt;
  if (!co_await send_proofs(w, *contexts, SeedProofRole::Acceptor)) co_return std::nullopt;

  Verification v = verify_proofs(*contexts, *received, SeedProofRole::Dialer, side.hooks.get(),
                                 side.peer_hex);
  co_await after_proofs(r, w, side, *contexts, *received, v);
  co_await finish_sending(w);
  co_return outcome(v);
}

namespace {

// The exchange races a wait against a timer, which must run on a strand where workers
// run side by side (runtime::on_a_strand): an accepted connection's task runs on the
// runtime's plain executor.
asio::awaitable<std::optional<ProvenSet>> run_on_stream_here(
    ByteReader& r, ByteWriter& w, SeedProofRole role, const PublicKey& own_key,
    const PublicKey::Bytes& peer_id, std::vector<SubnetSecret> secrets,
    std::shared_ptr<const MeshHooks> hooks, json::Value own_addr,
    std::chrono::milliseconds accept_bound) {
  auto peer = PublicKey::from_bytes(peer_id);
  if (!peer) co_return std::nullopt;

  Side side;
  side.role = role;
  // The keys are placed by role and not by ownership, so both machines fill dialer_key and
  // acceptor_key alike; otherwise their tags would not agree.
  if (role == SeedProofRole::Dialer) {
    side.dialer_key = own_key.as_bytes();
    side.acceptor_key = peer->as_bytes();
  } else {
    side.dialer_key = peer->as_bytes();
    side.acceptor_key = own_key.as_bytes();
  }
  side.peer_hex = peer->to_hex();
  // The map copies the secrets, so it has to be built before the next line moves the vector away.
  side.own = subnet_map(secrets);
  side.secrets = std::move(secrets);
  side.hooks = std::move(hooks);
  side.own_addr = std::move(own_addr);

  // The dialer runs without a timer, so accept_bound has no effect in this role.
  if (role == SeedProofRole::Dialer) co_return co_await dialer_side(r, w, side);

  // An acceptor left waiting by a silent peer gives up after the bound, like a dial.
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, accept_bound);
  std::error_code ec;
  // The operator cancels whichever side loses. Index 0 means the exchange ended first, with or
  // without a result. The bound covers the roster and handover steps too, as they run inside
  // acceptor_side. redirect_error puts the timer's cancellation into ec instead of throwing.
  auto raced = co_await (acceptor_side(r, w, side) ||
                         timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
  if (raced.index() != 0) co_return std::nullopt;
  co_return std::get<0>(std::move(raced));
}

asio::awaitable<std::optional<ProvenSet>> run_here(quic::Connection& conn, SeedProofRole role,
                                                   const PublicKey& own_key,
                                                   std::vector<SubnetSecret> secrets,
                                                   std::shared_ptr<const MeshHooks> hooks,
                                                   json::Value own_addr,
                                                   std::chrono::milliseconds accept_bound) {
  const PublicKey::Bytes peer_id = conn.peer_id();
  if (!PublicKey::from_bytes(peer_id)) co_return std::nullopt;

  // Declared outside the branches because the wait for acknowledgement at the end still needs the
  // send half.
  quic::BiStream stream;
  std::optional<ProvenSet> result;
  if (role == SeedProofRole::Dialer) {
    auto opened = co_await conn.open_bi();
    if (!opened) co_return std::nullopt;
    stream = std::move(*opened);
    result = co_await run_on_stream_here(*stream.recv, *stream.send, role, own_key, peer_id,
                                         std::move(secrets), std::move(hooks), std::move(own_addr),
                                         kAcceptBound);
  } else {
    using namespace asio::experimental::awaitable_operators;
    // One bound covers both the wait for the stream and the exchange on it. With 10 seconds
    // allowed and a stream that arrives after 3, the exchange gets the remaining 7; the maximum
    // below keeps a late arrival from giving a negative time.
    const auto started = std::chrono::steady_clock::now();
    asio::steady_timer timer(co_await asio::this_coro::executor, accept_bound);
    std::error_code ec;
    auto raced =
        co_await (conn.accept_bi() || timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
    if (raced.index() != 0) co_return std::nullopt;
    auto accepted = std::get<0>(std::move(raced));
    if (!accepted) co_return std::nullopt;
    stream = std::move(*accepted);
    const auto left = std::max(std::chrono::milliseconds(0),
                               accept_bound - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - started));
    result = co_await run_on_stream_here(*stream.recv, *stream.send, role, own_key, peer_id,
                                         std::move(secrets), std::move(hooks), std::move(own_addr), left);
  }
  // Both hosts close a connection that admits nothing at once, and a close goes out at
  // once: what this side wrote last (the acceptor's Offer naming no shared subnet, above
  // all) is waited for until the peer has it. A task cut off from outside stops here.
  if (!result) {
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() == asio::cancellation_type::none) {
      auto delivered = endpoint::await_acked(*stream.send);
      (void)co_await std::move(delivered);
    }
  }
  co_return result;
}

}  // namespace

// The streams, the key and the peer id are passed on by reference, so the caller must keep them
// alive until this has been awaited to the end.
asio::awaitable<std::optional<ProvenSet>> run_on_stream(
    ByteReader& r, ByteWriter& w, SeedProofRole role, const PublicKey& own_key,
    const PublicKey::Bytes& peer_id, std::vector<SubnetSecret> secrets,
    std::shared_ptr<const MeshHooks> hooks, json::Value own_addr,
    std::chrono::milliseconds accept_bound) {
  // Named before it is awaited: g++ 12 mishandles temporaries inside a co_await.
  auto work = runtime::on_a_strand(run_on_stream_here(r, w, role, own_key, peer_id, std::move(secrets), std::move(hooks),
                                               std::move(own_addr), accept_bound));
  co_return co_await std::move(work);
}

asio::awaitable<std::optional<ProvenSet>> run(quic::Connection& conn, SeedProofRole role,
                                              const PublicKey& own_key,
                                              std::vector<SubnetSecret> secrets,
                                              std::shared_ptr<const MeshHooks> hooks,
                                              json::Value own_addr,
                                              std::chrono::milliseconds accept_bound) {
  // The wait for the stream has a timer of its own, so opening or accepting it happens on the
  // strand too. conn and own_key are held by reference until the work ends.
  auto work = runtime::on_a_strand(
      run_here(conn, role, own_key, std::move(secrets), std::move(hooks), std::move(own_addr), accept_bound));
  co_return co_await std::move(work);
}

}  // namespace kov::seedproofx
