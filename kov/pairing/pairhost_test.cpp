#include "kov/pairing/pairhost.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kov/base/diag.hpp"
#include "kov/base/env.hpp"
#include "kov/base/fd.hpp"
#include "kov/base/tempdir.hpp"
#include "kov/endpoint/testing/silent_peer.hpp"
#include "kov/pairing/joiner.hpp"
#include "kov/pairing/meet.hpp"
#include "kov/pairing/ntp.hpp"
#include "kov/pairing/responder.hpp"
#include "kov/pairing/testing/fake_sntp.hpp"
#include "kov/pairing/totp.hpp"
#include "kov/store/machineid.hpp"
#include "kov/store/peeraddrs.hpp"

namespace kov {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kSubnet = "studio";
constexpr uint64_t kStep = 60'000'000;  // a step far from any real clock
constexpr char kMachine[] = "test-machine";

// Collects diagnostic lines from every thread.
class Lines {
 public:
  Lines() {
    diag::set_capture([this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(l);
    });
  }
  ~Lines() { diag::clear_capture(); }
  std::vector<std::string> starting(std::string_view prefix) {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.starts_with(prefix)) out.push_back(l);
    return out;
  }
  // The first line with the prefix, waiting up to `timeout` for it.
  std::optional<std::string> wait_for(std::string_view prefix, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
      if (auto got = starting(prefix); !got.empty()) return got.front();
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
  }
  std::string all() {
    std::lock_guard lk(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A ceremony clock that starts one second into kStep and runs at the real rate, so that
// rate-limit locks expire as they would, and that may be put ahead.
struct TestClock {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::atomic<int64_t> ahead{0};
  std::atomic<int64_t> frozen_at{-1};  // seconds since start, once frozen
  uint64_t operator()() const {
    int64_t secs = frozen_at.load();
    if (secs < 0)
      secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    return kStep * totp::kStepSecs + 1 + static_cast<uint64_t>(secs + ahead.load());
  }
  // Stops the clock where it is, for a case whose outcome counts seconds.
  void freeze() {
    frozen_at = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  }
};

SubnetSeed test_seed(uint8_t fill) {
  SubnetSeed s;
  s.fill(fill);
  return s;
}

bool put_file(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

std::string code_at(const SubnetSeed& seed, uint64_t step) { return wire::code_text(seed, step); }

// Two pairing nodes of one process, each with an identity directory of its own: a
// responder serving "kov-core/pair/0" through pairhost::respond and a joiner endpoint.
class PairHostTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto rt = Runtime::start(2, "pair-test");
    ASSERT_TRUE(rt.has_value());
    rt_ = std::move(*rt);
    start();
  }
  void TearDown() override {
    stop();
    // A successful ceremony's recording runs on a thread of its own after the joiner has
    // its answer, and holds the ceremony lock until it is done: no recording may outlive
    // the test (nor run into the process's exit).
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!ceremony_->lock.try_lock() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(2ms);
    // The endpoints hold the runtime's strand: they go before its context does.
    responder_ = Endpoint();
    joiner_ = Endpoint();
    rt_.reset();
  }

  // A fresh pair of nodes, with directories, clock and ceremony lock of their own.
  void start() {
    const fs::path dir = tmp_.path() / std::to_string(++generation_);
    clock_ = std::make_shared<TestClock>();
    ceremony_ = std::make_shared<CeremonyLock>();
    responder_ = bind_endpoint(responder_id_, {std::string(wire::kPairProtocol)});
    joiner_ = bind_endpoint(Identity::generate(), {});
    ASSERT_TRUE(responder_ && joiner_);
    resp_settings_ = settings(dir / "responder");
    join_settings_ = settings(dir / "joiner");
    hold_subnet(resp_settings_, kSubnet, seed_);
    serve_responder();
  }
  void stop() {
    if (responder_) endpoint::close(responder_, 0, "");
    if (joiner_) endpoint::close(joiner_, 0, "");
    for (auto& e : extra_) endpoint::close(e, 0, "");
    extra_.clear();
  }
  // The responder again, on a new endpoint of the same key, with resp_settings_ as they
  // are now.
  void restart_responder() {
    endpoint::close(responder_, 0, "");
    responder_ = bind_endpoint(responder_id_, {std::string(wire::kPairProtocol)});
    ASSERT_TRUE(responder_);
    serve_responder();
  }
  void serve_responder() {
    rt_->spawn(serve(endpoint::clone_handle(responder_), responder_id_.public_key(), ceremony_, resp_settings_));
  }

  pairhost::Settings settings(const fs::path& dir) {
    pairhost::Settings s;
    s.identity_dir = dir;
    s.clock = [c = clock_] { return (*c)(); };
    s.retry_pause = 1200ms;  // must outlast the one-second lock after a first failure
    s.ceremony_limit = 5s;
    s.close_wait = 2s;
    s.search_limit = 300ms;
    s.search_pause = 50ms;
    return s;
  }

  Endpoint bind_endpoint(const Identity& id, std::vector<std::string> protocols, bool publish = false) {
    auto transport = std::make_shared<quic::TransportConfig>(*endpoint::transport_config());
    transport->handshake_timeout = 1s;
    BindSettings b{id, RelaySetting::disabled(), !publish, std::move(protocols), BindMode::loopback(), transport};
    auto ep = rt_->block_on(endpoint::bind(std::move(b)));
    if (!ep || !*ep) return {};
    return std::move(**ep);
  }

  static void hold_subnet(const pairhost::Settings& s, std::string_view name, const SubnetSeed& seed,
                          uint64_t epoch = 3) {
    SubnetStore store = SubnetStore::load_from(s.identity_dir / "subnet.json");
    ASSERT_TRUE(store.add_joined(name, seed, epoch).has_value());
    ASSERT_TRUE(store.save_to(s.identity_dir / "subnet.json").has_value());
  }

  static asio::awaitable<void> serve(Endpoint ep, PublicKey own, std::shared_ptr<CeremonyLock> lock,
                                     pairhost::Settings s) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto incoming = co_await endpoint::accept(ep);
      if (!incoming) co_return;
      asio::co_spawn(
          ex,
          [](quic::Incoming in, PublicKey own, std::shared_ptr<CeremonyLock> lock,
             pairhost::Settings s) -> asio::awaitable<void> {
            auto conn = co_await in.accept();
            if (!conn) co_return;
            auto task = pairhost::respond(std::move(*conn), own, std::move(lock), std::move(s));
            co_await std::move(task);
          }(std::move(*incoming), own, lock, s),
          asio::detached);
    }
  }

  std::optional<EndpointAddr> responder_addr() const { return endpoint::local_addr(responder_); }

