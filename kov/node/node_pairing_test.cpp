// Pairing between node processes (network host and broker each), driven through their
// brokers' "pair-join" command, as a client would.
#include <filesystem>
#include <initializer_list>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kov/base/env.hpp"
#include "kov/base/fd.hpp"
#include "kov/base/tempdir.hpp"
#include "kov/node/testing/net_node.hpp"
#include "kov/endpoint/endpoint.hpp"
#include "kov/pairing/ntp.hpp"
#include "kov/pairing/responder.hpp"
#include "kov/pairing/totp.hpp"
#include "kov/pairing/wire.hpp"
#include "kov/proto/msg.hpp"
#include "kov/proto/testing/raw_client.hpp"
#include "kov/runtime/runtime.hpp"
#include "kov/store/roster.hpp"
#include "kov/store/subnet.hpp"

namespace kov {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The node processes of these tests all start with this as COMPUTERNAME, so what they find there
// does not depend on the machine that runs the tests.
constexpr char kMachine[] = "test-machine";

// Fills the whole seed with one byte, so two different fills give two different subnets and a
// stored seed can be compared exactly.
SubnetSeed test_seed(uint8_t fill) {
  SubnetSeed s;
  s.fill(fill);
  return s;
}

// One node (network host and broker) in a process of its own with its own home, its
// standard error kept in "<home>/stderr.log". It ends when dropped.
class NodeProcess {
 public:
  // Members are initialised in declaration order, so node_ has started the process before served_
  // waits for it. A constructor cannot use ASSERT_*, which returns from its function, so a failed
  // start is recorded here and the tests check ok() before they send a command: if the connection
  // failed, client() would dereference a null pointer.
  NodeProcess(const fs::path& home, std::string name, bool publish, std::vector<std::string> env = {})
      : home_(home), node_(home, std::move(name), options(home, publish, std::move(env))), served_(node_.serve()) {
    if (!served_) ADD_FAILURE() << served_.message();
  }

  fs::path identity() const { return home_ / "identity"; }
  fs::path log() const { return log_of(home_); }
  // A log that cannot be read counts as empty, so wait_lines() finds no lines in it and tries
  // again.
  std::string stderr_text() const { return fdio::read_file(log().string()).value_or(""); }
  bool ok() const { return static_cast<bool>(served_); }

  // The first reply of `kind` to a command (or an "error"), within the timeout.
  Envelope request(std::string_view kind, json::Value payload, std::string_view reply,
                   std::chrono::milliseconds timeout = 20s) {
    return node_.client().request(kind, std::move(payload), reply, timeout);
  }
  NetStatusReply status() {
    auto env = request("net-status", nullptr, "net-status-reply");
    // A payload that does not decode becomes a default status, so a test that needs the node ids
    // must check that they are set.
    return json::decode<NetStatusReply>(env.payload).value_or(NetStatusReply{});
  }
  // An empty `responder` leaves the joiner's node to find a seed holder by itself; otherwise it is
  // the address to join, as JSON. A reply that does not decode still gives a value, with ok false
  // and "(no reply)" as its detail, so the caller's own checks can run and show what failed.
  PairJoinReply pair_join(std::string_view subnet, std::string code, std::optional<json::Value> responder) {
    PairJoinReq req{std::string(subnet), std::move(code), std::move(responder)};
    auto env = request("pair-join", json::encode(req), "pair-joined", 30s);
    EXPECT_EQ(env.kind, "pair-joined");
    return json::decode<PairJoinReply>(env.payload).value_or(PairJoinReply{false, "(no reply)", {}, ""});
  }
  // Waits for a line of standard error starting with `prefix`; how many there are.
  size_t wait_lines(std::string_view prefix, size_t at_least, std::chrono::milliseconds timeout = 5s) {
    // The whole log is read again on each turn, so the count covers the node's life, not the lines
    // since the last call. The first count that reaches `at_least` is returned, and it may be
    // higher; once time is up, the last count is. The deadline is checked after counting, so a
    // timeout of 0ms still counts once.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      size_t n = 0;
      const std::string text = stderr_text();
      for (std::string_view rest = text; !rest.empty();) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (line.starts_with(prefix)) ++n;
        // A last line without a newline has been counted by now; emptying `rest` ends the scan.
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      }
      if (n >= at_least || std::chrono::steady_clock::now() >= deadline) return n;
      std::this_thread::sleep_for(20ms);
    }
  }

 private:
  static fs::path log_of(const fs::path& home) { return home / "stderr.log"; }
  static testing::NetNodeOptions options(const fs::path& home, bool publish, std::vector<std::string> env) {
    env.insert(env.begin(), fmt::format("COMPUTERNAME={}", kMachine));
    // NetNodeProcess creates the home before it starts the child, so the log can be opened inside
    // it.
    return {.publish = publish, .process = {.env = std::move(env), .stderr_file = log_of(home)}};
  }

  fs::path home_;
  testing::NetNodeProcess node_;
  ::testing::AssertionResult served_;
};

