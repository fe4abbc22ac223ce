// The connection table alone: its bounds on incoming connections and its idle rule, with
// rows whose connections are placeholders (nothing here is closed: the table only hands
// back what its caller is to close).
#include "kov/nethost/conn_table.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kov {
namespace {

using namespace std::chrono_literals;
using Clock = ConnTable::Clock;

constexpr auto kQuiet = 10s;

class ConnTableTest : public ::testing::Test {
 protected:
  ConnTableTest() : table_({2, 3, 1, kQuiet}) {}

  // A row of `peer` entered at `at` (incoming rows counted first, as at their handshake).
  uint64_t add(const std::string& peer, bool incoming, Clock::time_point at) {
    ConnTable::Ticket counted;
    if (incoming) {
      auto a = table_.admit_incoming(peer, at);
      EXPECT_FALSE(a.refused()) << peer;
      closed_ += a.idle.size();
      counted = std::move(a.ticket);
    }
    return enter(peer, std::move(counted), at);
  }
  // Enters a row of `peer` with the ticket of its admission (none: dialed here).
  uint64_t enter(const std::string& peer, ConnTable::Ticket counted, Clock::time_point at) {
    ConnTable::Closing idle;
    EXPECT_TRUE(table_.add(next_, ConnRow{peer, quic::Connection{}, {}}, std::move(counted), at, idle));
    closed_ += idle.size();
    return next_++;
  }
  // Whether the row is still there for new operations (not given up as idle).
  bool usable(uint64_t id) {
    if (!table_.begin_use(id, t0_)) return false;
    table_.end_use(id, t0_);
    return true;
  }
  // One open stream row of the connection comes (+1) or goes to be a finished row (-1).
  void live(uint64_t id, int delta, Clock::time_point at) {
    MutexLock lk(table_.mu());
    table_.stream_rows_changed(id, ConnTable::RowCount::Live, delta, at);
    table_.stream_rows_changed(id, ConnTable::RowCount::Held, delta, at);
  }
  // One of its rows now keeps (+1) or no longer keeps (-1) it from the sweep: a request
  // read whose answer may still come.
  void unanswered(uint64_t id, int delta, Clock::time_point at) {
    MutexLock lk(table_.mu());
    table_.stream_rows_changed(id, ConnTable::RowCount::Held, delta, at);
  }