  // Waits until no responder holds the ceremony lock (a responder releases it right
  // after its report), then runs `with_lock` holding it.
  void wait_ceremony_lock_free(const std::function<void()>& with_lock = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      if (auto held = ceremony_->lock.try_lock()) {
        if (with_lock) with_lock();
        return;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "ceremony lock still held";
      std::this_thread::sleep_for(5ms);
    }
  }


  std::expected<std::string, PairJoinError> join(std::string code, std::optional<EndpointAddr> to,
                                                 std::string_view subnet = kSubnet) {
    auto r = rt_->block_on(pairhost::join(endpoint::clone_handle(joiner_), std::string(subnet), std::move(code),
                                          std::move(to), join_settings_),
                           60s);  // a hang guard only: a busy machine can take a while
    if (!r) return std::unexpected(PairJoinError::other("test: join did not end"));
    return std::move(*r);
  }
  std::expected<std::string, PairJoinError> join_now(std::optional<EndpointAddr> to) {
    return join(code_at(seed_, kStep), std::move(to));
  }

  // The joiner's side of the ceremony alone, over `conn`, into `subnets` and `got`: it
  // saves nothing. Nothing when it did not end within `bound`.
  std::optional<PairResult<void>> run_joiner_on(quic::Connection conn, wire::JoinerInputs in, SubnetStore& subnets,
                                                RosterStore& got, std::chrono::milliseconds bound) {
    return rt_->block_on(
        [](quic::Connection c, PublicKey own, wire::JoinerInputs in, SubnetStore& s,
           RosterStore& r) -> asio::awaitable<PairResult<void>> {
          auto run = wire::run_joiner(c, own, std::move(in), s, r);
          co_return co_await std::move(run);
        }(std::move(conn), endpoint::node_public_key(joiner_), std::move(in), subnets, got),
        bound);
  }

  RosterStore roster_of(const pairhost::Settings& s) { return RosterStore::load_from(s.identity_dir / "roster.json"); }
  const RosterEntry* entry(const RosterStore& r, std::string_view key, std::string_view subnet = kSubnet) {
    for (const auto& m : r.members)
      if (m.pubkey_hex == key && m.subnet == subnet) return &m;
    return nullptr;
  }
  std::string joiner_hex() const { return endpoint::node_id_hex(joiner_); }
  std::string responder_hex() const { return responder_id_.public_key().to_hex(); }

  env::ScopedVar computer_{"COMPUTERNAME", kMachine};
  Lines lines_;
  TempDir tmp_{"kov-pairhost"};
  int generation_ = 0;
  std::shared_ptr<TestClock> clock_;
  SubnetSeed seed_ = test_seed(0x5a);
  Identity responder_id_ = Identity::generate();
  std::shared_ptr<CeremonyLock> ceremony_;
  std::unique_ptr<Runtime> rt_;
  Endpoint responder_, joiner_;
  std::vector<Endpoint> extra_;
  pairhost::Settings resp_settings_, join_settings_;
};

TEST_F(PairHostTest, JoinWithAddressRecordsBothSides) {
  fs::create_directories(resp_settings_.identity_dir);
  ASSERT_TRUE(put_file((resp_settings_.identity_dir / "epoch").string(), "7\n"));

  auto joined = join_now(responder_addr());
  ASSERT_TRUE(joined.has_value()) << joined.error().message() << "\n" << lines_.all();
  EXPECT_EQ(*joined, "joined subnet 'studio'");
  auto paired = lines_.wait_for("PAIRED:");
  ASSERT_TRUE(paired.has_value()) << lines_.all();
  EXPECT_EQ(*paired, fmt::format("PAIRED: joiner {} recorded in subnet 'studio'", joiner_hex()));

  // The joiner holds the subnet with the responder's seed and epoch.
  SubnetStore held = SubnetStore::load_from(join_settings_.identity_dir / "subnet.json");
  const SubnetRecord* rec = held.find(kSubnet);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->seed(), seed_);
  EXPECT_EQ(rec->epoch, 3u);

  const std::string machine = machineid::machine_id().value_or("");
  // The responder: its own entry (epoch file's number) and the joiner's, with the
  // joiner's introduction and observed address.
  RosterStore rr = roster_of(resp_settings_);
  const RosterEntry* self = entry(rr, responder_hex());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->lease_epoch, 7u);
  EXPECT_EQ(self->label, kMachine);
  EXPECT_FALSE(self->address.has_value());
  const RosterEntry* j = entry(rr, joiner_hex());
  ASSERT_NE(j, nullptr);
  EXPECT_EQ(j->label, kMachine);
  EXPECT_EQ(j->machine_id, machine);
  EXPECT_EQ(j->lease_epoch, 0u);
  ASSERT_TRUE(j->address.has_value());
  EXPECT_EQ((*j->address)["id"], joiner_hex());
  EXPECT_EQ(totp::step(std::stoull(j->last_seen)).step, kStep);

  // The joiner: the responder's entry as handed over, with the address it dialled, and
  // its own entry.
  RosterStore jr = roster_of(join_settings_);
  const RosterEntry* r = entry(jr, responder_hex());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->lease_epoch, 7u);
  ASSERT_TRUE(r->address.has_value());
  EXPECT_EQ((*r->address)["id"], responder_hex());
  EXPECT_NE(entry(jr, joiner_hex()), nullptr);

  // Each side remembers the other's address.
  auto resp_peers = PeerAddrStore::load_from(resp_settings_.identity_dir / "peer-addrs.json");
  auto join_peers = PeerAddrStore::load_from(join_settings_.identity_dir / "peer-addrs.json");
  EXPECT_TRUE(resp_peers.addrs.contains(joiner_hex()));
  EXPECT_TRUE(join_peers.addrs.contains(responder_hex()));

  // No line carries the code or the seed.
  const std::string code = code_at(seed_, kStep);
  EXPECT_EQ(lines_.all().find(code), std::string::npos);
  EXPECT_EQ(lines_.all().find(subnet::seed_to_hex(seed_)), std::string::npos);
}

TEST_F(PairHostTest, RetryAcceptsThePreviousStepsCode) {
  auto joined = join(code_at(seed_, kStep - 1), responder_addr());
  ASSERT_TRUE(joined.has_value()) << joined.error().message() << "\n" << lines_.all();
  EXPECT_EQ(lines_.starting("(code had just rotated \u2014 accepted against the previous step)").size(), 1u);
  EXPECT_TRUE(lines_.wait_for("PAIRED:").has_value());
  // The first attempt failed on the responder too; the success cleared its count.
  EXPECT_EQ(lines_.starting("PAIRING_ATTEMPT_FAIL:").size(), 1u);
  ASSERT_NE(ceremony_->limiter.entry(kSubnet), nullptr);
  EXPECT_EQ(ceremony_->limiter.entry(kSubnet)->failures, 0u);
}