// The machine's run directory (sockets, address book) inside the test's own directory;
// the node processes inherit it.
class PairNodes : public ::testing::Test {
 public:
  void SetUp() override {
    // This has to happen before a NodeProcess is built, since a child gets the environment as it
    // stands at its start. Access is limited to the owner, as XDG asks of a runtime directory.
    fs::create_directory(run_);
    fs::permissions(run_, fs::perms::owner_all);
    env::set("XDG_RUNTIME_DIR", run_.string());
  }
  // Writes the subnets into a home before its node starts.
  void hold(const fs::path& identity, std::initializer_list<std::pair<std::string_view, SubnetSeed>> subnets) {
    SubnetStore store;
    for (const auto& [name, seed] : subnets) ASSERT_TRUE(store.add_joined(name, seed, 2).has_value());
    ASSERT_TRUE(store.save_to(identity / "subnet.json").has_value());
  }
  static std::string current_code(const SubnetSeed& seed) {
    // The code changes with the TOTP step, so the tests compute it for each join rather than once
    // at the start.
    return wire::code_text(seed, totp::step(ntp::ceremony_now()).step);
  }
  static bool has_member(const fs::path& identity, std::string_view key, std::string_view subnet) {
    // The roster is loaded from disk on each call, so this sees what the node process has written.
    // Key and subnet must match in one entry: a member of "lab" does not count for "den".
    for (const auto& m : RosterStore::load_from(identity / "roster.json").members)
      if (m.pubkey_hex == key && m.subnet == subnet) return true;
    return false;
  }

  // tmp_ comes first because run_ is built from its path. The nodes are locals of the test bodies,
  // so they have stopped before the fixture drops the directory they write to.
  TempDir tmp_{"kov-pairnodes"};
  fs::path run_ = tmp_.path() / "run";
  SubnetSeed seed_a_ = test_seed(0x21), seed_b_ = test_seed(0x42);
};

TEST_F(PairNodes, JoinByAddressAndThroughTheRendezvous) {
  // The responder holds both subnets before it starts and the joiner holds none. The responder
  // also publishes its endpoints, which the "den" case relies on, since the joiner is given no
  // address there.
  hold(tmp_.path() / "r" / "identity", {{"lab", seed_a_}, {"den", seed_b_}});
  NodeProcess responder(tmp_.path() / "r", "pair-responder", true);
  NodeProcess joiner(tmp_.path() / "j", "pair-joiner", false);
  ASSERT_TRUE(responder.ok() && joiner.ok());
  const NetStatusReply r = responder.status(), j = joiner.status();
  ASSERT_TRUE(r.node_id_hex && j.node_id_hex);

  struct Case {
    const char* subnet;
    const SubnetSeed& seed;
    bool with_address;
  };
  // The responder's log keeps growing, so the expected count does too: 1 after "lab", 2 after
  // "den". Comparing for equality also shows a pairing that was already reported twice.
  size_t paired = 0;
  for (const Case& c : {Case{"lab", seed_a_, true}, Case{"den", seed_b_, false}}) {
    SCOPED_TRACE(c.subnet);
    std::optional<json::Value> addr;
    if (c.with_address) addr = r.addr;
    PairJoinReply reply = joiner.pair_join(c.subnet, current_code(c.seed), addr);
    EXPECT_TRUE(reply.ok) << reply.detail << "\n" << joiner.stderr_text();
    EXPECT_EQ(reply.detail, fmt::format("joined subnet '{}'", c.subnet));
    EXPECT_FALSE(reply.class_.has_value());
    EXPECT_EQ(responder.wait_lines("PAIRED: joiner " + *j.node_id_hex, ++paired), paired)
        << responder.stderr_text();
    // The reply alone does not prove that anything was saved: the seed must be in the joiner's
    // file, and the rosters of both nodes must list both keys for this subnet.
    const SubnetStore held = SubnetStore::load_from(joiner.identity() / "subnet.json");
    const SubnetRecord* rec = held.find(c.subnet);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->seed(), c.seed);
    EXPECT_TRUE(has_member(joiner.identity(), *r.node_id_hex, c.subnet));
    EXPECT_TRUE(has_member(joiner.identity(), *j.node_id_hex, c.subnet));
    EXPECT_TRUE(has_member(responder.identity(), *j.node_id_hex, c.subnet));
    EXPECT_TRUE(has_member(responder.identity(), *r.node_id_hex, c.subnet));
  }
}

