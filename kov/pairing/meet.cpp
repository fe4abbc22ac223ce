#include "kov/pairing/meet.hpp"

#include <algorithm>
#include <atomic>
#include <list>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "kov/base/diag.hpp"
#include "kov/base/json.hpp"
#include "kov/base/wirebytes.hpp"
#include "kov/pairing/ntp.hpp"
#include "kov/pairing/responder.hpp"
#include "kov/pairing/totp.hpp"
#include "kov/runtime/runtime.hpp"
#include "kov/store/attachment.hpp"
#include "kov/store/subnet.hpp"

namespace kov {

std::string MeetError::message() const {
  if (kind == Kind::Transport) return fmt::format("rendezvous meet: {}", endpoint.message());
  return fmt::format("rendezvous meet protocol error: {}", text);
}

namespace meet {
namespace {

using namespace asio::experimental::awaitable_operators;
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

MeetError proto(std::string_view what, std::string_view why) {
  return MeetError::protocol(fmt::format("{}: {}", what, why));
}

// Sleeps; false when the wait was cancelled.
asio::awaitable<bool> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto [ec] = co_await t.async_wait(kNoThrow);
  co_return !ec;
}

asio::awaitable<bool> cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

}  // namespace

Identity rendezvous_id(const rendezvous::Key& key) {
  wirebytes::Bytes input;
  wirebytes::put_bytes(input, std::string_view("kov-core/pairing/rendezvous-id/v1"));
  wirebytes::put_bytes(input, key);
  crypto::Digest secret = crypto::sha256(input);
  Identity id = Identity::from_secret_bytes(secret);
  crypto::wipe(secret);
  return id;
}

BindMode meet_bind_mode(BindMode node) {
  return node.kind == BindMode::Kind::Port ? BindMode::default_() : node;
}

asio::awaitable<std::expected<Endpoint, EndpointError>> serve(std::string subnet, uint64_t step,
                                                              RelaySetting relay, bool skip_address_publish,
                                                              BindMode mode) {
  BindSettings s{rendezvous_id(rendezvous::key(subnet, step)), std::move(relay), skip_address_publish,
                 {std::string(kProtocol)}, meet_bind_mode(mode), nullptr};
  co_return co_await endpoint::bind(std::move(s));
}

namespace {

// A probe received: the connection and the stream it came on.
struct Probed {
  quic::Connection conn;
  quic::BiStream stream;
};

// An answer's wait for its probe, which its server may cut short. Touched only on the
// executor the answer runs on (a server's strand).
struct ProbeWait {
  explicit ProbeWait(const asio::any_io_executor& ex) : bound(ex, kProbeTimeout) {}
  // Expires kProbeTimeout after the server took the prober up, or at once when cut short.
  asio::steady_timer bound;
  // The step under way, named in the error.
  std::string_view stage = "connecting";
  // Still waiting for the probe: neither read to its end nor given up on.
  bool open = true;
  // Cut short by the server: the answer ends as at its time-out, even if the probe arrives
  // before the answer has seen the cut.
  bool cut = false;