TEST_F(PairHostTest, FailureClasses) {
  struct Case {
    const char* name;
    std::function<void(PairHostTest&)> arrange;
    std::string code;  // empty: the current one
    std::string subnet;
    PairJoinError want;
  };
  const std::string wrong = code_at(seed_, kStep) == "000000" ? "000001" : "000000";
  std::vector<Case> cases = {
      {"wrong code, after one retry", nullptr, wrong, "studio", PairJoinError::wrong_code()},
      {"rate-limited with its seconds",
       [](PairHostTest& t) {
         // Three failures lock the subnet for four seconds, all four still to wait
         // however long the join takes to arrive.
         t.clock_->freeze();
         uint64_t now = t.clock_->operator()();
         ASSERT_TRUE(t.ceremony_->limiter.begin(kSubnet, now).has_value());
         for (int i = 0; i < 3; ++i) t.ceremony_->limiter.record_failure(kSubnet, now);
       },
       "", "studio", PairJoinError::busy(4)},
      {"subnet not held", nullptr, "", "elsewhere", PairJoinError::unknown_subnet("elsewhere")},
      {"subnet detached",
       [](PairHostTest& t) {
         ASSERT_TRUE(put_file((t.resp_settings_.identity_dir / "attachment.json").string(),
                                      R"({"detached":["studio"]})"));
       },
       "", "studio", PairJoinError::unknown_subnet("studio")},
      {"clock two steps ahead",
       [](PairHostTest& t) {
         auto skewed = std::make_shared<TestClock>();
         skewed->ahead = 60;
         t.join_settings_.clock = [skewed] { return (*skewed)(); };
       },
       "", "studio", PairJoinError::clock_skew()},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    stop();
    start();
    if (c.arrange) c.arrange(*this);
    std::string code = c.code.empty() ? code_at(seed_, kStep) : c.code;
    auto joined = join(code, responder_addr(), c.subnet);
    ASSERT_FALSE(joined.has_value());
    EXPECT_EQ(joined.error(), c.want) << joined.error().message();
    // Nothing is written on the joining side by a failed join.
    EXPECT_FALSE(fs::exists(join_settings_.identity_dir / "subnet.json"));
    EXPECT_FALSE(fs::exists(join_settings_.identity_dir / "roster.json"));
  }
}

TEST_F(PairHostTest, WrongCodeCountsTwoFailures) {
  const std::string wrong = code_at(seed_, kStep) == "000000" ? "000001" : "000000";
  auto joined = join(wrong, responder_addr());
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error().message(), "pairing confirmation failed (wrong code?)");
  ASSERT_TRUE(lines_.wait_for("PAIRING_ATTEMPT_FAIL:").has_value());
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (lines_.starting("PAIRING_ATTEMPT_FAIL:").size() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(lines_.starting("PAIRING_ATTEMPT_FAIL:").size(), 2u);
  EXPECT_TRUE(lines_.starting("PAIRED:").empty());
  EXPECT_FALSE(fs::exists(resp_settings_.identity_dir / "roster.json"));
}

// The subnet name of a joiner's Hello reaches the responder's line as it is, yet a line
// break in it cannot make a line of its own: it is written escaped.
TEST_F(PairHostTest, AJoinersSubnetNameStaysInsideOneLine) {
  const std::string forged = fmt::format("PAIRED: joiner {} recorded in subnet '{}'", joiner_hex(), kSubnet);
  auto joined = join(code_at(seed_, kStep), responder_addr(), "x\n" + forged);
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error().kind(), PairJoinError::Case::UnknownSubnet);
  auto fail = lines_.wait_for("PAIRING_ATTEMPT_FAIL:");
  ASSERT_TRUE(fail.has_value()) << lines_.all();
  EXPECT_EQ(*fail, "PAIRING_ATTEMPT_FAIL: pairing rejected: unknown subnet x\\n" + forged);
}

TEST_F(PairHostTest, SecondConnectionDuringACeremonyIsClosedBusy) {
  auto held = ceremony_->lock.try_lock();  // a ceremony under way
  ASSERT_TRUE(held);
  auto joined = join_now(responder_addr());
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error().kind(), PairJoinError::Case::Other);
  EXPECT_NE(joined.error().message().find("pairing busy"), std::string::npos) << joined.error().message();
  // The refused connection never reached the limiter and wrote no line.
  EXPECT_EQ(ceremony_->limiter.entry(kSubnet), nullptr);
  EXPECT_TRUE(lines_.starting("PAIRING").empty()) << lines_.all();
  held.release();
  EXPECT_TRUE(join_now(responder_addr()).has_value());
}

TEST_F(PairHostTest, NoResponderFound) {
  // A port nothing answers on, and a rendezvous search that finds no meet endpoint.
  const testing::SilentPeer silent = testing::silent_peer();
  ASSERT_TRUE(silent.addr.has_transport());

  TempDir run("kov-pairhost-run");
  env::ScopedVar xdg("XDG_RUNTIME_DIR", run.str());
  for (const std::optional<EndpointAddr>& to : {std::optional<EndpointAddr>(silent.addr), std::optional<EndpointAddr>()}) {
    auto joined = join_now(to);
    ASSERT_FALSE(joined.has_value());
    EXPECT_EQ(joined.error().kind(), PairJoinError::Case::NoSeedHolder) << joined.error().message();
    EXPECT_TRUE(joined.error().message().starts_with("no seed-holder found: ")) << joined.error().message();
  }
}

TEST_F(PairHostTest, JoinThroughTheRendezvousService) {
  TempDir run("kov-pairhost-run");
  env::ScopedVar xdg("XDG_RUNTIME_DIR", run.str());
  meet::ServerSettings ms{endpoint::clone_handle(responder_), RelaySetting::disabled(), false, BindMode::loopback(),
                          [c = clock_] { return (*c)(); }, resp_settings_.identity_dir / "subnet.json",
                          resp_settings_.identity_dir / "attachment.json"};
  rt_->spawn(meet::server_loop(std::move(ms)));
  join_settings_.search_limit = 5s;
  auto joined = join_now(std::nullopt);
  ASSERT_TRUE(joined.has_value()) << joined.error().message() << "\n" << lines_.all();
  EXPECT_TRUE(lines_.wait_for("PAIRED:").has_value());
  EXPECT_NE(SubnetStore::load_from(join_settings_.identity_dir / "subnet.json").find(kSubnet), nullptr);
}