// The order of the joins matters, because they share one responder: the wrong code locks "lab", so
// the joins that expect another refusal from the responder come before it.
TEST_F(PairNodes, FailureClassesThroughTheBroker) {
  hold(tmp_.path() / "r" / "identity", {{"lab", seed_a_}, {"den", seed_b_}});
  NodeProcess responder(tmp_.path() / "r", "pair-responder", false);
  NodeProcess joiner(tmp_.path() / "j", "pair-joiner", false);
  // Its clock four steps ahead of the responder's.
  NodeProcess skewed(tmp_.path() / "s", "pair-skewed", false, {"KOV_PAIR_TEST_CLOCK_OFFSET_SECS=120"});
  ASSERT_TRUE(responder.ok() && joiner.ok() && skewed.ok());
  const json::Value addr = responder.status().addr;
  // Differs from the current code whatever that is: "000000", or "000001" when the current code
  // happens to be "000000".
  const std::string wrong = current_code(seed_a_) == "000000" ? "000001" : "000000";

  PairJoinReply unknown = joiner.pair_join("attic", current_code(seed_a_), addr);
  EXPECT_EQ(unknown.class_, "unknown-subnet");
  EXPECT_EQ(unknown.detail, "responder holds no subnet 'attic'");

  // The code comes from this process's clock and is right, but the skewed node works out its step
  // on its own clock, 120 seconds or four 30-second steps ahead. The refusal is therefore about
  // the step, not the code.
  PairJoinReply skew = skewed.pair_join("den", current_code(seed_b_), addr);
  EXPECT_EQ(skew.class_, "clock-skew");
  EXPECT_EQ(skew.detail, "TOTP step rejected \u2014 check this machine's clock");

  // A wrong code fails twice (one retry), which locks the subnet for two seconds.
  PairJoinReply bad = joiner.pair_join("lab", wrong, addr);
  EXPECT_EQ(bad.class_, "wrong-code");
  EXPECT_EQ(bad.detail, "pairing confirmation failed (wrong code?)");
  // This code is right, so the refusal comes from the lock. The join has to follow at once, while
  // the two seconds last; part of them has passed by then, which is why a retry time of 1 or 2 is
  // accepted.
  PairJoinReply limited = joiner.pair_join("lab", current_code(seed_a_), addr);
  EXPECT_EQ(limited.class_, "rate-limited");
  ASSERT_TRUE(limited.retry_after_secs.has_value());
  EXPECT_GE(*limited.retry_after_secs, 1u);
  EXPECT_LE(*limited.retry_after_secs, 2u);
  EXPECT_EQ(limited.detail, fmt::format("rate-limited \u2014 retry in {}s", *limited.retry_after_secs));

  // An address that names no reachable endpoint.
  EndpointAddr nowhere{Identity::generate().public_key(), {}};
  // The lock on "lab" plays no part here, as this join does not reach the responder.
  PairJoinReply unreachable = joiner.pair_join("lab", current_code(seed_a_), EndpointAddr::json_encode(nowhere));
  EXPECT_EQ(unreachable.class_, "no-seed-holder");
  EXPECT_TRUE(unreachable.detail.starts_with("no seed-holder found: ")) << unreachable.detail;

  // Nothing was saved by any of them on the joining sides.
  EXPECT_FALSE(fs::exists(joiner.identity() / "subnet.json"));
  EXPECT_FALSE(fs::exists(skewed.identity() / "subnet.json"));
  // No such line is expected and the joins have all been answered, so 0ms is enough: the log is
  // counted once.
  EXPECT_EQ(responder.wait_lines("PAIRED:", 1, 0ms), 0u);
  // Four joins went to the responder's address and one of them was retried, so four is a floor,
  // not an exact count.
  EXPECT_GE(responder.wait_lines("PAIRING_ATTEMPT_FAIL:", 4), 4u) << responder.stderr_text();
}

