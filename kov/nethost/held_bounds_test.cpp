// HeldBounds: what each peer holds against its bound and the host's, and the one line a
// run of refusals asks for.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "kov/nethost/held_bounds.hpp"

namespace kov {
namespace {

using Cause = HeldBounds::Cause;

constexpr const char* kPeerLine = "NET_PEER_BOUND: peer a holds 4 open streams, its bound: its new ones are reset";
constexpr const char* kHostLine = "NET_HOST_BOUND: peers hold 6 open streams, the host's bound: new ones are reset";

// Takes `n` for `peer`, each of which must be let in.
void fill(HeldBounds& b, const std::string& peer, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    HeldBounds::Verdict v = b.take(peer);
    ASSERT_FALSE(v.refused) << peer << " take " << i;
    ASSERT_EQ(v.line, "");
  }
}

void drain(HeldBounds& b, const std::string& peer, size_t n) {
  for (size_t i = 0; i < n; ++i) b.release(peer);
}

TEST(HeldBounds, CountsEachPeerAgainstItsBoundAndTheHostsAndGivesBack) {
  HeldBounds b("open streams", "reset", 4, 6);
  fill(b, "a", 4);
  EXPECT_EQ(b.held("a"), 4u);
  EXPECT_EQ(b.held(), 4u);
  EXPECT_EQ(b.blocked("a"), Cause::Peer);
  EXPECT_EQ(b.blocked("b"), Cause::None);

  HeldBounds::Verdict v = b.take("a");
  EXPECT_TRUE(v.refused);
  EXPECT_EQ(v.line, kPeerLine);
  EXPECT_EQ(b.held("a"), 4u) << "a refused one is not counted";
  EXPECT_EQ(b.held(), 4u);

  // Another peer is not held back by a's bound, only by the host's.
  fill(b, "b", 2);
  EXPECT_EQ(b.blocked("b"), Cause::Host);
  EXPECT_EQ(b.blocked("c"), Cause::Host);
  EXPECT_EQ(b.blocked("a"), Cause::Peer) << "the peer's bound is named before the host's";
  v = b.take("c");
  EXPECT_TRUE(v.refused);
  EXPECT_EQ(v.line, kHostLine);
  EXPECT_EQ(b.held("c"), 0u);
  EXPECT_EQ(b.held(), 6u);

  // Each release gives one back to the peer and to the host.
  b.release("b");
  EXPECT_EQ(b.held("b"), 1u);
  EXPECT_EQ(b.held(), 5u);
  EXPECT_EQ(b.blocked("c"), Cause::None);
  fill(b, "c", 1);
  drain(b, "a", 4);
  drain(b, "b", 1);
  drain(b, "c", 1);
  EXPECT_EQ(b.held("a"), 0u);
  EXPECT_EQ(b.held(), 0u);
  fill(b, "a", 4);  // all of a's bound is its own again

  // A release of what a peer does not hold changes nothing.
  b.release("nobody");
  EXPECT_EQ(b.held(), 4u);
}

// A cause refuses quietly from its first refusal until its count is down to half its
// bound; only then does a refusal ask for a line again. Bounds 4 (peer) and 6 (host): half
// is 2 and 3.
TEST(HeldBounds, ALineOnlyForTheFirstRefusalUntilDownToHalfTheBound) {
  struct Case {
    const char* name;
    const char* other;   // a peer that holds part of the host's bound throughout, or none
    size_t other_holds;
    const char* refuser;  // the peer whose takes meet the bound
    size_t bound;         // the count at which the cause refuses
    const char* line;
  } cases[] = {
      {"peer", nullptr, 0, "a", 4, kPeerLine},
      {"host", "b", 3, "c", 6, kHostLine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldBounds b("open streams", "reset", 4, 6);
    if (c.other) fill(b, c.other, c.other_holds);
    // Peer "a" takes the count up to the bound and down again; it never lets go of all it
    // holds, which would forget its own run.
    fill(b, "a", c.bound - c.other_holds);
    EXPECT_EQ(b.take(c.refuser).line, c.line);
    EXPECT_TRUE(b.take(c.refuser).refused);
    EXPECT_EQ(b.take(c.refuser).line, "") << "a peer that keeps trying writes one line";

    // Down by one, then at the bound again: still the same run of refusals.
    b.release("a");
    fill(b, "a", 1);
    HeldBounds::Verdict v = b.take(c.refuser);
    EXPECT_TRUE(v.refused);
    EXPECT_EQ(v.line, "") << "one below the bound does not end the run";

    // Down to one above half: still quiet.
    const size_t half = c.bound / 2;
    drain(b, "a", c.bound - half - 1);
    fill(b, "a", c.bound - half - 1);
    EXPECT_EQ(b.take(c.refuser).line, "") << "one above half does not end the run";

    // Down to half: the run has ended, and the next refusal writes its line.
    drain(b, "a", c.bound - half);
    fill(b, "a", c.bound - half);
    v = b.take(c.refuser);
    EXPECT_TRUE(v.refused);
    EXPECT_EQ(v.line, c.line) << "down to half the bound ends the run";
  }
}

TEST(HeldBounds, OnePeersRunOfRefusalsKeepsNoOtherQuiet) {
  HeldBounds b("connections", "closed", 2, 100);
  fill(b, "a", 2);
  fill(b, "b", 2);
  EXPECT_EQ(b.take("a").line, "NET_PEER_BOUND: peer a holds 2 connections, its bound: its new ones are closed");
  EXPECT_EQ(b.take("b").line, "NET_PEER_BOUND: peer b holds 2 connections, its bound: its new ones are closed");
  EXPECT_EQ(b.take("a").line, "");
}

// A peer that lets go of all it holds and comes back starts afresh: no run of refusals is
// remembered for it.
TEST(HeldBounds, APeerThatHeldNothingStartsAfresh) {
  HeldBounds b("open streams", "reset", 1, 2);
  fill(b, "a", 1);
  EXPECT_FALSE(b.take("a").line.empty());
  b.release("a");
  fill(b, "a", 1);
  EXPECT_FALSE(b.take("a").line.empty());
}

// retake counts one that was held before, past every bound; what it counts gives back like
// any other. Lowered bounds refuse new ones and keep what is held.
TEST(HeldBounds, RetakeAndLoweredBoundsKeepWhatIsHeld) {
  HeldBounds b("open streams", "reset", 2, 3);
  for (int i = 0; i < 4; ++i) b.retake("a");
  EXPECT_EQ(b.held("a"), 4u);
  EXPECT_EQ(b.held(), 4u);
  EXPECT_EQ(b.blocked("a"), Cause::Peer);
  EXPECT_EQ(b.blocked("b"), Cause::Host);
  drain(b, "a", 4);
  EXPECT_EQ(b.held(), 0u);
  EXPECT_EQ(b.blocked("b"), Cause::None);

  fill(b, "a", 2);
  b.set_bounds(1, 3);
  EXPECT_EQ(b.held("a"), 2u);
  EXPECT_TRUE(b.take("a").refused);
  b.release("a");
  EXPECT_TRUE(b.take("a").refused) << "still at the lowered bound";
  b.set_bounds(4, 4);
  fill(b, "a", 3);
  EXPECT_TRUE(b.take("b").refused);
}

// Each ticket gives its count back once, however it is moved, replaced or reset, and after
// whoever made it has let go of its counts; a refusal hands out none.
TEST(HeldTickets, EachTicketGivesItsCountBackOnce) {
  auto counts = HeldTickets::make("connections", "closed", 2, 3);
  using Ticket = HeldTickets::Ticket;
  Ticket first = counts->take("a").ticket;
  Ticket second = counts->take("a").ticket;
  ASSERT_TRUE(first && second);
  HeldTickets::Taken refused = counts->take("a");
  EXPECT_FALSE(refused.ticket);
  EXPECT_EQ(refused.line, "NET_PEER_BOUND: peer a holds 2 connections, its bound: its new ones are closed");
  EXPECT_EQ(counts->held("a"), 2u);

  Ticket moved = std::move(first);
  EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): a moved ticket counts nothing
  EXPECT_EQ(counts->held("a"), 2u);
  moved = std::move(second);  // the count `moved` held goes back; `second`'s moves over
  EXPECT_EQ(counts->held("a"), 1u);
  moved.reset();
  moved.reset();
  EXPECT_EQ(counts->held("a"), 0u);

  Ticket again = counts->retake("b");
  Ticket more = counts->retake("b");
  Ticket third = counts->retake("b");
  EXPECT_EQ(counts->blocked("b"), Cause::Peer) << "retake counts past the bound";
  std::weak_ptr<HeldTickets> gone = counts;
  counts.reset();
  EXPECT_FALSE(gone.expired()) << "tickets keep their counts alive";
  again.reset();
  more.reset();
  third.reset();
  EXPECT_TRUE(gone.expired());
}

}  // namespace
}  // namespace kov
