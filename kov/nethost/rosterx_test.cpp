/*
 * Tests the roster and handover bodies, the check on handed seeds and both steps run between two
 * peers. The body tests feed hand-built bytes to the decoders and encode the result again. The
 * check test builds both sides' contexts directly, with no stream. The step tests run the exchange
 * over a pipe with hooks that record their calls, then compare those logs; the last one replaces
 * the acceptor with a script that sends a handover its proof does not back.
 */
#include "kov/nethost/rosterx.hpp"

#include <gtest/gtest.h>

#include "kov/nethost/testing/meshpeers.hpp"
#include <asio/experimental/awaitable_operators.hpp>

#include "kov/nethost/testing/wirebuild.hpp"
#include "kov/runtime/pipe.hpp"
#include "kov/runtime/testing/runtime_fixture.hpp"

namespace kov {
namespace {

using namespace std::chrono_literals;
using wirebytes::Bytes;
using testing::HookCalls;
using testing::HookLog;
using testing::recording_hooks;
using testing::secret;
using testing::seed_of;

using testing::wire::cat;
using testing::wire::lp;
using testing::wire::u32;
using testing::wire::u64;
// Fixes the argument type to Bytes, so a braced list such as {0xFF, 0xC3} can be passed.
Bytes lp_raw(const Bytes& v) { return lp(v); }

// One member's fields with the given address bytes.
Bytes member(std::string_view subnet, Bytes addr) {
  // The seven fields follow the order in which the decoder reads them. Just the subnet and the
  // address vary, so a failing case points at one of those or at the framing around the record.
  return cat({lp("ab12"), lp(subnet), lp("desk"), lp("m-1"), lp_raw(std::move(addr)), lp("1700"),
              u64(3)});
}
// Key, subnet and stamp, in wire order.
Bytes tomb(std::string_view subnet) { return cat({lp("cd34"), lp(subnet), lp("1700000")}); }

// One row of a decode table, used for both kinds of body. A body that decodes must also encode
// back to the same bytes.
struct DecodeCase {
  const char* what;
  Bytes body;
  bool decodes;
};

// Covers each way a roster body can end early, run long or hold a bad field, next to the valid
// shapes. Refusal must be total, so the test looks at whether there is a result and not at partial
// lists.
TEST(RosterBodyTest, DecodeTable) {
  // In "member count beyond the body" the second member starts at the tombstone count: its four
  // zero bytes read as an empty key, and the subnet length then finds no bytes. The huge count
  // fails at the same place, after one real member. In "field length past the end" a length of 99
  // is followed by one byte, and the short lease has 3 of its 8 bytes.
  const std::vector<DecodeCase> cases = {
      {"empty snapshot", cat({u32(0), u32(0)}), true},
      {"nothing at all", {}, false},
      {"tombstone count missing", u32(0), false},
      {"one member, no address", cat({u32(1), member("home", {}), u32(0)}), true},
      {"member with an address object",
       cat({u32(1), member("home", Bytes{'{', '"', 'i', 'd', '"', ':', '1', '}'}), u32(0)}), true},
      {"member whose address is null", cat({u32(1), member("home", {'n', 'u', 'l', 'l'}), u32(0)}),
       true},
      {"address that is not JSON", cat({u32(1), member("home", {'{', 'x'}), u32(0)}), false},
      {"address of two JSON values", cat({u32(1), member("home", {'1', ' ', '2'}), u32(0)}), false},
      {"subnet that is not UTF-8", cat({u32(1), member("\xC3\x28", {}), u32(0)}), false},
      {"members and tombstones", cat({u32(2), member("a", {}), member("b", {}), u32(1), tomb("a")}),
       true},
      {"member count beyond the body", cat({u32(2), member("a", {}), u32(0)}), false},
      {"huge member count", cat({u32(0xFFFFFFFF), member("a", {}), u32(0)}), false},
      {"field length past the end", cat({u32(1), u32(99), Bytes{'a'}}), false},
      {"tombstone stamp not UTF-8", cat({u32(0), u32(1), lp("k"), lp("a"), lp("\xFF")}), false},
      {"byte after the last tombstone", cat({u32(0), u32(1), tomb("a"), Bytes{0}}), false},
      {"byte after the empty lists", cat({u32(0), u32(0), Bytes{0}}), false},
      {"lease epoch cut short", cat({u32(1), lp("k"), lp("a"), lp(""), lp(""), u32(0), lp("1"),
                                     Bytes{0, 0, 0}}),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto snap = rosterx::decode_roster(c.body);
    // ASSERT stops the test at the first wrong row, and SCOPED_TRACE puts the row's text in the
    // failure message.
    ASSERT_EQ(snap.has_value(), c.decodes);
    if (snap) {
      // Byte equality works for the address rows because they are already compact JSON. An address
      // with extra spaces would decode but come back shorter.
      EXPECT_EQ(rosterx::encode_roster(snap->first, snap->second), c.body);
    }
  }
}

TEST(RosterBodyTest, AddressesArriveAsSent) {
  // Two u32 counts of zero make the eight zero bytes.
  EXPECT_EQ(rosterx::encode_roster({}, {}), Bytes(8, 0));
  auto empty = rosterx::decode_roster(Bytes(8, 0));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->first.empty() && empty->second.empty());

  // Values are given in the field order of RosterEntry. The variants below copy this entry and
  // change just the address, so a mismatch can come from nothing else.
  RosterEntry none{"ab", "home", "desk", "m", std::nullopt, "17", 9};
  RosterEntry null_addr = none;
  // A JSON null is a value, unlike std::nullopt: it is sent as four bytes of text and the other as
  // length 0.
  null_addr.address = json::Value(nullptr);
  RosterEntry object = none;
  object.address = json::Value{{"id", "ab"}, {"addrs", json::Value::array()}};
  std::vector<RosterEntry> members{none, null_addr, object};
  std::vector<Tombstone> tombstones{{"cd", "home", "123"}};
  const Bytes body = rosterx::encode_roster(members, tombstones);
  auto back = rosterx::decode_roster(body);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, members);
  EXPECT_EQ(back->second, tombstones);
  // The address is checked for presence before it is dereferenced, and the check also tells a JSON
  // null apart from a missing address.
  ASSERT_TRUE(back->first[1].address);
  EXPECT_TRUE(back->first[1].address->is_null());
  EXPECT_FALSE(back->first[0].address);