TEST_F(PairNodes, SecondPairingConnectionIsClosedBusy) {
  hold(tmp_.path() / "r" / "identity", {{"lab", seed_a_}, {"den", seed_b_}});
  NodeProcess responder(tmp_.path() / "r", "pair-responder", false);
  NodeProcess joiner(tmp_.path() / "j", "pair-joiner", false);
  ASSERT_TRUE(responder.ok() && joiner.ok());
  const json::Value addr = responder.status().addr;
  // The address is used in two forms: decoded for the connection this process opens itself, and as
  // JSON in the joiner's requests.
  auto to = EndpointAddr::json_decode(addr);
  ASSERT_TRUE(to.has_value());

  // This process holds a ceremony open: it says Hello for "den", reads the Announce
  // (so the responder holds its ceremony lock) and then stays silent.
  auto rt = Runtime::start(1, "pair-holder");
  ASSERT_TRUE(rt.has_value());
  // The protocol list is empty because this endpoint only dials; the responder in the close-reason
  // test, which accepts, names the pairing protocol there.
  BindSettings b{Identity::generate(), RelaySetting::disabled(), true, {}, BindMode::loopback(), nullptr};
  auto ep = (*rt)->block_on(endpoint::bind(std::move(b)));
  // There are two results to check, one inside the other: that of block_on() and that of the
  // operation it ran. The same holds for the connection, the stream and the exchange below.
  ASSERT_TRUE(ep && *ep);
  auto held = (*rt)->block_on(endpoint::connect(**ep, *to, wire::kPairProtocol), 5s);
  ASSERT_TRUE(held && *held);
  auto stream = (*rt)->block_on((*held)->open_bi(), 5s);
  ASSERT_TRUE(stream && *stream);
  auto announced = (*rt)->block_on(
      [](quic::BiStream& s) -> asio::awaitable<bool> {
        // The subnet must be one the responder holds and the step must be current; otherwise it
        // would refuse, as in the failure cases above, and send no Announce.
        const auto hello = PairFrame{PairFrame::Hello{"den", totp::step(ntp::ceremony_now()).step, std::nullopt}}.encode();
        if (!co_await wire::write_frame(*s.send, hello)) co_return false;
        auto frame = co_await wire::read_frame(*s.recv);
        // A failed read or another frame gives false, which stops the test before it relies on a
        // lock that the responder may not hold.
        co_return frame && std::holds_alternative<PairFrame::Announce>(frame->v);
      }(**stream),
      5s);
  ASSERT_TRUE(announced && *announced);

  // The holder's ceremony is for "den" and this join for "lab", so being refused shows that the
  // ceremony lock covers the whole node, not a single subnet.
  PairJoinReply busy = joiner.pair_join("lab", current_code(seed_a_), addr);
  EXPECT_FALSE(busy.ok);
  EXPECT_EQ(busy.class_, "other");
  EXPECT_NE(busy.detail.find("pairing busy"), std::string::npos) << busy.detail;

  // Once the holder goes, the next join goes through.
  stream.reset();
  (*held)->close(0, "");
  endpoint::close(**ep, 0, "");
  // Waiting for this line makes sure that the responder has given up the abandoned ceremony;
  // without it the next join could still be refused as busy. A count of exactly one also shows
  // that the busy refusal had not been logged as a failed attempt.
  EXPECT_EQ(responder.wait_lines("PAIRING_ATTEMPT_FAIL:", 1), 1u) << responder.stderr_text();
  PairJoinReply ok = joiner.pair_join("lab", current_code(seed_a_), addr);
  EXPECT_TRUE(ok.ok) << ok.detail;
}

