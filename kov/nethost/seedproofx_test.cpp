/*
 * Checks the seed-proof exchange at three depths: the plain decision functions on hand-made
 * values, both halves joined by an in-memory pipe, and both halves over QUIC connections on
 * loopback. In the pipe and QUIC tests the runtime drives a coroutine under a time limit, so a
 * stuck exchange shows up as a missing result instead of hanging the test. Some tests replace one
 * half by a script that writes and reads frames itself, to send input a real half would not send
 * or to see what it answers. Throughout, a missing set means the peer was refused, while an empty
 * set means it was admitted with nothing proven.
 */
#include "kov/nethost/seedproofx.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "kov/base/wirebytes.hpp"
#include "kov/nethost/testing/meshpeers.hpp"
#include "kov/runtime/pipe.hpp"
#include "kov/runtime/runtime.hpp"
#include "kov/runtime/testing/runtime_fixture.hpp"

namespace kov {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Result2 = testing::ExchangeResults;

using testing::secret;

// Fills in all four hooks, with an empty snapshot and with merge and adopt discarding what they
// get, so `answer` is the one thing that varies between two results of this function.
std::shared_ptr<const MeshHooks> standing_hooks(PeerStanding answer) {
  auto h = std::make_shared<MeshHooks>();
  h->roster_snapshot = [](const ProvenSet&, const json::Value&) {
    return std::pair<std::vector<RosterEntry>, std::vector<Tombstone>>{};
  };
  h->roster_merge = [](std::vector<RosterEntry>, std::vector<Tombstone>) {};
  h->peer_standing = [answer](std::string_view, std::string_view) { return answer; };
  h->adopt_seed = [](std::string_view, std::span<const uint8_t>, uint64_t) {};
  return h;
}

TEST(SeedProofExchangeTest, VerdictTable) {
  using PS = PeerStanding;
  using V = ProofVerdict;
  struct Row {
    // Kept as a raw number because the rows also use 4 and 255, which have no enumerator. The cast
    // below is well defined for them, as the enum's underlying type is fixed to uint8_t.
    uint8_t standing;
    bool current, previous;
    V want;
  };
  // A current match outranks a previous one: {0, true, true} is Proven, not Lagging. The standing
  // decides what a previous match alone is worth: {0, false, true} gives Lagging, {2, false, true}
  // gives Unproven. Standing 1 gives Unproven for all four combinations, and 4 and 255 must behave
  // like 2.
  const Row rows[] = {
      {0, true, false, V::Proven},     {0, true, true, V::Proven},
      {0, false, true, V::Lagging},    {0, false, false, V::Unproven},
      {3, true, false, V::Proven},     {3, true, true, V::Proven},
      {3, false, true, V::Lagging},    {3, false, false, V::Unproven},
      {1, true, true, V::Unproven},    {1, true, false, V::Unproven},
      {1, false, true, V::Unproven},   {1, false, false, V::Unproven},
      {2, true, false, V::Proven},     {2, true, true, V::Proven},
      {2, false, true, V::Unproven},   {2, false, false, V::Unproven},
      {4, true, true, V::Proven},      {4, false, true, V::Unproven},
      {255, true, false, V::Proven},   {255, false, true, V::Unproven},
  };
  for (const auto& r : rows) {
    // The conversion to int matters: a uint8_t streamed as it is would print as a character.
    SCOPED_TRACE(::testing::Message() << "standing " << int(r.standing) << " current "
                                      << r.current << " previous " << r.previous);
    EXPECT_EQ(seedproofx::verdict(static_cast<PS>(r.standing), r.current, r.previous), r.want);
  }
}

TEST(SeedProofExchangeTest, OutcomeAdmitsALaggingOnlyPeerWithAnEmptySet) {
  // Nothing proven and nothing lagging must give no set at all, which is a different answer from
  // the empty set expected for the lagging peer below.
  EXPECT_FALSE(seedproofx::outcome({}));
  EXPECT_EQ(seedproofx::outcome({{"a"}, {}}), (ProvenSet{"a"}));
  auto lagging_only = seedproofx::outcome({{}, {"b"}});
  // Stops the test here if there is no set, since the next line dereferences it.
  ASSERT_TRUE(lagging_only);
  EXPECT_TRUE(lagging_only->empty());
}

// Entries are matched by epoch as well as by tag.
TEST(SeedProofExchangeTest, VerifyMatchesEpochAndTag) {
  // Any two different byte patterns will do as keys here: the contexts are built from the raw
  // bytes, and no point on a curve is needed.
  seedproof::NodeKey dk{}, ak{};
  dk.fill(1);
  ak.fill(2);
  auto nd = seedproofx::new_nonce(), na = seedproofx::new_nonce();
  // Two draws of 32 random bytes do not repeat in practice, so equal nonces would mean that the
  // source is not random.
  EXPECT_NE(nd, na);
  // The node holds "home" with seed bytes 7 at epoch 5 and, from before the rotation, seed bytes 6
  // at epoch 4.
  auto own = seedproofx::subnet_map({secret("home", 7, 5, std::pair<uint8_t, uint64_t>{6, 4})});
  auto ctx = seedproofx::build_contexts({"home"}, own, dk, ak, nd, na);
  ASSERT_TRUE(ctx);
  ASSERT_EQ(ctx->size(), 1u);
  // One name the node does not hold voids the whole result, even though contexts for "home" could
  // be built.
  EXPECT_FALSE(seedproofx::build_contexts({"home", "other"}, own, dk, ak, nd, na));

  // The current entry comes first and the previous one second; the checks below pick entries by
  // that position.
  auto proofs = seedproofx::own_proofs((*ctx)[0], SeedProofRole::Dialer);
  ASSERT_EQ(proofs.entries.size(), 2u);
  EXPECT_EQ(proofs.entries[0].epoch, 5u);
  EXPECT_EQ(proofs.entries[1].epoch, 4u);

  // Hands the entries over as the one received Proofs, paired with the one context. Without hooks
  // the standing is NoOpinion, so a match on the previous seed alone counts as lagging.
  auto check = [&](std::vector<seedproof::ProofEntry> entries, SeedProofRole role) {
    return seedproofx::verify_proofs(*ctx, {std::move(entries)}, role, nullptr, "");
  };
  // Both entries match here, epoch 5 the current context and epoch 4 the previous one, yet the
  // name lands in `proven` alone: a subnet is not listed as lagging once its current seed is
  // proven.
  auto both = check(proofs.entries, SeedProofRole::Dialer);
  EXPECT_EQ(both.proven, ProvenSet{"home"});
  EXPECT_TRUE(both.lagging.empty());
  // With the epoch 4 entry alone, just the previous context matches, which is how a peer that
  // missed the rotation looks.
  auto prev_only = check({proofs.entries[1]}, SeedProofRole::Dialer);
  EXPECT_TRUE(prev_only.proven.empty());
  EXPECT_EQ(prev_only.lagging, std::vector<std::string>{"home"});
  // The right tag under a wrong epoch, or checked under the other role, matches nothing.
  auto wrong_epoch = proofs.entries[0];
  // The node knows epochs 5 and 4, so an entry for epoch 6 has no context to be compared with,
  // although its tag is a correct one for epoch 5.
  wrong_epoch.epoch = 6;
  EXPECT_FALSE(seedproofx::outcome(check({wrong_epoch}, SeedProofRole::Dialer)));
  // The tags were made under the dialer's role. Because the role goes into the tag, a side cannot
  // be convinced by its own proofs sent back to it.
  EXPECT_FALSE(seedproofx::outcome(check(proofs.entries, SeedProofRole::Acceptor)));
  // A missing Proofs for a context proves nothing.
  EXPECT_FALSE(seedproofx::outcome(seedproofx::verify_proofs(*ctx, {}, SeedProofRole::Dialer,
                                                             nullptr, "")));
}

// Runs both halves over an in-memory pipe. GoogleTest builds a new fixture object per test, so
// every test gets two fresh identities.
class ExchangeFixture : public testing::RuntimeTest {
 protected:
  // The result holds the dialer's outcome first and the acceptor's second, matching the order of
  // the arguments.
  Result2 run(std::vector<SubnetSecret> ds, std::vector<SubnetSecret> as,
              std::shared_ptr<const MeshHooks> dh = nullptr,
              std::shared_ptr<const MeshHooks> ah = nullptr) {
    return testing::run_over_pipe(*rt_, dialer_, acceptor_, std::move(ds), std::move(as),
                                  std::move(dh), std::move(ah));
  }