  // A value that cannot be written as JSON goes as no address.
  RosterEntry bad = none;
  // A lone 0xFF byte is not valid UTF-8, so this string has no JSON text. The member itself must
  // still arrive.
  bad.address = json::Value("\xFF");
  auto sent = rosterx::decode_roster(rosterx::encode_roster({bad}, {}));
  ASSERT_TRUE(sent);
  EXPECT_FALSE(sent->first.at(0).address);
}

TEST(HandoverBodyTest, DecodeTable) {
  // The name is text and the seed is raw bytes, so bytes that are not UTF-8 are accepted in the
  // seed and refused in the name. An empty seed decodes too: the decoder sets no seed length and
  // leaves judging the seed to proves_seed.
  const std::vector<DecodeCase> cases = {
      {"no entries", u32(0), true},
      {"nothing at all", {}, false},
      {"one entry", cat({u32(1), lp("home"), lp_raw(seed_of(7)), u64(2)}), true},
      {"seed bytes that are not UTF-8", cat({u32(1), lp("home"), lp_raw({0xFF, 0xC3}), u64(2)}),
       true},
      {"empty seed", cat({u32(1), lp("home"), u32(0), u64(2)}), true},
      {"name that is not UTF-8", cat({u32(1), lp("\xC3\x28"), lp_raw(seed_of(7)), u64(2)}), false},
      {"epoch cut short", cat({u32(1), lp("home"), lp_raw(seed_of(7)), Bytes(7, 0)}), false},
      {"count beyond the body", cat({u32(2), lp("home"), lp_raw(seed_of(7)), u64(2)}), false},
      {"seed length past the end", cat({u32(1), lp("home"), u32(21), seed_of(7)}), false},
      {"byte after the last entry", cat({u32(1), lp("home"), lp_raw(seed_of(7)), u64(2), Bytes{0}}),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = rosterx::decode_handover(c.body);
    ASSERT_EQ(got.has_value(), c.decodes);
    if (got) {
      // A handover has one encoding, so any field lost or changed by the decoder shows up as a
      // byte difference.
      EXPECT_EQ(rosterx::encode_handover(*got), c.body);
    }
  }
  // The table would miss two mistakes that cancel out between encoder and decoder, so one entry is
  // also compared field by field.
  auto one = rosterx::decode_handover(cat({u32(1), lp("home"), lp_raw(seed_of(7)), u64(2)}));
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, (std::vector<SeedHandover>{{"home", seed_of(7), 2}}));
}

// A handed seed counts only when it is the seed behind an entry the peer sent for a
// subnet it proved with this side's current seed.
TEST(HandoverCheckTest, OnlyASeedThePeerProvedIsTaken) {
  // Plain fill values are enough here because the keys just go into the tags as bytes; nothing is
  // signed with them.
  seedproof::NodeKey dk{}, ak{};
  dk.fill(1);
  ak.fill(2);
  // Both sides must build their contexts with the same two nonces, since the tags cover them.
  const auto nd = seedproofx::new_nonce(), na = seedproofx::new_nonce();
  // This side (dialer) is one rotation behind the acceptor in "home"; both hold "lab".
  auto mine = seedproofx::subnet_map({secret("home", 1, 1), secret("lab", 5, 5)});
  // The acceptor holds seed 2 at epoch 2 and keeps seed 1 at epoch 1 as its previous one, which is
  // what the dialer still has.
  auto theirs = seedproofx::subnet_map(
      {secret("home", 2, 2, std::pair<uint8_t, uint64_t>{1, 1}), secret("lab", 5, 5)});
  const std::vector<std::string> shared{"home", "lab"};
  // Both calls take the keys and nonces in dialer, acceptor order, whichever side is being built.
  // Swapping them in one call would change every tag.
  auto my_ctx = seedproofx::build_contexts(shared, mine, dk, ak, nd, na);
  auto their_ctx = seedproofx::build_contexts(shared, theirs, dk, ak, nd, na);
  ASSERT_TRUE(my_ctx && their_ctx);
  std::vector<std::vector<seedproof::ProofEntry>> received;
  // Entries are collected in the order of the shared names, so received[i] belongs to my_ctx[i],
  // as proves_seed expects.
  for (const auto& c : *their_ctx) {
    received.push_back(seedproofx::own_proofs(c, SeedProofRole::Acceptor).entries);
  }
  const auto v = seedproofx::verify_proofs(*my_ctx, received, SeedProofRole::Acceptor, nullptr, "");
  // "home" counts as proven because the acceptor's entry for its previous seed matches the
  // dialer's current one. Without this the positive "home" case below would be refused for another
  // reason.
  ASSERT_EQ(v.proven, (ProvenSet{"home", "lab"}));
  // PeerEvidence holds references, so the contexts, the entries and the verification must outlive
  // it.
  const rosterx::PeerEvidence evidence{SeedProofRole::Acceptor, *my_ctx, received, v};

  struct Case {
    const char* what;
    SeedHandover handed;
    bool taken;
  };
  // The refusals fail at different steps. Seed 3 meets an entry for epoch 2 but its tag does not
  // verify, epoch 3 matches no entry of the peer, and "other" is not in the proven set. The "lab"
  // row shows that the check asks what the peer proved, not whether the seed is new to this side.
  const std::vector<Case> cases = {
      {"the peer's current seed", {"home", seed_of(2), 2}, true},
      {"another seed", {"home", seed_of(3), 2}, false},
      {"the right seed under another epoch", {"home", seed_of(2), 3}, false},
      {"a subnet that was not shared", {"other", seed_of(2), 2}, false},
      {"the seed this side already holds", {"lab", seed_of(5), 5}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(evidence.proves_seed(c.handed), c.taken);
  }

  // Checked under this side's own role the peer's tags prove nothing.
  const rosterx::PeerEvidence wrong_role{SeedProofRole::Dialer, *my_ctx, received, v};
  // The role label is part of the tagged message, so a tag made as acceptor does not verify as
  // dialer even with the right seed.
  EXPECT_FALSE(wrong_role.proves_seed({"home", seed_of(2), 2}));
  // A subnet the peer only lags in, or a peer that is not admitted, hands over nothing.
  const seedproofx::Verification lagging{{}, {"home"}};
  // The handed seed and entries are the ones accepted above; just the verification differs, so the
  // refusal comes from the empty proven set.
  EXPECT_FALSE((rosterx::PeerEvidence{SeedProofRole::Acceptor, *my_ctx, received, lagging})
                   .proves_seed({"home", seed_of(2), 2}));
  const seedproofx::Verification none{};
  EXPECT_FALSE((rosterx::PeerEvidence{SeedProofRole::Acceptor, *my_ctx, received, none})
                   .proves_seed({"home", seed_of(2), 2}));
}

// Runs whole exchanges between two generated identities over a pipe. Google Test builds a new
// fixture for each test, so the identities are not shared between tests.
class MeshStepsTest : public testing::RuntimeTest {
 protected:
  // Arguments and results both put the dialer first: its secrets and hooks come before the
  // acceptor's, and the result unpacks as dialer, then acceptor.
  testing::ExchangeResults run(std::vector<SubnetSecret> ds, std::vector<SubnetSecret> as,
                               std::shared_ptr<const MeshHooks> dh,
                               std::shared_ptr<const MeshHooks> ah) {
    auto r = testing::run_over_pipe(*rt_, dialer_, acceptor_, std::move(ds), std::move(as),
                                    std::move(dh), std::move(ah));
    return r;
  }

  Identity dialer_ = Identity::generate();
  Identity acceptor_ = Identity::generate();
};

// Everything but the key and subnet is fixed, so whole snapshots can be compared with ==.
RosterEntry entry(std::string key, std::string subnet) {
  return RosterEntry{std::move(key), std::move(subnet), "", "", std::nullopt, "1", 1};
}

TEST_F(MeshStepsTest, RostersSwapBetweenMembers) {
  auto dlog = std::make_shared<HookLog>(), alog = std::make_shared<HookLog>();
  // A member and a tombstone are both present, so losing either half of the snapshot would show.
  const rosterx::RosterSnapshot dsnap{{entry("d1", "home")}, {{"d0", "home", "5"}}};
  // The acceptor also lists a member of a subnet the dialer never proved.
  const rosterx::RosterSnapshot asnap{{entry("a1", "home"), entry("a2", "secret")},
                                         {{"a0", "secret", "6"}}};
  // The dialer holds no secret for the subnet named "secret", so "home" is the one subnet both can
  // prove.
  auto [d, a] = run({secret("home", 1, 1)}, {secret("home", 1, 1), secret("secret", 9, 9)},
                    recording_hooks(dlog, dsnap), recording_hooks(alog, asnap));
  EXPECT_EQ(d, (ProvenSet{"home"}));
  EXPECT_EQ(a, (ProvenSet{"home"}));

  const HookCalls dc = dlog->copy(), ac = alog->copy();
  // The hook must be asked once per exchange, with the proven set and that side's own address.
  ASSERT_EQ(dc.snapshots.size(), 1u);
  EXPECT_EQ(dc.snapshots[0].proven, (ProvenSet{"home"}));
  EXPECT_EQ(dc.snapshots[0].own_addr, json::Value("dialer-addr"));
  ASSERT_EQ(ac.snapshots.size(), 1u);
  EXPECT_EQ(ac.snapshots[0].own_addr, json::Value("acceptor-addr"));
  // Each side merges what the other sent, cut to the subnets that peer proved.
  ASSERT_EQ(ac.merges.size(), 1u);
  // The dialer's snapshot lies wholly in "home" and arrives uncut. In the other direction a2 and
  // the tombstone a0 belong to "secret" and must be gone, which leaves a1 and no tombstones.
  EXPECT_EQ(ac.merges[0], dsnap);
  ASSERT_EQ(dc.merges.size(), 1u);
  EXPECT_EQ(dc.merges[0],
            (rosterx::RosterSnapshot{{entry("a1", "home")}, {}}));
  // Both sides hold the same current seed, so neither lists a lagging subnet and both handover
  // bodies have no entries.
  EXPECT_TRUE(dc.adopted.empty());
  EXPECT_TRUE(ac.adopted.empty());
}

// Runs the same rotation with the lagging peer in each role, because dialer and acceptor take
// different branches in both steps.
TEST_F(MeshStepsTest, APeerOneRotationBehindIsHandedTheCurrentSeed) {
  const auto behind = std::pair<uint8_t, uint64_t>{1, 1};
  struct Case {
    const char* what;
    bool dialer_behind;
  };
  for (const auto& c : {Case{"dialer behind", true}, Case{"acceptor behind", false}}) {
    SCOPED_TRACE(c.what);
    auto dlog = std::make_shared<HookLog>(), alog = std::make_shared<HookLog>();
    std::vector<SubnetSecret> old{secret("home", 1, 1)};
    // Seed 2 at epoch 2 is current and seed 1 at epoch 1 is kept as previous, which lets this side
    // recognise the peer that still uses it.
    std::vector<SubnetSecret> rotated{secret("home", 2, 2, behind)};
    auto [d, a] = run(c.dialer_behind ? old : rotated, c.dialer_behind ? rotated : old,
                      recording_hooks(dlog), recording_hooks(alog));
    // The lagging side sees "home" proven; the ahead side admits it with an empty set.
    EXPECT_EQ(d, c.dialer_behind ? std::optional(ProvenSet{"home"}) : std::optional(ProvenSet{}));
    // An empty set and no value mean different things: the empty set admits the peer without a
    // subnet proven by the current seed, and no value refuses it.
    EXPECT_EQ(a, c.dialer_behind ? std::optional(ProvenSet{}) : std::optional(ProvenSet{"home"}));
    const HookCalls behind_calls = (c.dialer_behind ? dlog : alog)->copy();
    const HookCalls ahead_calls = (c.dialer_behind ? alog : dlog)->copy();
    // The peer behind can check the handed seed because the other side's proof also carried an
    // entry made with seed 2 at epoch 2.
    EXPECT_EQ(behind_calls.adopted, (std::vector<SeedHandover>{{"home", seed_of(2), 2}}));
    // The side behind sees the subnet as proven and not as lagging, so it has no seed to hand
    // back.
    EXPECT_TRUE(ahead_calls.adopted.empty());
    // The lagging peer still counts as admitted for its roster.
    EXPECT_EQ(ahead_calls.merges.size(), 1u);
    EXPECT_EQ(behind_calls.merges.size(), 1u);
  }
}

// Neither hook takes anything from a peer the exchange refuses; the snapshot is still
// asked (for an empty set) and sent.
TEST_F(MeshStepsTest, NothingIsMergedFromARefusedPeer) {
  // Both sides use epoch 1 but different seeds, and neither keeps a previous one, so no tag
  // verifies in either direction.
  auto dlog = std::make_shared<HookLog>(), alog = std::make_shared<HookLog>();
  const rosterx::RosterSnapshot snap{{entry("x", "home")}, {}};
  auto [d, a] = run({secret("home", 1, 1)}, {secret("home", 2, 1)}, recording_hooks(dlog, snap),
                    recording_hooks(alog, snap));
  EXPECT_FALSE(d);
  EXPECT_FALSE(a);
  for (const auto& log : {dlog, alog}) {
    const HookCalls c = log->copy();
    // The snapshot is built without looking at admission, and the empty proven set is what tells
    // the hook to give nothing away.
    ASSERT_EQ(c.snapshots.size(), 1u);
    EXPECT_TRUE(c.snapshots[0].proven.empty());
    EXPECT_TRUE(c.merges.empty());
    EXPECT_TRUE(c.adopted.empty());
  }
}

// Hooks on one side only: that side's reads meet the end of the stream, nothing is
// merged, and the proof's result stands on both sides.
TEST_F(MeshStepsTest, HooksOnOneSideOnly) {
  for (bool dialer_has_hooks : {true, false}) {
    SCOPED_TRACE(dialer_has_hooks ? "dialer has hooks" : "acceptor has hooks");
    auto log = std::make_shared<HookLog>();
    auto hooks = recording_hooks(log, {{entry("x", "home")}, {}});
    // The side with null hooks leaves both steps before it reads or writes a frame.
    auto [d, a] = run({secret("home", 1, 1)}, {secret("home", 1, 1)},
                      dialer_has_hooks ? hooks : nullptr, dialer_has_hooks ? nullptr : hooks);
    EXPECT_EQ(d, (ProvenSet{"home"}));
    EXPECT_EQ(a, (ProvenSet{"home"}));
    const HookCalls c = log->copy();
    // The count is one in both roles for different reasons: the dialer asks its hook before it
    // writes, and the acceptor asks after its read has failed.
    EXPECT_EQ(c.snapshots.size(), 1u);
    EXPECT_TRUE(c.merges.empty());
    EXPECT_TRUE(c.adopted.empty());
  }
}

}  // namespace
}  // namespace kov