  ConnTable table_;
  uint64_t next_ = 1;
  size_t closed_ = 0;
  const Clock::time_point t0_ = Clock::now();
};

// The bounds on incoming connections: a peer's third is refused at its bound of 2, the
// host's fourth at its bound of 3, with one line per cause; its own dials count for
// neither; a row that leaves makes room again.
TEST_F(ConnTableTest, IncomingConnectionsPastTheBoundsAreRefusedWhenNoneIsIdle) {
  const uint64_t a1 = add("a", true, t0_);
  add("a", true, t0_);
  auto third = table_.admit_incoming("a", t0_);
  EXPECT_TRUE(third.refused());
  EXPECT_EQ(third.line, "NET_PEER_BOUND: peer a holds 2 connections, its bound: its new ones are closed");
  EXPECT_TRUE(table_.admit_incoming("a", t0_).line.empty()) << "one line per cause";
  add("b", true, t0_);
  auto host = table_.admit_incoming("c", t0_);
  EXPECT_TRUE(host.refused());
  EXPECT_EQ(host.line, "NET_HOST_BOUND: peers hold 3 connections, the host's bound: new ones are closed");
  add("c", false, t0_);  // a dial of this node's
  EXPECT_EQ(table_.counted("c"), 0u);
  EXPECT_EQ(table_.size(), 4u);

  ASSERT_TRUE(table_.remove(a1).has_value());
  EXPECT_FALSE(table_.admit_incoming("c", t0_).refused());
  EXPECT_EQ(table_.counted("c"), 0u) << "an admission that never entered gave its count back";
  EXPECT_EQ(table_.counted("a"), 1u);
}

// An admission's count goes back however its connection goes: dropped before it entered
// (its member admission failed), refused entry by an emptied table, given up as idle, or
// left the table; while its row is in the table it counts, and a peer whose admissions
// keep failing is never shut out.
TEST_F(ConnTableTest, AnAdmissionGivesItsCountBackWhereverItsConnectionGoes) {
  for (int i = 0; i < 10; ++i) {
    auto a = table_.admit_incoming("a", t0_);
    ASSERT_FALSE(a.refused()) << "admission " << i << ": the failed ones before it kept their counts";
    EXPECT_EQ(table_.counted("a"), 1u);
  }
  EXPECT_EQ(table_.counted("a"), 0u);

  auto held = table_.admit_incoming("a", t0_);
  ConnTable::Ticket moved = std::move(held.ticket);
  EXPECT_EQ(table_.counted("a"), 1u) << "a moved ticket counts once";
  const uint64_t row = enter("a", std::move(moved), t0_);
  EXPECT_EQ(table_.counted("a"), 1u) << "its row holds the count";
  live(row, 1, t0_);
  live(row, -1, t0_);
  auto next = table_.admit_incoming("a", t0_ + 1s);
  const uint64_t second = enter("a", std::move(next.ticket), t0_ + 1s);
  EXPECT_FALSE(table_.admit_incoming("a", t0_ + 1s).refused()) << "at the bound, `row` gives way";
  EXPECT_FALSE(usable(row));
  EXPECT_EQ(table_.counted("a"), 1u) << "the row given up stopped counting";
  ASSERT_TRUE(table_.remove(second).has_value());
  EXPECT_EQ(table_.counted("a"), 0u);

  (void)table_.close_all();
  auto late = table_.admit_incoming("a", t0_);
  ASSERT_FALSE(late.refused());
  ConnTable::Closing idle;
  EXPECT_FALSE(table_.add(next_, ConnRow{"a", quic::Connection{}, {}}, std::move(late.ticket), t0_, idle));
  EXPECT_EQ(table_.counted("a"), 0u) << "a row the emptied table refused gave its count back";
}

// At a peer's bound its oldest idle incoming connection goes before the new one would be
// refused; a row whose streams have ended counts as idle there at once, a row that has
// carried no stream (a dial waiting for its stream open) only after the quiet time, and a
// row with a stream, or an operation, under way never.
TEST_F(ConnTableTest, AtTheBoundTheOldestIdleConnectionGivesWay) {
  table_.set_idle(8, kQuiet);  // the sweep keeps them all: only the bound decides here
  const uint64_t fresh = add("a", true, t0_);
  const uint64_t busy = add("a", true, t0_);
  live(busy, 1, t0_);
  EXPECT_TRUE(table_.admit_incoming("a", t0_ + 1s).refused()) << "none is idle";

  // A row whose one stream has ended gives way at once.
  live(busy, -1, t0_ + 1s);
  auto a = table_.admit_incoming("a", t0_ + 1s);
  EXPECT_FALSE(a.refused());
  EXPECT_EQ(a.idle.size(), 1u);
  EXPECT_FALSE(usable(busy));
  EXPECT_TRUE(usable(fresh));
  enter("a", std::move(a.ticket), t0_ + 5s);

  // The fresh row waits out its quiet time, unless an operation is under way on it.
  EXPECT_TRUE(table_.admit_incoming("a", t0_ + 5s).refused());
  ASSERT_TRUE(table_.begin_use(fresh, t0_));
  EXPECT_TRUE(table_.admit_incoming("a", t0_ + kQuiet + 1s).refused());
  table_.end_use(fresh, t0_);
  auto b = table_.admit_incoming("a", t0_ + kQuiet + 1s);
  EXPECT_FALSE(b.refused());
  EXPECT_EQ(b.idle.size(), 1u);
  EXPECT_FALSE(usable(fresh));
  // A row given up stops counting at once, and leaves when its connection has closed.
  EXPECT_EQ(table_.counted("a"), 2u);
  ASSERT_TRUE(table_.remove(fresh).has_value());
  EXPECT_EQ(table_.counted("a"), 2u);
}

// At the host's bound the oldest idle incoming connection of any peer gives way.
TEST_F(ConnTableTest, AtTheHostsBoundAnyPeersOldestIdleConnectionGivesWay) {
  table_.set_idle(8, kQuiet);
  const uint64_t b1 = add("b", true, t0_);
  const uint64_t b2 = add("b", true, t0_);
  const uint64_t c1 = add("c", true, t0_);
  auto a = table_.admit_incoming("a", t0_ + kQuiet);
  EXPECT_FALSE(a.refused());
  EXPECT_EQ(a.idle.size(), 1u);
  EXPECT_FALSE(usable(b1));
  EXPECT_TRUE(usable(b2));
  EXPECT_TRUE(usable(c1));
}

// Of a peer's idle rows that this node dialed, the newest idle_per_peer stay and the older
// ones go; rows in use, rows still within their quiet time, incoming rows (their dialer
// decides when they go), other peers' rows and the loopback row stay, however many.
TEST_F(ConnTableTest, APeersIdleConnectionsBeyondTheNumberKeptAreClosedOldestFirst) {
  table_.set_bounds(100, 100);
  table_.set_idle(2, kQuiet);
  std::vector<uint64_t> a;
  for (int i = 0; i < 3; ++i) a.push_back(add("a", false, t0_));
  a.push_back(add("a", false, t0_ + 1s));
  live(a[3], 1, t0_ + 1s);  // an open stream: in use
  a.push_back(add("a", false, t0_ + 2s));
  std::vector<uint64_t> incoming;
  for (int i = 0; i < 4; ++i) incoming.push_back(add("a", true, t0_ - 2 * kQuiet));
  const uint64_t b = add("b", true, t0_);
  std::atomic<uint64_t> ids{100};
  const uint64_t lo = table_.loopback("own", ids);
  EXPECT_TRUE(table_.sweep(t0_ + 5s).empty()) << "nothing this node dialed has been quiet for long enough";

  // At t0 + 10 s the first three are idle, a[4] is not yet (its quiet time ends at 12 s).
  ConnTable::Closing gone = table_.sweep(t0_ + kQuiet);
  EXPECT_EQ(gone.size(), 1u);
  EXPECT_FALSE(usable(a[0]));
  EXPECT_TRUE(usable(a[1]));
  EXPECT_TRUE(usable(a[2]));
  // The uses above were done on the rows, so their quiet time starts again from them.
  EXPECT_EQ(table_.sweep(Clock::now() + kQuiet + 3s).size(), 1u);
  EXPECT_FALSE(usable(a[1]));
  EXPECT_TRUE(usable(a[2]));
  EXPECT_TRUE(usable(a[3]));
  EXPECT_TRUE(usable(a[4]));
  for (uint64_t id : incoming) EXPECT_TRUE(usable(id)) << "an incoming row is not this node's to close";
  EXPECT_TRUE(usable(b));
  EXPECT_TRUE(usable(lo));
  EXPECT_EQ(table_.sweep(Clock::now() + 10 * kQuiet).size(), 0u) << "two idle and one in use remain";
  EXPECT_EQ(closed_, 0u);
}

// A row whose stream still has its sending half to use (a request read, its answer to
// come however late) keeps its connection from the sweep; at a bound it goes only when no
// other idle row will do.
TEST_F(ConnTableTest, ARowWithAStreamToAnswerStaysButAtABound) {
  table_.set_idle(0, kQuiet);
  const uint64_t asked = add("a", false, t0_);
  live(asked, 1, t0_);
  unanswered(asked, 1, t0_);
  live(asked, -1, t0_);  // the request has been read to its end: a finished row
  EXPECT_TRUE(table_.sweep(t0_ + 5 * kQuiet).empty());
  EXPECT_TRUE(usable(asked));
  unanswered(asked, -1, t0_);  // answered
  EXPECT_EQ(table_.sweep(Clock::now() + kQuiet).size(), 1u);
  EXPECT_FALSE(usable(asked));

  // At a peer's bound of 2: of its two idle incoming rows, the one with nothing to answer
  // goes first although it is the newer, then the other.
  const uint64_t waiting = add("b", true, t0_);
  live(waiting, 1, t0_);
  unanswered(waiting, 1, t0_);
  live(waiting, -1, t0_);
  const uint64_t done = add("b", true, t0_);
  live(done, 1, t0_);
  live(done, -1, t0_);
  auto first = table_.admit_incoming("b", t0_ + 1s);
  EXPECT_FALSE(first.refused());
  EXPECT_FALSE(usable(done));
  EXPECT_TRUE(usable(waiting));
  enter("b", std::move(first.ticket), t0_ + 1s);
  auto second = table_.admit_incoming("b", t0_ + 2s);
  EXPECT_FALSE(second.refused());
  EXPECT_FALSE(usable(waiting));
}

// The rows that may go to free receive credit: idle as a bound takes them, those this node
// dialed first, then those with nothing to answer, the oldest first; a row in use by the
// time its pick is made stays.
TEST_F(ConnTableTest, ReclaimTakesDialedRowsFirstAndOnlyWhileTheyAreIdle) {
  table_.set_bounds(100, 100);
  table_.set_idle(8, kQuiet);
  auto ended = [&](uint64_t id, bool to_answer) {
    live(id, 1, t0_);
    if (to_answer) unanswered(id, 1, t0_);
    live(id, -1, t0_);
  };
  const uint64_t in_old = add("a", true, t0_);
  ended(in_old, false);
  const uint64_t out_asked = add("a", false, t0_);
  ended(out_asked, true);
  const uint64_t out_old = add("a", false, t0_);
  ended(out_old, false);
  const uint64_t out_new = add("a", false, t0_);
  ended(out_new, false);
  const uint64_t busy = add("a", false, t0_);
  live(busy, 1, t0_);
  const uint64_t fresh = add("a", false, t0_ + 1s);  // has carried no stream yet
  const uint64_t other = add("b", false, t0_);
  ended(other, false);

  const std::string a = "a";
  std::vector<uint64_t> order;
  for (const auto& c : table_.reclaim_candidates(&a, t0_ + 2s)) order.push_back(c.id);
  EXPECT_EQ(order, (std::vector<uint64_t>{out_old, out_new, out_asked, in_old}));
  order.clear();
  for (const auto& c : table_.reclaim_candidates(nullptr, t0_ + 2s)) order.push_back(c.id);
  EXPECT_EQ(order, (std::vector<uint64_t>{out_old, out_new, other, out_asked, in_old}));

  ConnTable::Closing out;
  ASSERT_TRUE(table_.begin_use(out_old, t0_ + 2s));
  EXPECT_FALSE(table_.give_up_if_idle(out_old, t0_ + 2s, out)) << "in use since it was listed";
  EXPECT_TRUE(table_.give_up_if_idle(out_new, t0_ + 2s, out));
  EXPECT_FALSE(table_.give_up_if_idle(out_new, t0_ + 2s, out)) << "given up once";
  EXPECT_FALSE(table_.give_up_if_idle(fresh, t0_ + 2s, out));
  EXPECT_EQ(out.size(), 1u);
  EXPECT_FALSE(usable(out_new));
  EXPECT_TRUE(usable(busy));
}

// A new row past the number kept makes the oldest idle one of its peer go at once.
TEST_F(ConnTableTest, ANewRowClosesTheOldestIdleOneOfItsPeer) {
  table_.set_bounds(100, 100);
  const uint64_t old_one = add("a", false, t0_ - 2 * kQuiet);
  const uint64_t kept = add("a", false, t0_ - 2 * kQuiet);
  EXPECT_EQ(closed_, 0u) << "neither was idle yet when the second came";
  add("a", false, t0_);
  EXPECT_EQ(closed_, 1u) << "one idle row is kept, and the new one is not idle";
  EXPECT_FALSE(usable(old_one));
  EXPECT_TRUE(usable(kept));
}

// Once emptied for good, the table takes no row.
TEST_F(ConnTableTest, AnEmptiedTableTakesNoRow) {
  add("a", true, t0_);
  EXPECT_EQ(table_.close_all().size(), 1u);
  ConnTable::Closing idle;
  EXPECT_FALSE(table_.add(9, ConnRow{"a", quic::Connection{}, {}}, {}, t0_, idle));
  EXPECT_EQ(table_.size(), 0u);
}

}  // namespace
}  // namespace kov