  void cut_short() {
    open = false;
    cut = true;
    bound.expires_at(asio::steady_timer::time_point::min());
  }
};

// Completes the handshake, accepts the stream and reads the probe to its end.
asio::awaitable<std::expected<Probed, MeetError>> receive_probe(quic::Incoming incoming, ProbeWait* wait) {
  auto conn = co_await incoming.accept();
  if (!conn) co_return std::unexpected(proto("connecting", conn.error().text));
  wait->stage = "accept_bi";
  auto stream = co_await conn->accept_bi();
  if (!stream) co_return std::unexpected(proto("accept_bi", stream.error().text));
  wait->stage = "read probe";
  // The probe's bytes say nothing; they are read only so that the prober's finish is seen.
  auto got = co_await stream->recv->read_to_end(kMaxProbe);
  if (!got) co_return std::unexpected(proto("read probe", got.error().text));
  // Seen in the same turn as the read's end, so a server that finds the wait still open
  // knows the probe has not been read.
  wait->open = false;
  co_return Probed{std::move(*conn), std::move(*stream)};
}

// answer_incoming under `wait`, which the caller keeps alive until this returns.
asio::awaitable<std::expected<void, MeetError>> answer_under(quic::Incoming incoming, EndpointAddr addr,
                                                             ProbeWait* wait) {
  // A prober sends its probe as soon as it is connected and gives up after kProbeTimeout.
  // One that has not sent it by then (silent, or gone while keep-alives still hold its
  // connection open) is dropped: it would otherwise hold one of the server's places for
  // the rest of its step. The wait ends with or without an error (expired, or cut short).
  auto received = co_await (receive_probe(std::move(incoming), wait) || wait->bound.async_wait(kNoThrow));
  wait->open = false;
  if (received.index() == 1 || wait->cut) co_return std::unexpected(proto(wait->stage, "timed out"));
  auto& probed = std::get<0>(received);
  if (!probed) co_return std::unexpected(std::move(probed.error()));
  quic::Connection* conn = &probed->conn;
  quic::BiStream* stream = &probed->stream;
  auto text = json::try_dump(EndpointAddr::json_encode(addr));
  if (!text) co_return std::unexpected(proto("encode addr", text.error()));
  wirebytes::Bytes reply;
  wirebytes::put_frame(reply, *text);
  if (auto w = co_await stream->send->write_all(reply); !w) co_return std::unexpected(proto("write addr", w.error().text));
  if (auto f = co_await stream->send->finish(); !f) co_return std::unexpected(proto("finish", f.error().text));
  // However the prober ends the connection; one that never does is closed after the bound,
  // so a silent prober cannot keep its place.
  asio::steady_timer bound(co_await asio::this_coro::executor, kCloseWait);
  auto ended = co_await (conn->closed() || bound.async_wait(asio::use_awaitable));
  if (ended.index() == 1) conn->close(0, "met");
  co_return std::expected<void, MeetError>{};
}

}  // namespace

asio::awaitable<std::expected<void, MeetError>> answer_probe(const Endpoint& meet, const EndpointAddr& addr) {
  auto incoming = co_await endpoint::accept(meet);
  if (!incoming) co_return std::unexpected(MeetError::protocol("meet endpoint closed"));
  co_return co_await answer_incoming(std::move(*incoming), addr);
}

asio::awaitable<std::expected<void, MeetError>> answer_incoming(quic::Incoming incoming, EndpointAddr addr) {
  ProbeWait wait(co_await asio::this_coro::executor);
  co_return co_await answer_under(std::move(incoming), std::move(addr), &wait);
}

asio::awaitable<std::expected<EndpointAddr, MeetError>> probe(const Endpoint& ep, const PublicKey& id) {
  // By id alone: the address book of the endpoint layer finds its transport addresses.
  const EndpointAddr to{id, {}};
  auto conn = co_await endpoint::connect(ep, to, kProtocol);
  if (!conn) co_return std::unexpected(MeetError::transport(conn.error()));
  auto stream = co_await conn->open_bi();
  if (!stream) co_return std::unexpected(proto("open_bi", stream.error().text));
  const uint8_t probe_byte[1] = {0x01};
  if (auto w = co_await stream->send->write_all(std::span<const uint8_t>(probe_byte)); !w) {
    co_return std::unexpected(proto("write probe", w.error().text));
  }
  if (auto f = co_await stream->send->finish(); !f) co_return std::unexpected(proto("finish probe", f.error().text));
  // An empty reply is read and then refused by the address decoder ("decode addr").
  constexpr wirebytes::FrameBounds kReplyBounds{0, kMaxReply};
  wirebytes::FrameHeader header{};
  if (auto r = co_await stream->recv->read_exact(header); !r) co_return std::unexpected(proto("read len", r.error().text));
  const uint32_t n = wirebytes::frame_length(header);
  if (!kReplyBounds.admits(n)) co_return std::unexpected(MeetError::protocol(fmt::format("meet reply too large: {}", n)));
  std::vector<uint8_t> body(n);
  if (auto r = co_await stream->recv->read_exact(body); !r) co_return std::unexpected(proto("read addr", r.error().text));
  auto value = json::parse(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!value) co_return std::unexpected(proto("decode addr", value.error()));
  auto addr = EndpointAddr::json_decode(*value);
  if (!addr) co_return std::unexpected(proto("decode addr", addr.error()));
  conn->close(0, "met");
  co_return std::move(*addr);
}

namespace {

// The three probes of a search and their results in the order they finished. Everything
// runs on one strand, so none of it needs a lock.
struct Search {
  explicit Search(asio::any_io_executor ex) : wake(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer wake;
  std::vector<std::expected<EndpointAddr, MeetError>> results;
  std::array<asio::cancellation_signal, 3> cancel;
  std::array<bool, 3> finished{};
};

// One probe under its time-out; its result goes to the search.
asio::awaitable<void> bounded_probe(std::shared_ptr<Search> st, size_t i, Endpoint ep, PublicKey id) {
  asio::steady_timer t(co_await asio::this_coro::executor, kProbeTimeout);
  auto r = co_await (probe(ep, id) || t.async_wait(asio::use_awaitable));
  st->finished[i] = true;
  if (r.index() == 1) {
    st->results.push_back(std::unexpected(MeetError::protocol("meet probe timed out")));
  } else {
    st->results.push_back(std::move(std::get<0>(r)));
  }
  st->wake.cancel();
}

asio::awaitable<std::expected<quic::Connection, MeetError>> search_on_strand(Endpoint ep, std::string subnet,
                                                                             uint64_t step) {
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<Search>(ex);
  auto keys = rendezvous::window_keys(subnet, step);
  for (size_t i = 0; i < keys.size(); ++i) {
    // Every derived key pair has a public key that is a curve point, so every meet id is
    // usable as an endpoint id.
    PublicKey id = rendezvous_id(keys[i]).public_key();
    asio::co_spawn(ex, bounded_probe(st, i, ep, id),
                   asio::bind_cancellation_slot(st->cancel[i].slot(), [st, i](std::exception_ptr e) {
                     if (!e || st->finished[i]) return;
                     // A probe that did not complete (cancelled or crashed).
                     st->finished[i] = true;
                     st->results.push_back(
                         std::unexpected(proto("probe task", kov::runtime::exception_text(e, "task failed"))));
                     st->wake.cancel();
                   }));
  }
  MeetError last = MeetError::protocol("rendezvous window empty");
  for (size_t seen = 0; seen < keys.size(); ++seen) {
    while (st->results.size() == seen) {
      auto [ec] = co_await st->wake.async_wait(kNoThrow);
      if (ec && co_await cancelled()) {
        for (size_t i = 0; i < 3; ++i)
          if (!st->finished[i]) st->cancel[i].emit(asio::cancellation_type::terminal);
        co_return std::unexpected(MeetError::protocol("probe task: search cancelled"));
      }
    }
    auto& r = st->results[seen];
    if (!r) {
      last = std::move(r.error());
      continue;
    }
    for (size_t i = 0; i < 3; ++i)
      if (!st->finished[i]) st->cancel[i].emit(asio::cancellation_type::terminal);
    auto conn = co_await endpoint::connect(ep, *r, wire::kPairProtocol);
    if (!conn) co_return std::unexpected(MeetError::transport(conn.error()));
    co_return std::move(*conn);
  }
  co_return std::unexpected(std::move(last));
}

}  // namespace

asio::awaitable<std::expected<quic::Connection, MeetError>> find_responder(const Endpoint& ep, std::string subnet,
                                                                           uint64_t step) {
  // The search and its three probes run on one strand, made here whatever the caller's
  // executor: they share the Search without a lock, and the search emits the probes'
  // cancellation signals, which asio does not guard against a probe using its slot on
  // another worker at the same moment (see WaitQueue in kov/runtime/runtime.hpp). On a
  // runtime of several workers the plain executor would run them at once.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  Endpoint handle = endpoint::clone_handle(ep);
  co_return co_await asio::co_spawn(strand, search_on_strand(std::move(handle), std::move(subnet), step),
                                    asio::use_awaitable);
}

// ---------------------------------------------------------------- the server loop

std::vector<std::string> served_subnets(const ServerSettings& settings) {
  SubnetStore subnets =
      settings.subnet_path.empty() ? SubnetStore::load() : SubnetStore::load_from(settings.subnet_path);
  AttachmentStore attach = settings.attachment_path.empty() ? AttachmentStore::load()
                                                            : AttachmentStore::load_from(settings.attachment_path);
  std::vector<std::string> names;
  for (const auto& r : subnets.subnets)
    if (!attach.is_detached(r.name)) names.push_back(r.name);
  return names;
}

namespace {

std::atomic<size_t> servers_to_fail{0};
std::atomic<size_t> answers_to_fail{0};

// Takes one injected failure, if any is left.
bool take_injected_failure(std::atomic<size_t>& to_fail) {
  size_t left = to_fail.load();
  while (left > 0 && !to_fail.compare_exchange_weak(left, left - 1)) {
  }
  return left > 0;
}

}  // namespace

void fail_next_servers_for_testing(size_t count) { servers_to_fail = count; }
void fail_next_answers_for_testing(size_t count) { answers_to_fail = count; }

namespace {

// Answers running in the process, and the most at once since the test seam last asked.
std::atomic<size_t> answers_running{0};
std::atomic<size_t> answers_most{0};

void count_answer_start() {
  const size_t now = answers_running.fetch_add(1) + 1;
  size_t most = answers_most.load();
  while (most < now && !answers_most.compare_exchange_weak(most, now)) {
  }
}

// The pause after a failed answer, before its place is free again: a prober that fails at
// once cannot have the place again at once, while the server is not full.
constexpr std::chrono::milliseconds kFailurePause{200};
std::atomic<int64_t> failure_pause_ms{kFailurePause.count()};

// One answer's place: how it is stopped, its wait for the probe, and the pause after its
// failure. A place is given away to a newer attempt while its answer waits for its probe
// (the answer then ends as at its time-out) or while it pauses after a failure (the
// answer is over; the pause then ends at once).
struct Place {
  explicit Place(const asio::any_io_executor& ex) : wait(ex), rest(ex, asio::steady_timer::time_point::max()) {}
  std::shared_ptr<asio::cancellation_signal> signal = std::make_shared<asio::cancellation_signal>();
  ProbeWait wait;
  // The pause after a failure; set (and `resting`) in the same turn as the failure is seen.
  asio::steady_timer rest;
  bool resting = false;
  // Promised to the attempt that took it: the answer ends without waiting any more.
  bool given_away = false;

