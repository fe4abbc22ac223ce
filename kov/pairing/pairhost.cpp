#include "kov/pairing/pairhost.hpp"

#include <limits>
#include <utility>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "kov/base/diag.hpp"
#include "kov/base/env.hpp"
#include "kov/base/text.hpp"
#include "kov/pairing/joiner.hpp"
#include "kov/pairing/meet.hpp"
#include "kov/pairing/ntp.hpp"
#include "kov/pairing/responder.hpp"
#include "kov/pairing/totp.hpp"
#include "kov/runtime/runtime.hpp"
#include "kov/store/attachment.hpp"
#include "kov/store/computername.hpp"
#include "kov/store/epochfile.hpp"
#include "kov/store/machineid.hpp"
#include "kov/store/peeraddrs.hpp"
#include "kov/store/perch.hpp"

namespace kov::pairhost {
namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kClockOffsetVar = "KOV_PAIR_TEST_CLOCK_OFFSET_SECS";

// The files of the pairing side, below the identity directory.
struct Paths {
  explicit Paths(std::filesystem::path d) : dir(std::move(d)) {}
  std::filesystem::path dir;
  std::filesystem::path subnets() const { return dir / "subnet.json"; }
  std::filesystem::path roster() const { return dir / "roster.json"; }
  std::filesystem::path attachment() const { return dir / "attachment.json"; }
  std::filesystem::path peer_addrs() const { return dir / "peer-addrs.json"; }
  std::filesystem::path epoch() const { return dir / "epoch"; }
  std::filesystem::path registry() const { return dir / "registry"; }
};

// The races against a time limit below run on a strand where workers run side by side
// (runtime::on_a_strand), as the responder's must: it runs in an accepted connection's task
// on the plain executor.

// `work`, or nothing when `limit` passes first (the work is then cancelled and dropped
// at whatever wait it had reached).
template <class T>
asio::awaitable<std::optional<T>> within_here(asio::awaitable<T> work, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto expiry = timer.async_wait(asio::use_awaitable);
  auto race = std::move(work) || std::move(expiry);
  auto raced = co_await std::move(race);
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> work, std::chrono::milliseconds limit) {
  return runtime::on_a_strand(within_here(std::move(work), limit));
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> await_close_here(quic::Connection& conn, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto closed = conn.closed();
  auto expiry = timer.async_wait(asio::use_awaitable);
  auto race = std::move(closed) || std::move(expiry);
  (void)co_await std::move(race);
}

// Waits until the connection has closed or `limit` has passed.
asio::awaitable<void> await_close(quic::Connection& conn, std::chrono::milliseconds limit) {
  return runtime::on_a_strand(await_close_here(conn, limit));
}

std::string peer_hex(const quic::Connection& conn) {
  auto key = wire::peer_key(conn);
  // The QUIC layer hands over only ids the peer proved as Ed25519 keys.
  return key ? key->to_hex() : std::string();
}

std::optional<JoinerIntro> own_intro() {
  auto label = computer_name();
  auto mid = machineid::machine_id();
  if (!label || !mid) return std::nullopt;
  return JoinerIntro{std::move(*label), std::move(*mid)};
}

// Orders every load-change-save of "peer-addrs.json" made by this process: a responder's
// recording and a join's saving may run at once, and of two overlapping ones the later
// save would drop the other's address (and both would write the same temporary file).
Mutex& peer_addrs_mutex() {
  static Mutex mu;
  return mu;
}

// The one change of "peer-addrs.json" made here, which peer_addrs_mutex() orders.
Status record_peer_addr(const Paths& p, std::string_view peer_hex, const json::Value& address)
    KOV_REQUIRES(peer_addrs_mutex()) {
  return PeerAddrStore::record(p.peer_addrs(), peer_hex, address);
}

// The roster's load and save of a load-change-save, which roster_mutex() orders.
RosterStore load_roster_to_change(const Paths& p) KOV_REQUIRES(roster_mutex()) {
  return RosterStore::load_from(p.roster());
}
std::expected<void, RosterError> save_roster(const RosterStore& roster, const Paths& p)
    KOV_REQUIRES(roster_mutex()) {
  return roster.save_to(p.roster());
}

SubnetStore held_subnets(const Paths& p) {
  SubnetStore subnets = SubnetStore::load_from(p.subnets());
  AttachmentStore::load_from(p.attachment()).drop_detached(subnets);
  return subnets;
}

// Step 6 of a successful responder ceremony: everything is applied to a fresh load of the
// roster under the store mutex, so writers during the ceremony keep their changes.
void record_paired(const std::optional<json::Value>& observed, std::string_view own_hex, const PairedJoiner& joiner,
                   const Settings& s) {
  const Paths p(s.dir());
  remember_peer_addr(observed, joiner.pubkey_hex, s);
  MutexLock lk(roster_mutex());
  RosterStore roster = load_roster_to_change(p);
  ensure_self_in_roster(roster, held_subnets(p), own_hex, s);
  if (joiner.intro && s.record_join) s.record_join(roster, joiner.subnet, joiner.pubkey_hex, *joiner.intro, p.registry());
  roster.clear_tombstone(joiner.subnet, joiner.pubkey_hex);
  record_joiner(roster, joiner.subnet, joiner.pubkey_hex, joiner.intro, observed, s);
  if (auto saved = save_roster(roster, p); !saved) {
    diag::linef("PAIRING_ROSTER_SAVE_FAIL: {}", saved.error().message());
    return;
  }
  diag::linef("PAIRED: joiner {} recorded in subnet '{}'", joiner.pubkey_hex, joiner.subnet);
}

// What one joiner attempt hands back: the subnet record and roster it received, in
// stores of their own (empty before the attempt), so that they can be applied to fresh
// loads when the join saves.
struct Received {
  SubnetStore subnet;
  RosterStore roster;
};

// One joiner attempt under the ceremony limit. Nothing: the limit passed.
asio::awaitable<std::optional<PairResult<void>>> attempt(quic::Connection& conn, const PublicKey& own,
                                                         const wire::JoinerInputs& in, Received& got,
                                                         const Settings& s) {
  got = Received{};
  auto run = wire::run_joiner(conn, own, in, got.subnet, got.roster);
  auto bounded = within(std::move(run), s.ceremony_limit);
  co_return co_await std::move(bounded);
}

// Step 5 of a join: record and save, files in the order peer address, subnet, roster.
// `responder_hex` and `observed` are the connection's, taken while it is open.
std::expected<std::string, PairJoinError> save_joined(const std::string& responder_hex,
                                                      const std::optional<json::Value>& observed,
                                                      const std::string& subnet, std::string_view own_hex,
                                                      Received& got, const Settings& s) {
  const Paths p(s.dir());
  remember_peer_addr(observed, responder_hex, s);
  MutexLock lk(roster_mutex());
  RosterStore roster = load_roster_to_change(p);
  wire::apply_seed_roster(roster, subnet, std::move(got.roster.members), got.roster.tombstones);
  record_responder(roster, subnet, responder_hex, observed, s);

  // A subnet already held keeps its record; the received one is added otherwise.
  SubnetStore subnets = SubnetStore::load_from(p.subnets());
  if (!subnets.find(subnet)) {
    const SubnetRecord* rec = got.subnet.find(subnet);
    if (rec) subnets.subnets.push_back(*rec);
  }
  if (auto saved = subnets.save_to(p.subnets()); !saved) {
    return std::unexpected(PairJoinError::other(fmt::format("seed save: {}", saved.error().message())));
  }
  ensure_self_in_roster(roster, subnets, own_hex, s);
  if (auto saved = save_roster(roster, p); !saved) {
    return std::unexpected(PairJoinError::other(fmt::format("roster save: {}", saved.error().message())));
  }
  return fmt::format("joined subnet '{}'", subnet);
}

// The clock of the settings for a coroutine: read once a refresh of the ceremony clock
// under way, or one this reading starts, has ended (at most ntp::kRefreshWait), since a
// reading on a worker does not wait and would take the offset held before it.
asio::awaitable<uint64_t> read_clock(const Settings& s) {
  auto refreshing = ntp::await_clock_offset();
  (void)co_await std::move(refreshing);
  co_return s.now();
}

}  // namespace

std::filesystem::path Settings::dir() const { return identity_dir.empty() ? perch::identity_dir() : identity_dir; }

uint64_t Settings::now() const { return clock ? clock() : ceremony_now(); }

uint64_t ceremony_now() {
  const uint64_t base = ntp::ceremony_now();
  auto v = env::get(kClockOffsetVar);
  if (!v) return base;
  std::string_view text = *v;
  const bool behind = !text.empty() && text.front() == '-';
  if (behind) text.remove_prefix(1);
  auto secs = text::parse_u64(text);
  if (!secs) return base;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  if (behind) return base < *secs ? 0 : base - *secs;
  return base > kMax - *secs ? kMax : base + *secs;
}

Mutex& roster_mutex() {
  static Mutex mu;
  return mu;
}

// ---------------------------------------------------------------- responding

asio::awaitable<void> respond(quic::Connection conn, PublicKey own, std::shared_ptr<CeremonyLock> ceremony,
                              Settings settings) {
  auto guard = ceremony->lock.try_lock();
  if (!guard) {
    conn.close(1, "pairing busy");
    co_return;
  }
  // The joiner's address as observed now, while the connection is surely open: the
  // joiner may close it as soon as it has its Seed.
  const std::optional<json::Value> observed = address_json(conn);
  const Paths p(settings.dir());
  const SubnetStore subnets = held_subnets(p);
  RosterStore roster = RosterStore::load_from(p.roster());
  const std::string own_hex = own.to_hex();
  auto reading = read_clock(settings);
  const uint64_t now = co_await std::move(reading);
  // The Seed frame then lists this node too.
  ensure_self_in_roster(roster, subnets, own_hex, settings);

  auto run = wire::run_responder(conn, own, subnets, roster, ceremony->limiter, now);
  auto bounded = within(std::move(run), settings.ceremony_limit);
  auto outcome = co_await std::move(bounded);
  if (!outcome) {
    diag::linef("PAIRING_TIMEOUT: ceremony exceeded {}", text::bound_text(settings.ceremony_limit));
  } else if (!*outcome) {
    diag::linef("PAIRING_ATTEMPT_FAIL: {}", outcome->error().message());
  } else {
    // The recording writes flushed files (and may pause between rename attempts) under the
    // roster mutex: it runs on a thread of its own, and the ceremony lock stays held until
    // it is done.
    auto recording = runtime::run_on_thread(
        {"pairing record", "kov-pair-record"}, [observed, own_hex, joiner = std::move(**outcome), settings] {
          record_paired(observed, own_hex, joiner, settings);
        });
    if (auto st = co_await std::move(recording); !st) diag::linef("PAIRING_ROSTER_SAVE_FAIL: {}", st.error().text);
  }
  guard.release();
  auto closing = await_close(conn, settings.close_wait);
  co_await std::move(closing);
}

void ensure_self_in_roster(RosterStore& roster, const SubnetStore& subnets, std::string_view own_hex,
                           const Settings& settings) {
  const std::string label = computer_name().value_or("");
  const std::string mid = machineid::machine_id().value_or("");
  const uint64_t epoch = EpochFile::load_from(Paths(settings.dir()).epoch()).epoch();
  const std::string seen = std::to_string(settings.now());
  for (const SubnetRecord& r : subnets.subnets) {
    roster.put_member(r.name, own_hex, label, mid, std::nullopt, seen, epoch);
  }
}

void record_joiner(RosterStore& roster, std::string_view subnet, std::string_view joiner_hex,
                   const std::optional<JoinerIntro>& intro, const std::optional<json::Value>& address,
                   const Settings& settings) {
  RosterEntry e;
  e.pubkey_hex = std::string(joiner_hex);
  e.subnet = std::string(subnet);
  if (intro) {
    e.label = intro->label;
    e.machine_id = intro->machine_id;
  }
  e.address = address;
  e.last_seen = std::to_string(settings.now());
  e.lease_epoch = 0;
  (void)roster.upsert(std::move(e));
}

void remember_peer_addr(const std::optional<json::Value>& address, std::string_view peer_hex,
                        const Settings& settings) {
  if (!address) return;
  MutexLock lk(peer_addrs_mutex());
  if (auto st = record_peer_addr(Paths(settings.dir()), peer_hex, *address); !st) {
    diag::linef("PEER_ADDR_SEED_FAIL:{}: {}", peer_hex, st.error().text);
  }
}

std::optional<json::Value> address_json(const quic::Connection& conn) {
  EndpointAddr remote = endpoint::remote_addr(conn);
  if (!remote.has_transport()) return std::nullopt;
  json::Value v = EndpointAddr::json_encode(remote);
  if (!json::try_dump(v)) return std::nullopt;
  return v;
}

// ---------------------------------------------------------------- joining

PairJoinError from_pair_error(const PairError& e) {
  struct Map {
    PairJoinError operator()(const PairError::Io& x) const { return PairJoinError::other(x.cause.text); }
    PairJoinError operator()(const PairError::Protocol& x) const { return PairJoinError::other(x.text); }
    PairJoinError operator()(const RateLimitRefusal& r) const {
      if (r.kind() == RateLimitRefusal::Kind::Busy) return PairJoinError::busy(std::nullopt);
      return PairJoinError::busy(r.secs());
    }
    PairJoinError operator()(const PairError::StepOutsideWindow&) const { return PairJoinError::clock_skew(); }
    PairJoinError operator()(const PairError::UnknownSubnet& u) const { return PairJoinError::unknown_subnet(u.subnet); }
    PairJoinError operator()(const SpakeError&) const { return PairJoinError::wrong_code(); }
  };
  return std::visit(Map{}, e.v);
}

asio::awaitable<std::expected<quic::Connection, PairJoinError>> connect_responder(
    const Endpoint& ep, const std::string& subnet, const std::optional<EndpointAddr>& responder,
    const Settings& settings) {
  if (responder) {
    auto dial = endpoint::connect(ep, *responder, wire::kPairProtocol);
    auto conn = co_await std::move(dial);
    if (!conn) {
      // A responder that closes the connection itself (a busy one closes at once, which
      // may beat the end of our handshake: the dial fails as Closed) was reached: the
      // same failure as when its close arrives during the ceremony.
      if (conn.error().cause.kind == IoKind::Closed) {
        co_return std::unexpected(PairJoinError::other(conn.error().message()));
      }
      co_return std::unexpected(PairJoinError::no_seed_holder(conn.error().message()));
    }
    co_return std::move(*conn);
  }
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto reading = read_clock(settings);
    const uint64_t now = co_await std::move(reading);
    const uint64_t step = totp::step(now).step;
    auto search = meet::find_responder(ep, subnet, step);
    auto found = co_await std::move(search);
    if (found) co_return std::move(*found);
    if (std::chrono::steady_clock::now() - start >= settings.search_limit) {
      co_return std::unexpected(PairJoinError::no_seed_holder(found.error().message()));
    }
    auto wait = pause(settings.search_pause);
    co_await std::move(wait);
  }
}