// A responder in this process that reads each joiner's Hello and then closes the
// connection with `reason`, whatever its bytes.
asio::awaitable<void> close_after_hello(Endpoint ep, std::string reason) {
  // The endpoint and the reason are parameters by value because the spawned coroutine outlives the
  // call that starts it. The loop ends when accept() yields nothing, as after the test closes the
  // endpoint; a connection that fails to be accepted is skipped.
  for (;;) {
    auto incoming = co_await endpoint::accept(ep);
    if (!incoming) co_return;
    auto conn = co_await incoming->accept();
    if (!conn) continue;
    auto stream = co_await conn->accept_bi();
    // Reading the Hello first means that the close meets a joiner already in its exchange. What
    // was read does not matter, nor does a failed read.
    if (stream) (void)co_await wire::read_frame(*stream->recv);
    conn->close(0, reason);
  }
}

// A responder's close reason reaches the joiner's reply as UTF-8 (bytes that are not
// written \x{..}), so the "pair-joined" reply comes, and at once, whatever the bytes.
TEST_F(PairNodes, ReplyComesWhateverTheRespondersCloseReason) {
  NodeProcess joiner(tmp_.path() / "j", "pair-joiner", false);
  ASSERT_TRUE(joiner.ok());
  auto rt = Runtime::start(1, "pair-closer");
  ASSERT_TRUE(rt.has_value());
  struct Case {
    std::string reason;
    std::string detail_part;
  };
  // 0x85 is a UTF-8 continuation byte without a lead and 0xc2 a lead byte with nothing after it,
  // so neither is valid alone and both are expected in escaped form. In the last case the text
  // behind the bad byte stays as it is; the C++ escape ends at "P", which is not a hex digit.
  const Case cases[] = {
      {"plain", "closed by peer: plain (code 0)"},
      {"\x85", "closed by peer: \\x{85} (code 0)"},
      {"\xc2", "closed by peer: \\x{c2} (code 0)"},
      {"\x85PAIRED: joiner", "closed by peer: \\x{85}PAIRED: joiner (code 0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail_part);
    BindSettings b{Identity::generate(), RelaySetting::disabled(), true, {std::string(wire::kPairProtocol)},
                   BindMode::loopback(), nullptr};
    auto ep = (*rt)->block_on(endpoint::bind(std::move(b)), 5s);
    ASSERT_TRUE(ep && *ep);
    (*rt)->spawn(close_after_hello(**ep, c.reason), "closing responder");
    PairJoinReq req{"lab", current_code(seed_a_), EndpointAddr::json_encode(endpoint::local_addr(**ep))};
    // The request may wait 10 seconds but the reply has to arrive in under 8, so a reply that
    // comes only near the end of the wait fails the test.
    const auto start = std::chrono::steady_clock::now();
    Envelope env = joiner.request("pair-join", json::encode(req), "pair-joined", 10s);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(env.kind, "pair-joined") << json::dump(env.payload);
    auto reply = json::decode<PairJoinReply>(env.payload);
    ASSERT_TRUE(reply.has_value());
    EXPECT_FALSE(reply->ok);
    EXPECT_NE(reply->detail.find(c.detail_part), std::string::npos) << reply->detail;
    EXPECT_LT(took, 8s);
    // Closing the endpoint ends this case's close_after_hello(); the next case binds a new
    // endpoint with a new identity.
    endpoint::close(**ep, 0, "");
  }
  // The broker connection still answers.
  EXPECT_TRUE(joiner.status().enabled);
}

}  // namespace
}  // namespace kov