// A responder whose clock the time server corrects is found through its rendezvous
// service at once by a joiner that the same server corrects: the service's first pass
// serves the corrected step when the server answers within the pass's wait for the
// refresh (at once, or 1.4 s on, just inside the exchange's 1.5 s), and when it is a later
// refresh that corrects the clock (the first exchange unanswered, the one 900 s on
// answering), the service's sleep ends with that refresh. Both clocks are the ceremony
// clock, moved so that the service starts 2 s into a step: the steps of the uncorrected
// clock would be all it served for the next 28 s, in which no corrected joiner finds it.
TEST_F(PairHostTest, ACorrectedClockIsServedByTheRendezvousServiceAtOnce) {
  struct Case {
    const char* name;
    std::chrono::milliseconds answer_after;
    bool first_unanswered;
  };
  const Case cases[] = {
      {"answered at once", 0ms, false},
      {"answered after 1.4 s", 1400ms, false},
      {"corrected by the refresh after an unanswered one", 0ms, true},
  };
  constexpr int64_t kSkew = 600;  // the server ten minutes ahead
  // Found well inside the 28 s left of the uncorrected step, even on a busy machine.
  constexpr auto kFoundWithin = 10s;
  TempDir run("kov-pairhost-run");
  env::ScopedVar xdg("XDG_RUNTIME_DIR", run.str());
  testing::FakeSntp server;
  env::ScopedVar ntp_server("KOV_NTP_SERVER", server.address());
  size_t corrections = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string subnet = fmt::format("skewed-{}", i);
    server.set(c.first_unanswered ? testing::FakeSntp::Mode::Silent : testing::FakeSntp::Mode::Answer, kSkew,
               c.answer_after);
    ntp::set_monotonic_clock_for_testing({});
    ntp::reset_for_testing();
    stop();
    start();
    // Nothing reads the ceremony clock before the service does: its first reading is the
    // one that starts the refresh.
    const uint64_t phase = (ntp::local_unix_secs() + kSkew) % totp::kStepSecs;
    const uint64_t shift = (totp::kStepSecs + 2 - phase) % totp::kStepSecs;
    auto clock = [shift] { return ntp::ceremony_now() + shift; };
    resp_settings_.clock = clock;
    join_settings_.clock = clock;
    join_settings_.search_limit = kFoundWithin;
    hold_subnet(resp_settings_, subnet, seed_);
    restart_responder();
    meet::ServerSettings ms{endpoint::clone_handle(responder_), RelaySetting::disabled(), false, BindMode::loopback(),
                            clock, resp_settings_.identity_dir / "subnet.json",
                            resp_settings_.identity_dir / "attachment.json"};
    rt_->spawn(meet::server_loop(std::move(ms)));
    if (c.first_unanswered) {
      // The first pass serves the uncorrected step; 900 s on, another reader's refresh
      // (this thread's) corrects the clock while the service sleeps.
      ASSERT_TRUE(lines_.wait_for(fmt::format("PAIR_MEET_UP:{} ", subnet), 20s)) << lines_.all();
      server.set(testing::FakeSntp::Mode::Answer, kSkew);
      ntp::set_monotonic_clock_for_testing([] { return std::chrono::steady_clock::now() + 900s; });
      (void)ntp::clock_offset();
    }

    // The joiner starts once the clock is corrected.
    ++corrections;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (lines_.starting("NTP_TOTP_OFFSET:").size() < corrections && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(lines_.starting("NTP_TOTP_OFFSET:").size(), corrections) << lines_.all();
    const auto t0 = std::chrono::steady_clock::now();
    auto joined = join(code_at(seed_, totp::step(clock()).step), std::nullopt, subnet);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(joined.has_value()) << joined.error().message() << "\n" << lines_.all();
    EXPECT_LT(took, kFoundWithin);
    EXPECT_NE(SubnetStore::load_from(join_settings_.identity_dir / "subnet.json").find(subnet), nullptr);
    wait_ceremony_lock_free();
  }
  ntp::set_monotonic_clock_for_testing({});
  ntp::reset_for_testing();
}

// A prober's connection to a meet endpoint that never sends its whole probe: it opens no
// stream, or never finishes the one it opened.
struct SilentProbe {
  quic::Connection conn;
  std::optional<quic::BiStream> stream;
};

// The rendezvous service of the responder on a frozen clock (one step, so one meet server,
// for the whole case), and a prober endpoint beside it.
class MeetServerTest : public PairHostTest {
 public:
  void SetUp() override {
    PairHostTest::SetUp();
    if (HasFatalFailure()) return;
    clock_->freeze();
    meet::ServerSettings ms{endpoint::clone_handle(responder_), RelaySetting::disabled(), false, BindMode::loopback(),
                            [c = clock_] { return (*c)(); }, resp_settings_.identity_dir / "subnet.json",
                            resp_settings_.identity_dir / "attachment.json"};
    rt_->spawn(meet::server_loop(std::move(ms)));
    ASSERT_TRUE(lines_.wait_for("PAIR_MEET_UP:").has_value());
    step_ = totp::step((*clock_)()).step;
    meet_id_ = meet::rendezvous_id(rendezvous::key(kSubnet, step_)).public_key();
    prober_ = bind_endpoint(Identity::generate(), {});
    ASSERT_TRUE(prober_);
    extra_.push_back(prober_);
  }

  void TearDown() override {
    prober_ = Endpoint();  // before the runtime goes
    PairHostTest::TearDown();
  }

  // A connection to the meet endpoint that the server has taken up and that never sends
  // its whole probe.
  std::optional<SilentProbe> hold_silent(bool opens_stream) {
    auto held = rt_->block_on(
        [](Endpoint ep, EndpointAddr to, bool opens_stream) -> asio::awaitable<std::optional<SilentProbe>> {
          auto conn = co_await endpoint::connect(ep, to, meet::kProtocol);
          if (!conn) co_return std::nullopt;
          SilentProbe h{std::move(*conn), std::nullopt};
          if (opens_stream) {
            auto s = co_await h.conn.open_bi();
            if (!s) co_return std::nullopt;
            const uint8_t probe_byte[1] = {0x01};
            if (!co_await s->send->write_all(std::span<const uint8_t>(probe_byte))) co_return std::nullopt;
            h.stream = std::move(*s);  // never finished
          }
          co_return h;
        }(endpoint::clone_handle(prober_), EndpointAddr{meet_id_, {}}, opens_stream),
        20s);
    if (!held) return std::nullopt;
    return std::move(*held);
  }

  // A connection to the meet endpoint that its prober closes right after the handshake,
  // before any probe: false when the handshake failed.
  bool connect_and_close() {
    auto done = rt_->block_on(
        [](Endpoint ep, EndpointAddr to) -> asio::awaitable<bool> {
          auto conn = co_await endpoint::connect(ep, to, meet::kProtocol);
          if (!conn) co_return false;
          conn->close(0, "gone");
          co_return true;
        }(endpoint::clone_handle(prober_), EndpointAddr{meet_id_, {}}),
        20s);
    return done.value_or(false);
  }