  Identity dialer_ = Identity::generate();
  Identity acceptor_ = Identity::generate();
};

TEST_F(ExchangeFixture, OutcomeRules) {
  const auto none = std::optional<ProvenSet>{};
  // Called with an empty list it gives an optional that holds an empty set, which does not compare
  // equal to `none`. The lagging cases depend on that difference.
  const auto set = [](std::initializer_list<std::string> n) { return std::optional<ProvenSet>(n); };
  const auto behind = std::pair<uint8_t, uint64_t>{1, 1};  // seed 1 at epoch 1, rotated away
  struct Case {
    const char* what;
    std::vector<SubnetSecret> dialer, acceptor;
    std::shared_ptr<const MeshHooks> acceptor_hooks;
    std::optional<ProvenSet> dialer_got, acceptor_got;
  };
  // In the last case the acceptor holds "b" with seed 4 at epoch 4 and previously seed 3 at epoch
  // 3. The dialer's proof for epoch 3 matches the previous seed, so "b" is lagging and the
  // acceptor reports {"a"}. The acceptor's own previous entry matches the dialer's current seed,
  // so the dialer reports {"a", "b"}. In the refusing cases the dialer still gets {"home"}: a
  // standing changes what the acceptor admits, not the proofs it sends.
  const std::vector<Case> cases = {
      {"same seeds and epochs", {secret("home", 1, 1), secret("lab", 2, 9)},
       {secret("lab", 2, 9), secret("home", 1, 1)}, nullptr, set({"home", "lab"}),
       set({"home", "lab"})},
      {"no shared subnet", {secret("a", 1, 1)}, {secret("b", 1, 1)}, nullptr, none, none},
      {"dialer holds no subnet", {}, {secret("a", 1, 1)}, nullptr, none, none},
      {"acceptor holds no subnet", {secret("a", 1, 1)}, {}, nullptr, none, none},
      {"offered twice and out of order", {secret("b", 2, 1), secret("a", 1, 1), secret("b", 2, 1)},
       {secret("a", 1, 1), secret("b", 2, 1)}, nullptr, set({"a", "b"}), set({"a", "b"})},
      {"later entry of one name wins", {secret("a", 9, 1), secret("a", 1, 1)},
       {secret("a", 1, 1)}, nullptr, set({"a"}), set({"a"})},
      {"different seed", {secret("home", 1, 1)}, {secret("home", 2, 1)}, nullptr, none, none},
      {"same seed, other epoch", {secret("home", 1, 1)}, {secret("home", 1, 2)}, nullptr, none,
       none},
      // The dialer is one rotation behind: the acceptor sees it lagging and admits it with
      // an empty set; the acceptor's second entry proves the dialer's current seed.
      {"dialer one rotation behind", {secret("home", 1, 1)}, {secret("home", 2, 2, behind)},
       nullptr, set({"home"}), set({})},
      {"lagging but current only", {secret("home", 1, 1)}, {secret("home", 2, 2, behind)},
       standing_hooks(PeerStanding::CurrentOnly), set({"home"}), none},
      {"lagging, standing above 3", {secret("home", 1, 1)}, {secret("home", 2, 2, behind)},
       standing_hooks(static_cast<PeerStanding>(7)), set({"home"}), none},
      {"lagging, allow previous", {secret("home", 1, 1)}, {secret("home", 2, 2, behind)},
       standing_hooks(PeerStanding::AllowPrevious), set({"home"}), set({})},
      {"refused despite a current proof", {secret("home", 1, 1)}, {secret("home", 1, 1)},
       standing_hooks(PeerStanding::Refuse), set({"home"}), none},
      {"one proven, one lagging", {secret("a", 1, 1), secret("b", 3, 3)},
       {secret("a", 1, 1), secret("b", 4, 4, std::pair<uint8_t, uint64_t>{3, 3})}, nullptr,
       set({"a", "b"}), set({"a"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The dialer runs without hooks, so the standing under test can affect the acceptor's verdict
    // alone.
    auto [d, a] = run(c.dialer, c.acceptor, nullptr, c.acceptor_hooks);
    EXPECT_EQ(d, c.dialer_got);
    EXPECT_EQ(a, c.acceptor_got);
  }
}

TEST_F(ExchangeFixture, PeerStandingIsAskedOncePerSharedSubnetWithThePeerId) {
  auto asked = std::make_shared<std::vector<std::string>>();
  // Copies the hooks into an object of its own, so that the standing callable can be replaced by
  // one that records its calls.
  auto h = std::make_shared<MeshHooks>(*standing_hooks(PeerStanding::NoOpinion));
  h->peer_standing = [asked](std::string_view subnet, std::string_view peer) {
    asked->push_back(std::string(subnet) + "/" + std::string(peer));
    return PeerStanding::NoOpinion;
  };
  // The dialer offers b, a and x, and the acceptor holds a and b, so the shared list is a, b. No
  // question may be asked about x. The seeds for "b" differ, so it stays unproven, yet its
  // standing is still asked for.
  auto [d, a] = run({secret("b", 1, 1), secret("a", 2, 2), secret("x", 3, 3)},
                    {secret("a", 2, 2), secret("b", 9, 9)}, nullptr, h);
  EXPECT_EQ(d, (ProvenSet{"a"}));
  EXPECT_EQ(a, (ProvenSet{"a"}));
  // The hook runs on the acceptor, so the peer id it is given must be the dialer's.
  const std::string peer = dialer_.public_key().to_hex();
  EXPECT_EQ(*asked, (std::vector<std::string>{"a/" + peer, "b/" + peer}));
}

// A scripted peer on the far end of a pipe writes and reads raw frames.
asio::awaitable<bool> send_raw(ByteWriter& w, std::vector<uint8_t> bytes) {
  // Adds no length in front, which lets a test write a false or cut-off frame header byte by byte.
  co_return static_cast<bool>(co_await w.write_all(bytes));
}

std::vector<uint8_t> offer_bytes(std::vector<std::string> names) {
  // Gives the message body without a frame; the caller passes it through write_frame.
  return SeedProofMsg{seedproof::Offer{seedproofx::new_nonce(), std::move(names)}}.encode();
}

// The stream ended: no more frames and a read of 0 bytes.
asio::awaitable<bool> at_end(ByteReader& r) {
  uint8_t b;
  auto n = co_await r.read_some(std::span(&b, 1));
  // A failed read is not an end: it gives false, and so does a byte that arrives, which is then
  // consumed.
  co_return n && *n == 0;
}

TEST_F(ExchangeFixture, FrameLengthLimits) {
  auto got = rt_->block_on(
      []() -> asio::awaitable<std::vector<int>> {
        auto [x, y] = pipe::duplex();
        std::vector<int> out;
        // A body of exactly 65,536 bytes is read; the reader must drain as the writer goes.
        std::vector<uint8_t> big(65536, 7);
        // The two operations run at the same time and the line continues when both are done.
        // Awaiting the write first could block for good once the pipe is full, as nobody would be
        // reading.
        auto [wrote, body] = co_await (seedproofx::write_frame(*x.writer, big) &&
                                       seedproofx::read_frame(*y.reader, seedproofx::kFrameLimit));
        out.push_back(wrote && body && *body == big);
        // Length 0: nothing.
        std::vector<uint8_t> zero{0, 0, 0, 0};
        // The checks share one pipe, so each must leave it where the next one expects it. Here the
        // 4 length bytes are consumed and no body follows.
        co_await send_raw(*x.writer, zero);
        out.push_back(!(co_await seedproofx::read_frame(*y.reader, seedproofx::kFrameLimit)));
        // Length 65,537: nothing, and the body stays in the stream.
        std::vector<uint8_t> too_long{0, 1, 0, 1, 0xAA, 0xBB, 0xCC, 0xDD};
        // The length bytes 0, 1, 0, 1 are 1 × 65,536 + 1 = 65,537, one above the limit.
        co_await send_raw(*x.writer, too_long);
        out.push_back(!(co_await seedproofx::read_frame(*y.reader, seedproofx::kFrameLimit)));
        std::array<uint8_t, 4> next{};
        const std::array<uint8_t, 4> rest{0xAA, 0xBB, 0xCC, 0xDD};
        // Reading the 4 leftover bytes proves that the body was not touched, and it also clears
        // the pipe for the next check.
        bool read_rest = static_cast<bool>(co_await y.reader->read_exact(next));
        out.push_back(read_rest && next == rest);
        // The stream ending inside a frame: nothing.
        std::vector<uint8_t> cut{0, 0, 0, 9, 1, 2};
        // The header announces 9 bytes and 2 follow. Without the finish after it, read_frame would
        // keep waiting for the other 7. As finishing ends this direction, this check has to be the
        // last.
        co_await send_raw(*x.writer, cut);
        (void)co_await x.writer->finish();
        out.push_back(!(co_await seedproofx::read_frame(*y.reader, seedproofx::kFrameLimit)));
        co_return out;
      }(),
      5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<int>{1, 1, 1, 1, 1}));
}

TEST_F(ExchangeFixture, AcceptorSortsAndDedupsTheSharedList) {
  // The keys are passed as by-value parameters, which are copied into the coroutine's frame, so
  // the coroutine does not depend on the lambda object or its captures.
  auto got = rt_->block_on(
      [](PublicKey dk, PublicKey ak) -> asio::awaitable<std::vector<std::string>> {
        auto [d, a] = pipe::duplex();
        // An asio awaitable does not run until it is awaited, so the acceptor starts at the `&&`
        // below. The pipe ends it refers to have to live until then and beyond.
        auto acceptor = seedproofx::run_on_stream(
            *a.reader, *a.writer, SeedProofRole::Acceptor, ak, dk.as_bytes(),
            {secret("a", 1, 1), secret("b", 1, 1), secret("c", 1, 1)}, nullptr, nullptr);
        auto script = [](PipeEnd& d) -> asio::awaitable<std::vector<std::string>> {
          // The acceptor holds a, b and c. From b, zz, a, b it must drop the unknown zz and the
          // second b, leave out c, which was not offered, and answer a, b.
          auto offer = offer_bytes({"b", "zz", "a", "b"});
          co_await seedproofx::write_frame(*d.writer, offer);
          auto f = co_await seedproofx::read_frame(*d.reader, seedproofx::kFrameLimit);
          auto m = f ? SeedProofMsg::decode(*f) : std::nullopt;
          (void)co_await d.writer->finish();  // give up: the acceptor yields nothing
          if (!m) co_return std::vector<std::string>{"<no offer>"};
          co_return std::get<seedproof::Offer>(m->body).names;
        };
        auto [names, result] = co_await (script(d) && std::move(acceptor));
        // The script sends no proofs, so admission would be wrong; the marker makes the comparison
        // at the end fail in that case.
        if (result) names.push_back("<admitted>");
        co_return names;
      }(dialer_.public_key(), acceptor_.public_key()),
      5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::string>{"a", "b"}));
}

// The dialer gives up on an answer it cannot use; where the answer was an Offer naming
// nothing or naming a subnet it never offered, it first finishes its direction.
TEST_F(ExchangeFixture, DialerRefusesBadAnswers) {
  struct Case {
    const char* what;
    std::vector<uint8_t> answer;
    bool finishes;
  };
  std::vector<uint8_t> kind0(33, 0);
  const std::vector<Case> cases = {
      {"empty shared list", offer_bytes({}), true},
      {"a subnet never offered", offer_bytes({"home", "other"}), true},
      {"kind-0 message", kind0, false},
      {"Proofs instead of Offer", SeedProofMsg{seedproof::Proofs{}}.encode(), false},
      {"not a message", {9, 9}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = rt_->block_on(
        [](PublicKey dk, PublicKey ak, std::vector<uint8_t> answer)
            -> asio::awaitable<std::pair<bool, bool>> {
          auto [d, a] = pipe::duplex();
          // The answer waits in the pipe before the dialer starts.
          co_await seedproofx::write_frame(*a.writer, answer);
          std::vector<SubnetSecret> mine{secret("home", 1, 1)};
          auto result = co_await seedproofx::run_on_stream(
              *d.reader, *d.writer, SeedProofRole::Dialer, dk, ak.as_bytes(), std::move(mine),
              nullptr, nullptr);
          // The dialer has already returned, but its Offer still waits in the pipe. It has to be
          // read first, or at_end would meet its bytes instead of the end of the stream.
          auto offer = co_await seedproofx::read_frame(*a.reader, seedproofx::kFrameLimit);
          // The dialer's halves are still held here, so the end of its direction shows
          // only when it finished it.
          asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
          // Whichever operation completes first cancels the other. Index 0 means that the read
          // came back before the timer; when the dialer leaves its direction open, the timer ends
          // the wait after 100 ms.
          auto ended = co_await (at_end(*a.reader) || t.async_wait(asio::use_awaitable));
          co_return std::pair<bool, bool>{offer && ended.index() == 0 && std::get<0>(ended),
                                          result.has_value()};
        }(dialer_.public_key(), acceptor_.public_key(), c.answer),
        5s);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->second);
    EXPECT_EQ(got->first, c.finishes);
  }
}

TEST_F(ExchangeFixture, AcceptorGivesUpOnASilentPeerAfterItsBound) {
  EXPECT_EQ(seedproofx::kAcceptBound, 10s);
  auto start = std::chrono::steady_clock::now();
  auto got = rt_->block_on(
      [](PublicKey dk, PublicKey ak) -> asio::awaitable<bool> {
        // The dialer's end stays alive but unused, so the acceptor sees silence and not an end of
        // stream, and its bound is what has to stop it.
        auto [d, a] = pipe::duplex();
        std::vector<SubnetSecret> mine{secret("home", 1, 1)};
        auto r = co_await seedproofx::run_on_stream(*a.reader, *a.writer, SeedProofRole::Acceptor,
                                                    ak, dk.as_bytes(), std::move(mine), nullptr,
                                                    nullptr, 200ms);
        co_return r.has_value();
      }(dialer_.public_key(), acceptor_.public_key()),
      5s);
  // The 5 s limit lies between the 200 ms bound given here and the 10 s default, so an acceptor
  // that used the default would leave no result.
  ASSERT_TRUE(got) << "the acceptor waited past its bound";
  EXPECT_FALSE(*got);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
}

TEST_F(ExchangeFixture, InvalidPeerIdYieldsNothing) {
  // y = 2 is not the y-coordinate of a curve point.
  PublicKey::Bytes bad{};
  // The encoding is little-endian, so a first byte of 2 followed by zeros is y = 2.
  bad[0] = 2;
  auto got = rt_->block_on(
      [](PublicKey own, PublicKey::Bytes bad) -> asio::awaitable<bool> {
        auto [d, a] = pipe::duplex();
        std::vector<SubnetSecret> mine{secret("home", 1, 1)};
        auto r = co_await seedproofx::run_on_stream(*d.reader, *d.writer, SeedProofRole::Dialer,
                                                    own, bad, std::move(mine), nullptr, nullptr);
        co_return r.has_value();
      }(dialer_.public_key(), bad),
      5s);
  // Nobody answers on the other end and a dialer has no bound of its own. If the bad id did not
  // stop it early, it would wait for an Offer until the 5 s limit and leave no result.
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
}

// The exchange over real QUIC connections on loopback.
class QuicExchangeTest : public testing::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so without this check
    // the binding would go on with a runtime that may not exist.
    if (HasFatalFailure()) return;
    dialer_ep_ = bind(dialer_);
    acceptor_ep_ = bind(acceptor_);
  }
  void TearDown() override {
    // The endpoints were bound on the runtime's executor, so they are released before the runtime
    // is.
    dialer_ep_ = quic::Endpoint();
    acceptor_ep_ = quic::Endpoint();
    rt_.reset();
  }
  quic::Endpoint bind(const Identity& id) {
    quic::EndpointConfig cfg;
    cfg.secret = id.secret_bytes();
    cfg.alpns = {"kov-core/net/0"};
    // Port 0 lets the system pick a free port, so tests running side by side do not collide; the
    // dialer learns the real one through local_addrs().
    cfg.bind = {quic::Addr(asio::ip::make_address("127.0.0.1"), 0)};
    auto ep = quic::Endpoint::bind(rt_->executor(), cfg);
    // A fatal assertion cannot be used in a function that returns a value, so a failed bind is
    // recorded here and a default endpoint is returned.
    EXPECT_TRUE(ep) << (ep ? "" : ep.error().text);
    return ep ? *ep : quic::Endpoint();
  }