  bool can_be_given_away() const { return !given_away && (wait.open || resting); }
  void give_away() {
    given_away = true;
    if (wait.open) wait.cut_short();
    rest.expires_at(asio::steady_timer::time_point::min());
  }
};

// The answers under way of one meet server, oldest first. Touched only on the server's
// strand.
struct Answering {
  using Places = std::list<std::shared_ptr<Place>>;
  explicit Answering(const asio::any_io_executor& ex) : freed(ex, asio::steady_timer::time_point::max()) {}
  Places live;  // one per answer under way: its place
  // Its wait ends whenever a place is freed (the server waits there for a place it took).
  asio::steady_timer freed;
  bool stopped = false;

  // The place to give to a newer attempt: the oldest one pausing after its failure, else
  // the oldest answer still waiting for its probe; nothing when every answer is past its
  // probe and still under way, or already given away.
  Place* place_to_give() {
    for (auto& p : live)
      if (p->resting && p->can_be_given_away()) return p.get();
    for (auto& p : live)
      if (p->can_be_given_away()) return p.get();
    return nullptr;
  }

  // Cancels every answer under way; those that end afterwards write nothing.
  void stop() {
    stopped = true;
    const Places all = live;  // an answer leaves `live` when it ends
    for (auto& p : all) p->signal->emit(asio::cancellation_type::terminal);
  }
};

// An answer's hold on its place: made with the place, handed to the answer's task, and
// freeing the place however the task ends (returned, threw, or was destroyed unstarted
// with its runtime), so that no place is ever lost.
class PlaceHold {
 public:
  PlaceHold(std::shared_ptr<Answering> answering, Answering::Places::iterator place)
      : answering_(std::move(answering)), place_(place) {
    count_answer_start();
  }
  PlaceHold(PlaceHold&& o) noexcept : answering_(std::move(o.answering_)), place_(o.place_) {}
  PlaceHold(const PlaceHold&) = delete;
  PlaceHold& operator=(const PlaceHold&) = delete;
  PlaceHold& operator=(PlaceHold&&) = delete;
  ~PlaceHold() {
    if (!answering_) return;
    answering_->live.erase(place_);
    answering_->freed.cancel();
    answers_running.fetch_sub(1);
  }
  Answering& answering() const { return *answering_; }
  Place& place() const { return **place_; }