  // Lines of answers that failed, one per answer (also those dropped at their time-out).
  size_t failed_lines() { return lines_.starting(fmt::format("PAIR_MEET_SERVE_ERR:{}: ", kSubnet)).size(); }

  // A whole probe of the meet endpoint; nothing when it is not answered within `bound`.
  std::optional<std::expected<EndpointAddr, MeetError>> probe_within(std::chrono::milliseconds bound) {
    return rt_->block_on(meet::probe(endpoint::clone_handle(prober_), meet_id_), bound);
  }

  // Lines of answers dropped at (or, their place taken, before) their probe time-out.
  size_t timed_out_lines() {
    size_t n = 0;
    for (const auto& l : lines_.starting(fmt::format("PAIR_MEET_SERVE_ERR:{}: ", kSubnet)))
      if (l.ends_with(": timed out")) ++n;
    return n;
  }

  // Waits until no answer has run since the last look: true once every place is free.
  bool answers_ended(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    (void)meet::most_answers_at_once_for_testing();
    while (meet::most_answers_at_once_for_testing() != 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // An address book of the case's own: other cases serve the same meet ids.
  TempDir run_{"kov-pairhost-run"};
  env::ScopedVar xdg_{"XDG_RUNTIME_DIR", run_.str()};
  uint64_t step_ = 0;
  PublicKey meet_id_ = Identity::generate().public_key();  // the meet endpoint's, once set up
  Endpoint prober_;
};

// A prober that never sends its whole probe is dropped after the probe time-out, with a
// line naming the stage it was held at; probers beside it are answered meanwhile.
TEST_F(MeetServerTest, DropsAProberThatNeverSendsItsProbe) {
  struct Case {
    bool opens_stream;
    std::string_view error;
  };
  for (const Case& c : {Case{false, "accept_bi: timed out"}, Case{true, "read probe: timed out"}}) {
    auto held = hold_silent(c.opens_stream);
    ASSERT_TRUE(held) << c.error;

    join_settings_.search_limit = 30s;
    auto joined = join(code_at(seed_, step_), std::nullopt);
    ASSERT_TRUE(joined.has_value()) << c.error << ": " << joined.error().message() << "\n" << lines_.all();
    // The drop comes one probe time-out after the server took the prober up.
    EXPECT_TRUE(lines_.wait_for(fmt::format("PAIR_MEET_SERVE_ERR:{}: rendezvous meet protocol error: {}", kSubnet, c.error),
                                meet::kProbeTimeout + 15s)
                    .has_value())
        << lines_.all();
  }
}

// Probers that never finish their probe hold a place each until a newer attempt needs it:
// however many are connected, a well-behaved prober is answered at once (well within the
// probe time-out that would free a silent prober's place), with the main endpoint's
// address, each place it or a newer silent prober takes costs the oldest silent one its
// place, and no more answers than there are places ever run at once.
TEST_F(MeetServerTest, AnswersAWellBehavedProberWhileSilentOnesAreConnected) {
  const EndpointAddr main_addr = endpoint::local_addr(responder_);
  // Bounds: generous for a busy machine, yet short of the probe time-out.
  static_assert(meet::kProbeTimeout > 5s);
  for (size_t silent_count : {meet::kMaxProbesAtOnce, meet::kMaxProbesAtOnce + 4}) {
    ASSERT_TRUE(answers_ended(20s)) << silent_count;  // the case before has let go of its places
    const size_t drops_before = timed_out_lines();
    std::vector<SilentProbe> silent;
    while (silent.size() < silent_count) {
      auto held = hold_silent(silent.size() % 2 == 1);
      ASSERT_TRUE(held) << silent_count;
      silent.push_back(std::move(*held));
    }
    auto answered = probe_within(5s);
    ASSERT_TRUE(answered.has_value()) << silent_count << ": a well-behaved probe waited behind silent ones\n"
                                      << lines_.all();
    ASSERT_TRUE(answered->has_value()) << silent_count << ": " << answered->error().message() << "\n" << lines_.all();
    EXPECT_EQ(**answered, main_addr) << silent_count;
    // Every attempt beyond the places (the well-behaved one included) has had one taken
    // for it before it was answered: from a silent prober, dropped with its time-out's line.
    EXPECT_GE(timed_out_lines() - drops_before, silent_count + 1 - meet::kMaxProbesAtOnce) << lines_.all();
    EXPECT_LE(meet::most_answers_at_once_for_testing(), meet::kMaxProbesAtOnce) << silent_count;
  }
}

// Sets the pause after a failed answer for one case.
class ScopedFailurePause {
 public:
  explicit ScopedFailurePause(std::chrono::milliseconds pause) { meet::set_failure_pause_for_testing(pause); }
  ~ScopedFailurePause() { meet::set_failure_pause_for_testing(std::chrono::milliseconds::zero()); }
  ScopedFailurePause(const ScopedFailurePause&) = delete;
  ScopedFailurePause& operator=(const ScopedFailurePause&) = delete;
};

// Probers that close right after their handshake leave answers that fail and pause before
// their place is free again. Such a place holds no answer past its probe: newer attempts
// take it, so neither the crowd beyond the places nor a well-behaved prober that comes
// after it is refused "meet busy", and no more answers than there are places run at once.
// The pause outlasts the case, so every place still pauses when the prober comes, however
// slow the machine.
TEST_F(MeetServerTest, AnswersAProberWhilePlacesPauseAfterFailedAnswers) {
  ScopedFailurePause long_pause(std::chrono::minutes(10));
  const EndpointAddr main_addr = endpoint::local_addr(responder_);
  for (size_t crowd : {meet::kMaxProbesAtOnce, meet::kMaxProbesAtOnce + 5}) {
    const size_t failed_before = failed_lines();
    for (size_t i = 0; i < crowd; ++i) ASSERT_TRUE(connect_and_close()) << crowd << ": " << i;
    // Every closing prober was taken up (none refused) and its answer failed, with one line.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (failed_lines() - failed_before < crowd && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(failed_lines() - failed_before, crowd) << lines_.all();
    auto answered = probe_within(20s);
    ASSERT_TRUE(answered.has_value()) << crowd << "\n" << lines_.all();
    ASSERT_TRUE(answered->has_value()) << crowd << ": " << answered->error().message() << "\n" << lines_.all();
    EXPECT_EQ(**answered, main_addr) << crowd;
    EXPECT_LE(meet::most_answers_at_once_for_testing(), meet::kMaxProbesAtOnce) << crowd;
  }
}

// An answer that throws ends alone with one line and still frees its place: after more
// such answers than there are places, a prober is answered.
TEST_F(MeetServerTest, AnAnswerThatThrowsFreesItsPlace) {
  meet::fail_next_answers_for_testing(meet::kMaxProbesAtOnce);
  for (size_t i = 0; i < meet::kMaxProbesAtOnce; ++i) {
    (void)probe_within(5s);  // dropped by the failing answer, however the prober sees it
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (lines_.starting("NET_TASK_FAILED:").size() <= i && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
  }
  meet::fail_next_answers_for_testing(0);
  const auto failed = lines_.starting("NET_TASK_FAILED:");
  ASSERT_EQ(failed.size(), meet::kMaxProbesAtOnce) << lines_.all();
  EXPECT_EQ(failed.front(), fmt::format("NET_TASK_FAILED: meet answer studio step={}: meet answer failure injected "
                                        "for testing",
                                        step_));
  auto answered = probe_within(5s);
  ASSERT_TRUE(answered.has_value()) << lines_.all();
  ASSERT_TRUE(answered->has_value()) << answered->error().message() << "\n" << lines_.all();
  EXPECT_EQ(**answered, endpoint::local_addr(responder_));
}

// A meet server whose body throws ends alone with one line naming it; the process and
// the rendezvous loop go on, and servers stopped at the end of their time end quietly. The
// loop's clock moves one step per second, so each pass starts the next step's server and
// stops the one from two passes before.
TEST_F(PairHostTest, AMeetServerThatThrowsEndsWithOneLine) {
  TempDir run("kov-pairhost-run");
  env::ScopedVar xdg("XDG_RUNTIME_DIR", run.str());
  const auto start = std::chrono::steady_clock::now();
  meet::ServerSettings ms{endpoint::clone_handle(responder_), RelaySetting::disabled(), false, BindMode::loopback(),
                          [start] {
                            const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                                                  std::chrono::steady_clock::now() - start)
                                                  .count();
                            return (kStep + static_cast<uint64_t>(secs)) * totp::kStepSecs + totp::kStepSecs - 1;
                          },
                          resp_settings_.identity_dir / "subnet.json", resp_settings_.identity_dir / "attachment.json"};
  meet::fail_next_servers_for_testing(1);
  rt_->spawn(meet::server_loop(std::move(ms)));
  auto failed = lines_.wait_for("NET_TASK_FAILED:", 20s);
  ASSERT_TRUE(failed.has_value()) << lines_.all();
  EXPECT_EQ(*failed,
            fmt::format("NET_TASK_FAILED: meet server studio step={}: meet server failure injected for testing", kStep));
  // Servers of later steps come up, and those of steps kStep + 1 and + 2 are stopped.
  ASSERT_TRUE(lines_.wait_for(fmt::format("PAIR_MEET_UP:studio step={} ", kStep + 4), 30s).has_value()) << lines_.all();
  EXPECT_TRUE(lines_.starting(fmt::format("PAIR_MEET_UP:studio step={} ", kStep)).empty()) << lines_.all();
  EXPECT_EQ(lines_.starting("NET_TASK_FAILED:").size(), 1u) << lines_.all();
}

TEST_F(PairHostTest, CeremonyLimitOnBothSides) {
  // A responder that accepts pairing connections and never answers.
  Identity mute_id = Identity::generate();
  Endpoint mute = bind_endpoint(mute_id, {std::string(wire::kPairProtocol)});
  ASSERT_TRUE(mute);
  extra_.push_back(mute);
  rt_->spawn([](Endpoint ep) -> asio::awaitable<void> {
    std::vector<quic::Connection> held;
    for (;;) {
      auto incoming = co_await endpoint::accept(ep);
      if (!incoming) co_return;
      auto conn = co_await incoming->accept();
      if (conn) held.push_back(std::move(*conn));
    }
  }(endpoint::clone_handle(mute)));
  join_settings_.ceremony_limit = 300ms;
  auto joined = join_now(endpoint::local_addr(mute));
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error(), PairJoinError::other("ceremony exceeded 300ms"));

  // A joiner that connects and says nothing: the responder gives up at its limit, saves
  // nothing, and serves the next joiner.
  resp_settings_.ceremony_limit = 300ms;
  restart_responder();
  auto conn = rt_->block_on(endpoint::connect(joiner_, *responder_addr(), wire::kPairProtocol));
  ASSERT_TRUE(conn && *conn);
  auto timeout = lines_.wait_for("PAIRING_TIMEOUT:");
  ASSERT_TRUE(timeout.has_value());
  EXPECT_EQ(*timeout, "PAIRING_TIMEOUT: ceremony exceeded 300ms");
  EXPECT_FALSE(fs::exists(resp_settings_.identity_dir / "roster.json"));
  (*conn)->close(0, "");
  EXPECT_TRUE(join_now(responder_addr()).has_value());
}

// A ceremony that the responder's bound cuts off after admission reports nothing to the
// limiter: it stays under way until the next admission settles it, which refuses as busy
// within 60 s of its start and afterwards counts it as failed with a lock of one second.
TEST_F(PairHostTest, CeremonyCutOffByTheBoundIsSettledAtTheNextAdmission) {
  resp_settings_.ceremony_limit = 300ms;
  restart_responder();
  // A joiner that is admitted (its Hello answered with Announce) and then stays silent.
  auto conn = rt_->block_on(endpoint::connect(joiner_, *responder_addr(), wire::kPairProtocol), 5s);
  ASSERT_TRUE(conn && *conn);
  auto stream = rt_->block_on((*conn)->open_bi(), 5s);
  ASSERT_TRUE(stream && *stream);
  auto announced = rt_->block_on(
      [](quic::BiStream& s, uint64_t step) -> asio::awaitable<bool> {
        const auto hello = PairFrame{PairFrame::Hello{std::string(kSubnet), step, std::nullopt}}.encode();
        if (!co_await wire::write_frame(*s.send, hello)) co_return false;
        auto frame = co_await wire::read_frame(*s.recv);
        co_return frame && std::holds_alternative<PairFrame::Announce>(frame->v);
      }(**stream, kStep),
      5s);
  ASSERT_TRUE(announced && *announced);
  ASSERT_TRUE(lines_.wait_for("PAIRING_TIMEOUT:").has_value()) << lines_.all();
  wait_ceremony_lock_free();
  const RateLimitEntry* e = ceremony_->limiter.entry(kSubnet);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->active_since.has_value());
  EXPECT_EQ(e->failures, 0u);

