// Pairing on a node: answering joiners on the node's own endpoint, and joining a subnet
// from it.
//
// Responding (respond): every "kov-core/pair/0" connection the network host accepts is
// handed here. One ceremony runs per node at a time: a connection that arrives while
// another holds the ceremony lock is closed at once with code 1, "pairing busy". A
// ceremony is bounded (60 s); after a successful one the joiner's observed address goes
// to "peer-addrs.json", a re-keyed machine is repaired in the membership registry, and
// the joiner is recorded in the roster ("PAIRED: joiner {} recorded in subnet '{}'"). That
// recording writes flushed files under the roster mutex, so it runs on a thread of its own
// ("pairing record", runtime::run_on_thread) while the task awaits it; a thread that cannot
// start leaves "PAIRING_ROSTER_SAVE_FAIL: {}" and nothing recorded. Then the lock is
// released and the task waits (at most 10 s) for the joiner to close.
//
// Joining (join): finds the responder (by its address, or through the rendezvous service
// for up to 75 s), runs the joiner ceremony (60 s), retries once after 1.2 s against the
// previous code step when key confirmation fails, and saves the received subnet and
// roster (on a thread of its own, "pairing save", which the join awaits). Every failure is
// a PairJoinError.
//
// The roster file is changed by load-change-save under one process-wide mutex
// (roster_mutex), taken only around the file work and never across a network wait: the
// ceremony itself runs on a snapshot, and what it decided is applied to a fresh load.
// So a responder's save never drops what a join (or another writer using the mutex)
// saved while the ceremony ran.
//
// Diagnostics never carry the code or a seed.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio.hpp>

#include "kov/base/json.hpp"
#include "kov/base/mutex.hpp"
#include "kov/endpoint/endpoint.hpp"
#include "kov/netapi/joinerror.hpp"
#include "kov/pairing/ratelimit.hpp"
#include "kov/pairing/wire.hpp"
#include "kov/runtime/runtime.hpp"
#include "kov/store/identity.hpp"
#include "kov/store/roster.hpp"
#include "kov/store/subnet.hpp"