 private:
  std::shared_ptr<Answering> answering_;  // empty once moved from
  Answering::Places::iterator place_;
};

// One answer in its own place, which it leaves when it ends (after the pause that follows
// a failure, so a failing prober cannot take a place again at once, unless a newer attempt
// takes the place meanwhile; an answer cut short leaves at once, its place being promised
// to the attempt that cut it).
asio::awaitable<void> answer_in_place(PlaceHold hold, quic::Incoming incoming, EndpointAddr addr, std::string subnet,
                                      uint64_t step) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (take_injected_failure(answers_to_fail)) throw std::runtime_error("meet answer failure injected for testing");
  Place& place = hold.place();
  auto answered = co_await answer_under(std::move(incoming), std::move(addr), &place.wait);
  if (!hold.answering().stopped && !co_await cancelled()) {
    if (answered) {
      diag::linef("PAIR_MEET_ANSWERED:{} step={}", subnet, step);
    } else {
      diag::linef("PAIR_MEET_SERVE_ERR:{}: {}", subnet, answered.error().message());
      if (!place.given_away) {
        // Until the pause has been waited, make_room may give the place away, which ends it.
        place.resting = true;
        place.rest.expires_after(std::chrono::milliseconds(failure_pause_ms.load()));
        (void)co_await place.rest.async_wait(kNoThrow);
      }
    }
  }
}

// Makes room for one more answer: when every place is held, one pausing after its failure,
// else the oldest answer still waiting for its probe, is given away and its end awaited.
// False when every answer is past its probe and under way, or when the server was stopped
// meanwhile.
asio::awaitable<bool> make_room(Answering& answering) {
  while (answering.live.size() >= kMaxProbesAtOnce) {
    // A place already given away is freed promptly: its wait or pause ends at once, and
    // the QUIC layer ends a cancelled operation promptly.
    const bool ending = std::any_of(answering.live.begin(), answering.live.end(),
                                    [](const auto& p) { return p->given_away; });
    if (!ending) {
      Place* place = answering.place_to_give();
      if (!place) co_return false;
      place->give_away();
    }
    (void)co_await answering.freed.async_wait(kNoThrow);
    if (co_await cancelled()) co_return false;
  }
  co_return true;
}

}  // namespace

size_t most_answers_at_once_for_testing() { return answers_most.exchange(answers_running.load()); }

void set_failure_pause_for_testing(std::chrono::milliseconds pause) {
  failure_pause_ms = (pause > std::chrono::milliseconds::zero() ? pause : kFailurePause).count();
}

asio::awaitable<void> serve_subnet(std::string subnet, uint64_t step, EndpointAddr addr, const ServerSettings& settings) {
  if (take_injected_failure(servers_to_fail)) throw std::runtime_error("meet server failure injected for testing");
  // Stopping a server cancels whatever it waits on; the waits then end with their errors,
  // and the loop below sees that it was stopped, rather than the next wait throwing.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto ep = co_await serve(subnet, step, settings.relay, settings.skip_address_publish, settings.mode);
  if (!ep) {
    diag::linef("PAIR_MEET_BIND_FAIL:{}: {}", subnet, ep.error().message());
    co_return;
  }
  diag::linef("PAIR_MEET_UP:{} step={} id={} addr={}", subnet, step, endpoint::node_id_hex(*ep),
              to_string(endpoint::local_addr(*ep)));
  auto ex = co_await asio::this_coro::executor;
  auto answering = std::make_shared<Answering>(ex);
  while (true) {
    auto incoming = co_await endpoint::accept(*ep);
    if (co_await cancelled()) break;
    if (!incoming) {
      diag::linef("PAIR_MEET_SERVE_ERR:{}: {}", subnet, MeetError::protocol("meet endpoint closed").message());
      if (!co_await pause(std::chrono::milliseconds(200))) break;
      continue;
    }
    if (!co_await make_room(*answering)) {
      if (co_await cancelled()) break;
      incoming->refuse(1, kBusyReason);
      continue;
    }
    auto place = answering->live.insert(answering->live.end(), std::make_shared<Place>(ex));
    std::shared_ptr<asio::cancellation_signal> signal = (*place)->signal;
    runtime::spawn_detached(ex, fmt::format("meet answer {} step={}", subnet, step),
                            answer_in_place(PlaceHold(answering, place), std::move(*incoming), addr, subnet, step),
                            std::move(signal));
  }
  answering->stop();
  endpoint::close(*ep, 0, "");
}

namespace {

uint64_t now_of(const ServerSettings& s) { return s.clock ? s.clock() : ntp::ceremony_now(); }

// The step of a pass. The clock (the node's is built on the ceremony clock) is read once a
// refresh of the ceremony clock under way, or one this reading starts, has ended, or after
// ntp::kRefreshWait: read on the worker at once, it would give the offset held before the
// refresh, 0 on a node's first pass, and the pass would serve the steps of an uncorrected
// clock until the next boundary, up to 30 s in which no corrected joiner finds it.
asio::awaitable<uint64_t> pass_step(const ServerSettings& s) {
  auto refreshing = ntp::await_clock_offset();
  (void)co_await std::move(refreshing);
  co_return totp::step(now_of(s)).step;
}

using Servers = std::vector<std::shared_ptr<asio::cancellation_signal>>;

void stop_all(Servers& servers) {
  for (auto& s : servers) s->emit(asio::cancellation_type::terminal);
  servers.clear();
}

enum class Woke { Boundary, StepMoved, Cancelled };

// Sleeps to the end of the step the clock is in (at least 1 s), unless a refresh of the
// ceremony clock that ends meanwhile (one after the `seen`-th) moves the clock out of
// `step`: a refresh that outlasted the pass's wait for it (or the periodic one) then has
// its corrected step served at once. A refresh that leaves the step as it is changes
// nothing; the sleep goes on to the same boundary.
asio::awaitable<Woke> sleep_to_next_step(const ServerSettings& s, uint64_t step, uint64_t seen) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    const uint64_t wait = totp::kStepSecs - totp::step(now_of(s)).secs_into;
    asio::steady_timer boundary(ex, std::chrono::seconds(std::max<uint64_t>(wait, 1)));
    // Named before it is awaited: g++ 12 mishandles temporaries inside a co_await.
    auto race = boundary.async_wait(kNoThrow) || ntp::await_refresh_ended(seen);
    auto raced = co_await std::move(race);
    if (co_await cancelled()) co_return Woke::Cancelled;
    if (raced.index() == 0) co_return std::get<0>(std::get<0>(raced)) ? Woke::Cancelled : Woke::Boundary;
    if (!std::get<1>(raced)) co_return Woke::Cancelled;
    // Counted before the clock is read, so that a refresh ending after this reading wakes
    // the sleep again.
    seen = ntp::refreshes_ended();
    if (totp::step(now_of(s)).step != step) co_return Woke::StepMoved;
  }
}