  struct Case {
    const char* name;
    int64_t ahead;  // seconds the clock moves before the join
    PairJoinError want;
    uint32_t failures;  // the limiter's count afterwards
  };
  const Case cases[] = {
      {"within 60 s of its start", 0, PairJoinError::busy(std::nullopt), 0},
      {"60 s after its start", 60, PairJoinError::busy(1), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_->ahead += c.ahead;
    auto joined = join(code_at(seed_, totp::step((*clock_)()).step), responder_addr());
    ASSERT_FALSE(joined.has_value());
    EXPECT_EQ(joined.error(), c.want) << joined.error().message();
    wait_ceremony_lock_free();
    ASSERT_NE(ceremony_->limiter.entry(kSubnet), nullptr);
    EXPECT_EQ(ceremony_->limiter.entry(kSubnet)->failures, c.failures);
  }
  (*conn)->close(0, "");
}

// A joiner whose key confirmation fails writes Abort 6 and its caller closes the
// connection at once; the Abort must still reach the responder ahead of the close, every
// time.
TEST_F(PairHostTest, JoinersAbortReachesTheResponderBeforeItsClose) {
  const std::string wrong = code_at(seed_, kStep) == "000000" ? "000001" : "000000";
  constexpr int kRuns = 20;
  for (int run = 1; run <= kRuns; ++run) {
    SCOPED_TRACE(run);
    // Each ceremony starts on a clear limiter: admission is not what this is about.
    wait_ceremony_lock_free([this] { ceremony_->limiter = RateLimiter(); });
    auto conn = rt_->block_on(endpoint::connect(joiner_, *responder_addr(), wire::kPairProtocol), 5s);
    ASSERT_TRUE(conn && *conn);
    SubnetStore subnets;
    RosterStore roster;
    wire::JoinerInputs in{std::string(kSubnet), wrong, (*clock_)(), 0, std::nullopt};
    auto ran = rt_->block_on(
        [](quic::Connection c, PublicKey own, wire::JoinerInputs in, SubnetStore& s,
           RosterStore& r) -> asio::awaitable<PairResult<void>> {
          auto attempt = wire::run_joiner(c, own, std::move(in), s, r);
          auto result = co_await std::move(attempt);
          c.close(0, "");
          co_return result;
        }(std::move(**conn), endpoint::node_public_key(joiner_), in, subnets, roster),
        10s);
    ASSERT_TRUE(ran.has_value());
    ASSERT_FALSE(ran->has_value());
    EXPECT_EQ(ran->error(), PairError{SpakeError::confirm_failed()}) << ran->error().message();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (lines_.starting("PAIRING_ATTEMPT_FAIL:").size() < static_cast<size_t>(run) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    ASSERT_EQ(lines_.starting("PAIRING_ATTEMPT_FAIL:").size(), static_cast<size_t>(run)) << lines_.all();
    EXPECT_EQ(lines_.starting("PAIRING_ATTEMPT_FAIL:").back(),
              "PAIRING_ATTEMPT_FAIL: key confirmation failed \u2014 pairing aborted");
  }
}

// The registry repair runs on the roster the responder then saves: what it tombstones
// reaches the file, and it is told who joined with which introduction.
TEST_F(PairHostTest, RekeyedMachineIsTombstonedInTheSavedRoster) {
  const std::string old = "bbbb000011112222333344445555666677778888999900001111222233334444";
  const std::string machine = machineid::machine_id().value_or("");
  ASSERT_FALSE(machine.empty());
  struct Call {
    std::string subnet, joiner_hex, label, machine_id;
    fs::path registry_dir;
  };
  auto calls = std::make_shared<std::vector<Call>>();
  resp_settings_.record_join = [calls, old](RosterStore& roster, std::string_view subnet, std::string_view joiner_hex,
                                            const JoinerIntro& intro, const fs::path& registry_dir) {
    calls->push_back({std::string(subnet), std::string(joiner_hex), intro.label, intro.machine_id, registry_dir});
    roster.tombstone(subnet, old, "1");
  };
  restart_responder();

  ASSERT_TRUE(join_now(responder_addr()).has_value());
  ASSERT_TRUE(lines_.wait_for("PAIRED:").has_value());
  ASSERT_EQ(calls->size(), 1u);
  const Call& c = calls->front();
  EXPECT_EQ(c.subnet, kSubnet);
  EXPECT_EQ(c.joiner_hex, joiner_hex());
  EXPECT_EQ(c.label, kMachine);
  EXPECT_EQ(c.machine_id, machine);
  EXPECT_EQ(c.registry_dir, resp_settings_.identity_dir / "registry");
  EXPECT_TRUE(roster_of(resp_settings_).is_tombstoned(kSubnet, old));
}

// The responder's recording (the registry repair, the flushed roster save, with the roster
// mutex held) runs on a thread of its own, never on a runtime worker, and the ceremony lock
// stays held until it is done: a repair that stalls holds up neither the joiner, which has
// its Seed, nor the runtime.
TEST_F(PairHostTest, RecordingRunsOffTheRuntimeWorkers) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false;
    bool open = false;
    bool on_worker = true;
  };
  auto gate = std::make_shared<Gate>();
  resp_settings_.record_join = [gate, rt = rt_.get()](RosterStore&, std::string_view, std::string_view,
                                                      const JoinerIntro&, const fs::path&) {
    std::unique_lock lk(gate->mu);
    gate->on_worker = rt->on_worker_thread();
    gate->entered = true;
    gate->cv.notify_all();
    gate->cv.wait_for(lk, 30s, [&] { return gate->open; });
  };
  restart_responder();
  const auto open_gate = [gate] {
    {
      std::lock_guard lk(gate->mu);
      gate->open = true;
    }
    gate->cv.notify_all();
  };