  static asio::awaitable<std::optional<ProvenSet>> accept_side(
      quic::Endpoint ep, PublicKey own, std::vector<SubnetSecret> secrets,
      std::chrono::milliseconds bound) {
    auto inc = co_await ep.accept();
    if (!inc) co_return std::nullopt;
    auto conn = co_await inc->accept();
    if (!conn) co_return std::nullopt;
    auto r = co_await seedproofx::run(*conn, SeedProofRole::Acceptor, own, std::move(secrets),
                                      nullptr, nullptr, bound);
    co_return r;
  }

  // `open_stream` false: the dialer connects and then stays silent.
  static asio::awaitable<std::optional<ProvenSet>> dial_side(quic::Endpoint ep, PublicKey own,
                                                             quic::KeyBytes peer,
                                                             std::vector<quic::Addr> addrs,
                                                             std::vector<SubnetSecret> secrets,
                                                             bool open_stream) {
    // The protocol name has to equal the one set in bind(), or the two endpoints fail to agree on
    // a protocol and no connection comes up.
    auto conn = co_await ep.connect(peer, addrs, "kov-core/net/0");
    if (!conn) co_return std::nullopt;
    if (!open_stream) {
      // Keeps the connection open for 1 s, well past the 300 ms bound of the test that uses this
      // path, so the acceptor runs into its bound and not into a closed connection.
      asio::steady_timer t(co_await asio::this_coro::executor, 1s);
      std::error_code ec;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_return std::nullopt;
    }
    auto r = co_await seedproofx::run(*conn, SeedProofRole::Dialer, own, std::move(secrets),
                                      nullptr, nullptr);
    co_return r;
  }