namespace kov {
namespace {

// A scripted acceptor that proves "home" honestly and then hands over a seed its proof
// never showed: the dialer's adopt hook is not called.
TEST_F(MeshStepsTest, AForgedHandoverIsNotAdopted) {
  auto log = std::make_shared<HookLog>();
  // The lambda captures nothing and takes all it needs as parameters. Parameters are kept in the
  // coroutine's frame, while captures would die with the temporary lambda at the first suspension.
  auto got = rt_->block_on(
      [](PublicKey dk, PublicKey ak, std::shared_ptr<const MeshHooks> hooks)
          -> asio::awaitable<std::optional<ProvenSet>> {
        using namespace asio::experimental::awaitable_operators;
        // Both pipe ends live in this outer coroutine, which outlasts the two inner ones that use
        // them by reference.
        auto [d, a] = pipe::duplex();
        // An asio awaitable starts when it is awaited, so the dialer does not run yet.
        auto dialer = seedproofx::run_on_stream(*d.reader, *d.writer, SeedProofRole::Dialer, dk,
                                                ak.as_bytes(), {secret("home", 1, 1)}, hooks,
                                                nullptr);
        // Plays the acceptor's side of the exchange frame by frame. Its reads and writes must
        // follow the acceptor's order exactly, or both ends would wait for each other.
        auto script = [](PipeEnd& a, PublicKey dk, PublicKey ak) -> asio::awaitable<bool> {
          const auto first = co_await seedproofx::read_frame(*a.reader, seedproofx::kFrameLimit);
          auto offer = first ? SeedProofMsg::decode(*first) : std::nullopt;
          if (!offer) co_return false;
          // The dialer's nonce has to come from its offer, because the tags cover both nonces and
          // a made-up one would spoil the honest proof.
          const auto nonce_d = std::get<seedproof::Offer>(offer->body).nonce;
          const auto nonce_a = seedproofx::new_nonce();
          const auto mine = SeedProofMsg{seedproof::Offer{nonce_a, {"home"}}}.encode();
          co_await seedproofx::write_frame(*a.writer, mine);
          auto ctx = seedproofx::build_contexts({"home"}, seedproofx::subnet_map({secret("home", 1, 1)}),
                                                dk.as_bytes(), ak.as_bytes(), nonce_d, nonce_a);
          const auto their_proofs = co_await seedproofx::read_frame(*a.reader, seedproofx::kFrameLimit);
          const auto proofs = SeedProofMsg{seedproofx::own_proofs((*ctx)[0], SeedProofRole::Acceptor)}.encode();
          co_await seedproofx::write_frame(*a.writer, proofs);
          const auto roster = co_await seedproofx::read_frame(*a.reader, seedproofx::kFrameLimit);
          // An empty roster keeps the frames in step; without it the dialer would read the forged
          // handover as the roster.
          const auto empty = rosterx::encode_roster({}, {});
          co_await seedproofx::write_frame(*a.writer, empty);
          const auto handover = co_await seedproofx::read_frame(*a.reader, seedproofx::kFrameLimit);
          // The first entry names a seed that none of the script's tags were made with, and the
          // second names the seed it did prove. Sending both shows that one bad entry is skipped
          // without losing the good one after it.
          const auto forged = rosterx::encode_handover({{"home", seed_of(9), 2}, {"home", seed_of(1), 1}});
          co_await seedproofx::write_frame(*a.writer, forged);
          (void)co_await a.writer->finish();
          // Reports whether the dialer's last three frames arrived, so a script that fell out of
          // step fails the test instead of passing with nothing adopted.
          co_return their_proofs && roster && handover;
        };
        // The && operator runs both coroutines together. Awaited one after the other, the first
        // would wait for frames that the second had not yet sent.
        auto [ran, result] = co_await (script(a, dk, ak) && std::move(dialer));
        if (!ran) co_return std::nullopt;
        co_return result;
      }(dialer_.public_key(), acceptor_.public_key(), recording_hooks(log)),
      5s);
  // There are two optionals to open: the one from block_on and the dialer's own result inside it.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, ProvenSet{"home"});
  // Only the seed the peer's proof showed (its and this side's current one) is taken.
  EXPECT_EQ(log->copy().adopted, (std::vector<SeedHandover>{{"home", seed_of(1), 1}}));
}

}  // namespace
}  // namespace kov