  // The joiner's side of the ceremony alone: it saves nothing, so it never waits for the
  // roster mutex that the stalled repair holds.
  auto conn = rt_->block_on(endpoint::connect(joiner_, *responder_addr(), wire::kPairProtocol), 10s);
  ASSERT_TRUE(conn && *conn);
  SubnetStore subnets;
  RosterStore got;
  const wire::JoinerInputs in{std::string(kSubnet), code_at(seed_, kStep), (*clock_)(), 0,
                              JoinerIntro{kMachine, machineid::machine_id().value_or("")}};
  auto ran = run_joiner_on(**conn, in, subnets, got, 20s);
  ASSERT_TRUE(ran && *ran) << lines_.all();
  {
    std::unique_lock lk(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(lk, 20s, [&] { return gate->entered; })) << lines_.all();
    EXPECT_FALSE(gate->on_worker);
  }
  // The runtime serves other work while the repair stalls.
  for (int i = 0; i < 2; ++i) {
    auto v = rt_->block_on(
        []() -> asio::awaitable<int> {
          asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
          co_await t.async_wait(asio::use_awaitable);
          co_return 1;
        }(),
        20s);
    EXPECT_EQ(v, 1);
  }
  EXPECT_FALSE(ceremony_->lock.try_lock()) << "the ceremony lock is released before the recording is done";
  EXPECT_TRUE(lines_.starting("PAIRED:").empty());
  open_gate();
  auto paired = lines_.wait_for("PAIRED:", 20s);
  ASSERT_TRUE(paired.has_value()) << lines_.all();
  EXPECT_EQ(*paired, fmt::format("PAIRED: joiner {} recorded in subnet 'studio'", joiner_hex()));
  EXPECT_NE(entry(roster_of(resp_settings_), joiner_hex()), nullptr);
  wait_ceremony_lock_free();
  (*conn)->close(0, "");
}