  Result2 exchange(std::vector<SubnetSecret> ds, std::vector<SubnetSecret> as,
                   bool open_stream = true, std::chrono::milliseconds bound = seedproofx::kAcceptBound) {
    auto both = [](auto d, auto a) -> asio::awaitable<Result2> {
      auto [x, y] = co_await (std::move(d) && std::move(a));
      co_return Result2{std::move(x), std::move(y)};
    };
    // The 8 s limit is shorter than the default accept bound of 10 s, so an acceptor that stalls
    // until that bound fails the test and does not pass for one that refused.
    auto r = rt_->block_on(
        both(dial_side(dialer_ep_, dialer_.public_key(), acceptor_ep_.id(),
                       acceptor_ep_.local_addrs(), std::move(ds), open_stream),
             accept_side(acceptor_ep_, acceptor_.public_key(), std::move(as), bound)),
        8s);
    EXPECT_TRUE(r) << "exchange did not end";
    return r.value_or(Result2{});
  }

  Identity dialer_ = Identity::generate();
  Identity acceptor_ = Identity::generate();
  quic::Endpoint dialer_ep_, acceptor_ep_;
};

TEST_F(QuicExchangeTest, MembersAreAdmittedAndStrangersRefusedOnBothSides) {
  // The dialer also holds "lab", but the acceptor does not, so it must appear in neither result.
  auto [d, a] = exchange({secret("home", 1, 3), secret("lab", 2, 1)}, {secret("home", 1, 3)});
  EXPECT_EQ(d, (ProvenSet{"home"}));
  EXPECT_EQ(a, (ProvenSet{"home"}));
  // Uses the same two endpoints again over a new connection, which also shows that the first
  // exchange left them usable.
  auto [d2, a2] = exchange({secret("home", 1, 3)}, {secret("lab", 2, 1)});
  EXPECT_FALSE(d2);
  EXPECT_FALSE(a2);
}

