// Meet endpoints: how a joiner that knows only a subnet's name finds a responder.
//
// Every node runs, per held and not detached subnet and per 30-second step, a separate
// QUIC endpoint whose key pair derives from the subnet name and the step (rendezvous.hpp),
// accepting only "kov-core/pair-meet/0". A prober dials such an id alone (the address
// book of the endpoint layer finds it), sends the byte 0x01 and finishes; the server
// answers with a u32 big-endian length and at most 4,096 bytes of compact JSON: the
// endpoint address of the node's main endpoint. The joiner then dials that address with
// "kov-core/pair/0". Meet endpoints prove nothing about the node behind them.
//
// Each step's servers run from the start of the step to the end of the next one, so a
// joiner at step w, probing the ids of w - 1, w and w + 1, finds a responder whose step
// lies between w - 1 and w + 2.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <asio.hpp>

#include "kov/endpoint/endpoint.hpp"
#include "kov/pairing/rendezvous.hpp"
#include "kov/store/identity.hpp"

namespace kov {

// A failed probe, search or answer.
struct MeetError {
  enum class Kind { Transport, Protocol };
  Kind kind = Kind::Protocol;
  EndpointError endpoint;  // Transport
  std::string text;        // Protocol

  static MeetError transport(EndpointError e) { return {Kind::Transport, std::move(e), {}}; }
  static MeetError protocol(std::string t) { return {Kind::Protocol, {}, std::move(t)}; }
  // "rendezvous meet: {}" (the endpoint error's text) or
  // "rendezvous meet protocol error: {}".
  std::string message() const;
};

namespace meet {

inline constexpr std::string_view kProtocol = "kov-core/pair-meet/0";
inline constexpr size_t kMaxProbe = 4096;
inline constexpr uint32_t kMaxReply = 4096;
inline constexpr std::chrono::seconds kProbeTimeout{7};
// How long a server waits for a prober to close after answering; then it closes.
inline constexpr std::chrono::seconds kCloseWait{10};
// How many probes one meet server answers at once, each under its own kProbeTimeout and
// kCloseWait. An attempt that arrives while every place is held takes the place of an
// answer that failed and is pausing before its place is free again (the pause then ends),
// else that of the oldest answer still waiting for its probe, which is dropped as at its
// time-out: probers that never send their probe, or close before it, thus only take one
// another's places, and a well-behaved prober (which sends its probe right after its
// handshake) is answered as long as its probe arrives before kMaxProbesAtOnce newer
// attempts do. Only when every place is held by an answer past its probe and still under
// way is the attempt refused at once (code 1, kBusyReason), to be tried again by the
// joiner's next search rather than queued or given a task of its own.
inline constexpr size_t kMaxProbesAtOnce = 8;
inline constexpr std::string_view kBusyReason = "meet busy";

// The meet key pair of a rendezvous key: secret = SHA-256("kov-core/pairing/rendezvous-id/v1"
// || key). Its public key is the meet endpoint's id.
Identity rendezvous_id(const rendezvous::Key& key);

// The bind mode of meet endpoints: the node's, except that a fixed port (held by the main
// endpoint) becomes the default mode.
BindMode meet_bind_mode(BindMode node);

// Binds the meet endpoint of (subnet, step) with meet_bind_mode(mode).
asio::awaitable<std::expected<Endpoint, EndpointError>> serve(std::string subnet, uint64_t step,
                                                              RelaySetting relay, bool skip_address_publish,
                                                              BindMode mode);

// Answers the next probe with `addr`: the next incoming attempt (fails with "meet
// endpoint closed" when there is none any more), then answer_incoming.
asio::awaitable<std::expected<void, MeetError>> answer_probe(const Endpoint& meet, const EndpointAddr& addr);

// Answers one probe attempt with `addr`: complete the handshake, read the probe to its end
// (at most 4,096 bytes), write the reply, finish, and wait (at most kCloseWait) for the
// prober to close. A prober that has not sent its whole probe within kProbeTimeout of the
// server taking it up is dropped with "{step}: timed out" ("accept_bi: timed out", "read
// probe: timed out").
asio::awaitable<std::expected<void, MeetError>> answer_incoming(quic::Incoming incoming, EndpointAddr addr);

// One probe of the meet endpoint `id` from `ep`: the address in the reply.
asio::awaitable<std::expected<EndpointAddr, MeetError>> probe(const Endpoint& ep, const PublicKey& id);

// Probes the meet ids of step - 1, step and step + 1 at once, each bounded by
// kProbeTimeout; the first address returned wins and is dialed with "kov-core/pair/0".
// When every probe fails: the error of the one that finished last.
asio::awaitable<std::expected<quic::Connection, MeetError>> find_responder(const Endpoint& ep, std::string subnet,
                                                                           uint64_t step);

// ---------------------------------------------------------------- the server loop

struct ServerSettings {
  Endpoint main;  // the node's main endpoint, whose address is handed out
  RelaySetting relay;
  bool skip_address_publish = false;
  BindMode mode;  // the node's; see meet_bind_mode
  // The ceremony clock in Unix seconds (ntp::ceremony_now when empty), or a clock built on
  // it: each pass reads it only once a refresh of the ceremony clock under way has ended
  // (ntp::await_clock_offset).
  std::function<uint64_t()> clock;
  // The stores read at every pass (the home's when empty).
  std::filesystem::path subnet_path;
  std::filesystem::path attachment_path;
};

// The names of the held subnets that get meet endpoints: in store order, without the
// detached ones.
std::vector<std::string> served_subnets(const ServerSettings& settings);

// One subnet's server for one step: bind (on failure the line "PAIR_MEET_BIND_FAIL:{}: {}"
// and the task ends), the line "PAIR_MEET_UP:{} step={} id={} addr={}", then takes probe
// attempts without end and answers up to kMaxProbesAtOnce of them at once, each in a task
// of its own ("PAIR_MEET_ANSWERED:{} step={}" per answer; on failure
// "PAIR_MEET_SERVE_ERR:{}: {}" and a 200 ms pause before its place is free again). An
// attempt beyond them takes the place of an answer in that pause (which then ends at
// once), else that of the oldest answer still waiting for its probe (that one ends with
// its time-out's line, "{stage}: timed out", and no pause: its place is already given
// away), and is taken up once that answer has ended, so that no more than
// kMaxProbesAtOnce answers ever run; with none pausing or waiting for its probe, it is
// refused.
// Ends only when cancelled, stopping its answers and releasing its endpoint. Runs on a
// strand (server_loop's), which its answers share.
asio::awaitable<void> serve_subnet(std::string subnet, uint64_t step, EndpointAddr addr, const ServerSettings& settings);

// Test seam: the most answers (of every meet server in the process) that were running at
// once since the last call; each call starts the count again from those running then.
size_t most_answers_at_once_for_testing();

// Test seam: the pause after a failed answer (every meet server of the process) is `pause`
// from the next failure on; zero or less restores 200 ms.
void set_failure_pause_for_testing(std::chrono::milliseconds pause);

// Test seam: the next `count` servers that serve_subnet starts throw at once, as a server
// whose body fails. Process-wide; 0 clears it.
void fail_next_servers_for_testing(size_t count);

// Test seam: the next `count` answers that meet servers start throw at once, as an answer
// whose body fails. Process-wide; 0 clears it.
void fail_next_answers_for_testing(size_t count);

// Runs until cancelled: per pass, one serve_subnet per served subnet for the pass's step,
// each a detached task (runtime::spawn_detached: one that throws ends alone with the line
// "NET_TASK_FAILED: meet server {subnet} step={step}: {error}"); sleeps to the next step
// boundary (at least 1 s); then stops the servers of the pass before, so each step's
// servers live through the following step. A pass takes its step once a refresh of the
// ceremony clock under way has ended (at most ntp::kRefreshWait), and a refresh that ends
// during the sleep and moves the clock to another step ends the sleep at once: the next
// pass serves the corrected step, the servers of the uncorrected one living on through it.
asio::awaitable<void> server_loop(ServerSettings settings);

}  // namespace meet
}  // namespace kov