// A write to the roster file while a ceremony runs is kept by the responder's save.
TEST_F(PairHostTest, RosterWrittenDuringACeremonyIsKept) {
  auto conn = rt_->block_on(endpoint::connect(joiner_, *responder_addr(), wire::kPairProtocol));
  ASSERT_TRUE(conn && *conn);
  // The responder loads its stores as soon as the connection is up; give it that moment.
  std::this_thread::sleep_for(200ms);
  RosterStore other;
  other.put_member("elsewhere", std::string(64, 'c'), "", "", std::nullopt, "1", 0);
  {
    MutexLock lk(pairhost::roster_mutex());
    ASSERT_TRUE(other.save_to(resp_settings_.identity_dir / "roster.json").has_value());
  }
  SubnetStore subnets;
  RosterStore got;
  wire::JoinerInputs in{std::string(kSubnet), code_at(seed_, kStep), (*clock_)(), 0, std::nullopt};
  auto ran = run_joiner_on(**conn, in, subnets, got, 10s);
  ASSERT_TRUE(ran && *ran);
  ASSERT_TRUE(lines_.wait_for("PAIRED:").has_value());
  RosterStore saved = roster_of(resp_settings_);
  EXPECT_NE(entry(saved, std::string(64, 'c'), "elsewhere"), nullptr);
  const RosterEntry* j = entry(saved, joiner_hex());
  ASSERT_NE(j, nullptr);
  EXPECT_EQ(j->label, "");  // joined without an introduction
  EXPECT_EQ(j->machine_id, "");
}

TEST_F(PairHostTest, RejoinKeepsTheStoredSubnetAndClearsTombstone) {
  // The joiner already holds the subnet (with other values) and the responder has a
  // tombstone of the joiner.
  hold_subnet(join_settings_, kSubnet, test_seed(0x11), 1);
  RosterStore rr;
  rr.tombstone(kSubnet, joiner_hex(), "5");
  ASSERT_TRUE(rr.save_to(resp_settings_.identity_dir / "roster.json").has_value());

  ASSERT_TRUE(join_now(responder_addr()).has_value());
  ASSERT_TRUE(lines_.wait_for("PAIRED:").has_value());
  const SubnetStore held = SubnetStore::load_from(join_settings_.identity_dir / "subnet.json");
  const SubnetRecord* rec = held.find(kSubnet);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->seed(), test_seed(0x11));
  EXPECT_EQ(rec->epoch, 1u);
  RosterStore saved = roster_of(resp_settings_);
  EXPECT_FALSE(saved.is_tombstoned(kSubnet, joiner_hex()));
  EXPECT_NE(entry(saved, joiner_hex()), nullptr);
}

// A responder's recording and a join's saving both record a peer's address; run at once
// (a node that responds while it joins), neither may lose the other's address, and no
// reader may find the file unreadable in between.
TEST(PairHostPeerAddrs, RecordersAtOnceLoseNothing) {
  TempDir dir("kov-pairhost-addrs");
  pairhost::Settings s;
  s.identity_dir = dir.path();
  s.clock = [] { return uint64_t{1}; };
  constexpr int kRounds = 150;
  const auto peer = [](int side, int round) { return fmt::format("{:x}{:063x}", side + 1, round); };
  const auto addr = [](int round) {
    return json::parse(fmt::format(R"({{"id":"x","addrs":[{{"Ip":"127.0.0.1:{}"}}]}})", 1000 + round)).value();
  };
  const fs::path file = dir.path() / "peer-addrs.json";
  std::atomic<int> torn{0}, lost{0};
  std::vector<std::thread> sides;
  for (int side = 0; side < 2; ++side) {
    sides.emplace_back([&, side] {
      for (int round = 0; round < kRounds; ++round) {
        pairhost::remember_peer_addr(addr(round), peer(side, round), s);
        PeerAddrStore seen = PeerAddrStore::load_from(file);
        if (seen.load_error) ++torn;
        else if (!seen.addrs.contains(peer(side, round))) ++lost;
      }
    });
  }
  for (auto& t : sides) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(lost.load(), 0);
  PeerAddrStore end = PeerAddrStore::load_from(file);
  EXPECT_FALSE(end.load_error.has_value());
  EXPECT_EQ(end.addrs.size(), 2u * kRounds);
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().find(".corrupt"), std::string::npos) << e.path();
}

TEST(PairHostErrors, FromPairError) {
  struct Case {
    PairError in;
    PairJoinError want;
  };
  const Case cases[] = {
      {PairError::io("read len", IoError{IoKind::Closed, "closed"}), PairJoinError::other("read len: closed")},
      {PairError::protocol("frame truncated"), PairJoinError::other("frame truncated")},
      {PairError{RateLimitRefusal::busy()}, PairJoinError::busy(std::nullopt)},
      {PairError{RateLimitRefusal::retry_after(4)}, PairJoinError::busy(4)},
      {PairError{PairError::StepOutsideWindow{}}, PairJoinError::clock_skew()},
      {PairError{PairError::UnknownSubnet{"lab"}}, PairJoinError::unknown_subnet("lab")},
      {PairError{SpakeError::confirm_failed()}, PairJoinError::wrong_code()},
  };
  for (const auto& c : cases) EXPECT_EQ(pairhost::from_pair_error(c.in), c.want) << c.in.message();
  EXPECT_EQ(PairJoinError::busy(4).message(), "rate-limited \u2014 retry in 4s");
}

TEST(PairHostClock, TestOffsetShiftsTheCeremonyClock) {
  env::ScopedVar ntp("KOV_NTP_SERVER", "off");
  struct Case {
    std::optional<std::string> value;
    int64_t shift;
  };
  const Case cases[] = {{std::nullopt, 0}, {"90", 90}, {"-90", -90}, {"+5", 5}, {"junk", 0}, {"", 0}};
  for (const auto& c : cases) {
    env::ScopedVar offset("KOV_PAIR_TEST_CLOCK_OFFSET_SECS", c.value);
    const int64_t before = static_cast<int64_t>(ntp::ceremony_now());
    const int64_t got = static_cast<int64_t>(pairhost::ceremony_now());
    const int64_t after = static_cast<int64_t>(ntp::ceremony_now());
    EXPECT_GE(got, before + c.shift) << c.value.value_or("(unset)");
    EXPECT_LE(got, after + c.shift) << c.value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace kov