asio::awaitable<void> loop_on_strand(ServerSettings settings) {
  auto ex = co_await asio::this_coro::executor;
  auto shared = std::make_shared<const ServerSettings>(std::move(settings));
  Servers previous, current;
  while (true) {
    // Counted before the clock is read: a refresh that ends after the reading wakes the
    // sleep below.
    const uint64_t seen = ntp::refreshes_ended();
    auto stepping = pass_step(*shared);
    const uint64_t step = co_await std::move(stepping);
    if (co_await cancelled()) break;
    for (auto& name : served_subnets(*shared)) {
      auto signal = std::make_shared<asio::cancellation_signal>();
      runtime::spawn_detached(ex, fmt::format("meet server {} step={}", name, step),
                              [](std::string name, uint64_t step, EndpointAddr addr,
                                 std::shared_ptr<const ServerSettings> s) -> asio::awaitable<void> {
                                co_await serve_subnet(std::move(name), step, std::move(addr), *s);
                              }(name, step, endpoint::local_addr(shared->main), shared),
                              signal);
      current.push_back(std::move(signal));
    }
    auto sleeping = sleep_to_next_step(*shared, step, seen);
    if (co_await std::move(sleeping) == Woke::Cancelled) break;
    stop_all(previous);
    previous = std::move(current);
    current.clear();
  }
  stop_all(previous);
  stop_all(current);
}

}  // namespace

asio::awaitable<void> server_loop(ServerSettings settings) {
  // The loop, its servers and their answers run on one strand of their own: the loop
  // emits its servers' cancellation signals, each server its answers' and it gives their
  // places away (their timers and flags, Answering and Place) without a lock, and asio
  // guards none of that against the task it reaches running on another worker at the same
  // moment (see WaitQueue in kov/runtime/runtime.hpp). The network host starts the loop on
  // the plain executor of a runtime of two workers.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(strand, loop_on_strand(std::move(settings)), asio::use_awaitable);
}

}  // namespace meet
}  // namespace kov