namespace kov {

// The node's ceremony lock: the asynchronous mutex around its rate limiter, made when the
// network host binds and shared by every pairing responder of the node. Taken without
// waiting; whoever holds it may use the limiter.
struct CeremonyLock {
  AsyncMutex lock;
  RateLimiter limiter;
};

namespace pairhost {

// Where the pairing side keeps its files, which clock it reads and its time bounds. The
// defaults are the node's: the home's identity directory, the ceremony clock and the
// standard bounds; tests give their own.
struct Settings {
  // The directory of "subnet.json", "roster.json", "attachment.json", "peer-addrs.json",
  // "epoch" and "registry/"; empty: perch::identity_dir(), resolved at each use.
  std::filesystem::path identity_dir;
  // Whole Unix seconds; empty: pairhost::ceremony_now. The ceremonies read it once a
  // refresh of the ceremony clock under way has ended (ntp::await_clock_offset), so a clock
  // built on it reads the corrected offset.
  std::function<uint64_t()> clock;
  std::chrono::milliseconds ceremony_limit{60'000};  // each side's ceremony
  std::chrono::milliseconds close_wait{10'000};      // responder waiting for the joiner to close
  std::chrono::milliseconds search_limit{75'000};    // rendezvous search, ends at the first failure after
  std::chrono::milliseconds search_pause{500};       // between rendezvous searches
  std::chrono::milliseconds retry_pause{1'200};      // before the retry against the previous step
  // Repairs the membership registry in `registry_dir` after `joiner_hex` joined `subnet`
  // with `intro`, tombstoning in `roster` what it removes; called with the roster lock
  // held, before the roster is saved. The node's network host passes the registry's
  // repair (registryhost::record_join); empty: the registry is left as it is.
  std::function<void(RosterStore& roster, std::string_view subnet, std::string_view joiner_hex,
                     const JoinerIntro& intro, const std::filesystem::path& registry_dir)>
      record_join;

  std::filesystem::path dir() const;
  uint64_t now() const;
};

// The ceremony clock of the node (ntp::ceremony_now) plus the test-only offset
// KOV_PAIR_TEST_CLOCK_OFFSET_SECS (a decimal number of seconds, optionally negative; read
// at every call; anything else counts as 0). The offset exists so that tests can run two
// nodes of one machine with skewed clocks; nothing else sets it.
uint64_t ceremony_now();

// The mutex that orders every load-change-save of the roster file made by the pairing
// side of this process.
Mutex& roster_mutex();

// ---------------------------------------------------------------- responding

// Serves one "kov-core/pair/0" connection (see the header comment). `own` is the node's
// public key; `ceremony` the node's lock. Never fails; reports on standard error:
// "PAIRING_TIMEOUT: ceremony exceeded {}s", "PAIRING_ATTEMPT_FAIL: {}",
// "PEER_ADDR_SEED_FAIL:{}: {}", "PAIRING_ROSTER_SAVE_FAIL: {}", "PAIRED: ...".
asio::awaitable<void> respond(quic::Connection conn, PublicKey own, std::shared_ptr<CeremonyLock> ceremony,
                              Settings settings = {});

// Puts this node's own entry into `roster` for every subnet of `subnets`, in store
// order, overwriting an older own entry: label the computer name and machine_id the
// machine id (each empty when absent), no address, last_seen the clock, lease_epoch the
// epoch file's number. Nothing is saved.
void ensure_self_in_roster(RosterStore& roster, const SubnetStore& subnets, std::string_view own_hex,
                           const Settings& settings);

// Observed addresses are taken with address_json while the connection is open (a closed
// connection has no paths left) and handed to the functions below.

// Appends the joiner's entry (label and machine id from the intro or empty, the observed
// address, last_seen the clock, lease_epoch 0) unless an entry of it in that subnet is
// held, which then stays as it is.
void record_joiner(RosterStore& roster, std::string_view subnet, std::string_view joiner_hex,
                   const std::optional<JoinerIntro>& intro, const std::optional<json::Value>& address,
                   const Settings& settings);

// Records the peer's observed address in "peer-addrs.json"; nothing without one. A
// failure writes "PEER_ADDR_SEED_FAIL:{}: {}" and is otherwise ignored. Calls made at once
// in this process (the responder's recording, a join's saving) are made one after another,
// so none loses another's address. Blocks on file work: never on a runtime worker.
void remember_peer_addr(const std::optional<json::Value>& address, std::string_view peer_hex,
                        const Settings& settings);

// The peer's address as the connection observes it, in its JSON form; none when it has
// no transport address or cannot be written as JSON.
std::optional<json::Value> address_json(const quic::Connection& conn);

// ---------------------------------------------------------------- joining

// Joins `subnet` with the typed `code` through the node's endpoint `ep`, dialling
// `responder` when given and searching the rendezvous service otherwise. Success:
// "joined subnet '{}'". Writes the subnet file and the roster file only after a
// successful ceremony.
asio::awaitable<std::expected<std::string, PairJoinError>> join(Endpoint ep, std::string subnet, std::string code,
                                                                std::optional<EndpointAddr> responder,
                                                                Settings settings = {});

// An open "kov-core/pair/0" connection to a responder: a dial of `responder`, or
// rendezvous searches every search_pause until one finds a responder or one fails at or
// after search_limit. Failure: NoSeedHolder with the endpoint's or the last search's text;
// but Other with the endpoint's text when the responder itself closed the connection
// (reached, and refused: "pairing busy").
// The arguments must outlive the task.
asio::awaitable<std::expected<quic::Connection, PairJoinError>> connect_responder(
    const Endpoint& ep, const std::string& subnet, const std::optional<EndpointAddr>& responder,
    const Settings& settings);

// The joiner's reading of a ceremony error: Io and Protocol become Other (their text
// without the wire's prefix), a refusal Busy (with the lock's seconds for a rate limit),
// a step outside the window ClockSkew, an unknown subnet UnknownSubnet, and any failure
// of the key exchange or confirmation WrongCode.
PairJoinError from_pair_error(const PairError& e);

// Sets the address of the responder's entry in the subnet (normally received in the
// Seed frame) to its observed address, or, without such an entry, appends one (empty
// label and machine id, last_seen the clock, lease_epoch 0). Nothing without an address.
void record_responder(RosterStore& roster, std::string_view subnet, std::string_view responder_hex,
                      const std::optional<json::Value>& address, const Settings& settings);

}  // namespace pairhost
}  // namespace kov