asio::awaitable<std::expected<std::string, PairJoinError>> join(Endpoint ep, std::string subnet, std::string code,
                                                                std::optional<EndpointAddr> responder,
                                                                Settings settings) {
  const std::optional<JoinerIntro> intro = own_intro();
  const PublicKey own = endpoint::node_public_key(ep);

  // Every task is named before it is awaited: g++ 12 may destroy temporaries of a
  // co_await expression twice.
  auto finding = connect_responder(ep, subnet, responder, settings);
  auto conn = co_await std::move(finding);
  if (!conn) co_return std::unexpected(std::move(conn.error()));

  Received got;
  auto first_reading = read_clock(settings);
  const uint64_t first_now = co_await std::move(first_reading);
  const wire::JoinerInputs first_in{subnet, code, first_now, 0, intro};
  auto first_run = attempt(*conn, own, first_in, got, settings);
  auto first = co_await std::move(first_run);
  if (!first) {
    co_return std::unexpected(
        PairJoinError::other(fmt::format("ceremony exceeded {}", text::bound_text(settings.ceremony_limit))));
  }
  if (!*first) {
    if (!std::holds_alternative<SpakeError>(first->error().v)) co_return std::unexpected(from_pair_error(first->error()));

    // Key confirmation failed: perhaps the code rotated while it was typed. One retry
    // against the step before; whatever it ends in, a failure is reported as a wrong code.
    conn->close(0, "");
    *conn = quic::Connection();
    auto wait = pause(settings.retry_pause);
    co_await std::move(wait);
    auto refinding = connect_responder(ep, subnet, responder, settings);
    auto again = co_await std::move(refinding);
    if (!again) co_return std::unexpected(PairJoinError::wrong_code());
    *conn = std::move(*again);
    auto retry_reading = read_clock(settings);
    const uint64_t retry_now = co_await std::move(retry_reading);
    const wire::JoinerInputs retry_in{subnet, code, retry_now, 1, intro};
    auto retry_run = attempt(*conn, own, retry_in, got, settings);
    auto retried = co_await std::move(retry_run);
    if (!retried || !*retried) {
      conn->close(0, "");
      co_return std::unexpected(PairJoinError::wrong_code());
    }
    diag::line("(code had just rotated \u2014 accepted against the previous step)");
  }
  // The files are written flushed, under the roster mutex: on a thread of their own, which
  // the join awaits.
  auto saved = std::make_shared<std::expected<std::string, PairJoinError>>();
  auto saving = runtime::run_on_thread(
      {"pairing save", "kov-pair-save"},
      [saved, responder_hex = peer_hex(*conn), observed = address_json(*conn), subnet, own_hex = own.to_hex(),
       got = std::move(got), settings]() mutable {
        *saved = save_joined(responder_hex, observed, subnet, own_hex, got, settings);
      });
  auto ran = co_await std::move(saving);
  conn->close(0, "");
  if (!ran) co_return std::unexpected(PairJoinError::other(fmt::format("seed save: {}", ran.error().text)));
  co_return std::move(*saved);
}

void record_responder(RosterStore& roster, std::string_view subnet, std::string_view responder_hex,
                      const std::optional<json::Value>& address, const Settings& settings) {
  if (!address) return;
  for (RosterEntry& m : roster.members) {
    if (m.pubkey_hex == responder_hex && m.subnet == subnet) {
      m.address = *address;
      return;
    }
  }
  RosterEntry e;
  e.pubkey_hex = std::string(responder_hex);
  e.subnet = std::string(subnet);
  e.address = *address;
  e.last_seen = std::to_string(settings.now());
  e.lease_epoch = 0;
  (void)roster.upsert(std::move(e));
}

}  // namespace kov::pairhost