TEST_F(QuicExchangeTest, AcceptorBoundCoversTheWaitForTheStream) {
  auto start = std::chrono::steady_clock::now();
  // Both sides hold the same secret, so the stream that never comes is the one reason left for the
  // acceptor to yield nothing.
  auto [d, a] = exchange({secret("home", 1, 3)}, {secret("home", 1, 3)}, false, 300ms);
  EXPECT_FALSE(a);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

// An acceptor that shares no subnet answers with an Offer naming none, and its host then
// closes the connection at once; the Offer must still reach the dialer ahead of the
// close, every time.
TEST_F(QuicExchangeTest, RefusingAcceptorsOfferReachesTheDialerBeforeTheClose) {
  auto accept_then_close = [](quic::Endpoint ep, PublicKey own) -> asio::awaitable<bool> {
    auto inc = co_await ep.accept();
    if (!inc) co_return false;
    auto conn = co_await inc->accept();
    if (!conn) co_return false;
    std::vector<SubnetSecret> held = {secret("lab", 2, 1)};
    auto r = co_await seedproofx::run(*conn, SeedProofRole::Acceptor, own, std::move(held), nullptr, nullptr);
    // Closing a QUIC connection drops stream data still on its way, so the Offer arrives reliably
    // just because run() waited for the peer's acknowledgement before it returned.
    conn->close(0, "");
    co_return !r.has_value();
  };
  // The dialer's side by hand: its Offer, then the acceptor's answer as it arrives.
  auto offer_and_read = [](quic::Endpoint ep, quic::KeyBytes peer,
                           std::vector<quic::Addr> addrs) -> asio::awaitable<std::optional<seedproof::Offer>> {
    auto conn = co_await ep.connect(peer, addrs, "kov-core/net/0");
    if (!conn) co_return std::nullopt;
    auto stream = co_await conn->open_bi();
    if (!stream) co_return std::nullopt;
    // Written by hand because the regular dialer half yields nothing both for an Offer without
    // names and for a lost one, and this test has to tell the two apart.
    const std::vector<uint8_t> offer = SeedProofMsg{seedproof::Offer{seedproofx::new_nonce(), {"home"}}}.encode();
    if (!co_await seedproofx::write_frame(*stream->send, offer)) co_return std::nullopt;
    auto answer = co_await seedproofx::read_frame(*stream->recv, seedproofx::kFrameLimit);
    if (!answer) co_return std::nullopt;
    auto msg = SeedProofMsg::decode(*answer);
    if (!msg || !std::holds_alternative<seedproof::Offer>(msg->body)) co_return std::nullopt;
    co_return std::get<seedproof::Offer>(msg->body);
  };
  // Whether a close overtakes the data is a matter of timing, so one good run would prove little;
  // the first run that loses the Offer ends the test.
  constexpr int kRuns = 20;
  for (int run = 1; run <= kRuns; ++run) {
    SCOPED_TRACE(run);
    auto both = [](auto d, auto a) -> asio::awaitable<std::pair<std::optional<seedproof::Offer>, bool>> {
      auto [offer, refused] = co_await (std::move(d) && std::move(a));
      co_return std::pair{std::move(offer), refused};
    };
    auto r = rt_->block_on(both(offer_and_read(dialer_ep_, acceptor_ep_.id(), acceptor_ep_.local_addrs()),
                                accept_then_close(acceptor_ep_, acceptor_.public_key())),
                           8s);
    ASSERT_TRUE(r) << "exchange did not end";
    EXPECT_TRUE(r->second);
    ASSERT_TRUE(r->first.has_value()) << "the acceptor's Offer did not arrive";
    EXPECT_TRUE(r->first->names.empty());
  }
}

}  // namespace
}  // namespace kov
