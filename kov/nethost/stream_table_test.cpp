// The stream table alone: its finished rows and their ranking across peers, its bound on
// the rows peers hold open, and what it tells the connection table of each connection's
// rows.
#include "kov/nethost/stream_table.hpp"

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "kov/proto/testing/raw_client.hpp"

namespace kov {
namespace {

using namespace std::chrono_literals;

class StreamTableTest : public ::testing::Test {
 protected:
  StreamTableTest() : conns_({100, 100, 0, 1h}), table_(conns_, {2, 3, 100, 100}) {}

  // A row of connection `conn` (of `peer`), opened by the peer or here.
  std::shared_ptr<StreamEntry> add(uint64_t conn, const std::string& peer, bool peer_opened = true) {
    StreamTable::Ticket admitted;
    if (peer_opened) {
      admitted = table_.admit_peer_stream(peer);
      EXPECT_TRUE(admitted);
    }
    auto e = std::make_shared<StreamEntry>();
    e->remote_id_hex = peer;
    e->conn_id = conn;
    e->buffer = std::make_shared<StreamBuffer>(next_);
    EXPECT_TRUE(table_.add(next_, e, peer_opened ? SendSide::Unused : SendSide::Open, std::move(admitted)));
    ++next_;
    return e;
  }
  // The peer's side of row `id` ends: with nothing sent here, it is a finished row.
  void end(uint64_t id) {
    table_.find(id)->buffer->finish();
    table_.row_changed(id);
  }
  bool has(uint64_t id) { return table_.find(id) != nullptr; }
  // Adds connection row `id` of `peer`; whether the connection table takes it as idle (none
  // kept, its quiet time passed) says whether it carries a row that is not finished.
  void conn(uint64_t id, const std::string& peer) {
    ConnTable::Closing idle;
    ASSERT_TRUE(conns_.add(id, ConnRow{peer, quic::Connection{}, {}}, {}, ConnTable::Clock::now(), idle));
  }
  bool conn_idle(uint64_t id) {
    auto gone = conns_.sweep(ConnTable::Clock::now() + 2h);
    return !gone.empty() && !conns_.begin_use(id, ConnTable::Clock::now());
  }

  ConnTable conns_;
  StreamTable table_;
  uint64_t next_ = 1;
};

// Past a connection's bound of 2 finished rows its oldest leaves; past the host's bound of
// 3, the oldest of the peer that holds the most, though each of its connections is within
// its own bound; rows not finished stay.
TEST_F(StreamTableTest, FinishedRowsPastTheBoundsLeaveOldestFirstFromThePeerHoldingTheMost) {
  add(1, "a");  // 1
  add(1, "a");  // 2
  add(1, "a");  // 3
  end(1);
  end(2);
  EXPECT_TRUE(has(1));
  end(3);
  EXPECT_FALSE(has(1)) << "the connection's oldest finished row";
  EXPECT_TRUE(has(2));
  EXPECT_TRUE(has(3));

  add(2, "b");  // 4: b holds one finished row
  end(4);
  EXPECT_TRUE(has(4));
  add(3, "a");  // 5: a's fourth, on another connection; a holds the most
  end(5);
  EXPECT_FALSE(has(2)) << "a's oldest goes at the host's bound";
  EXPECT_TRUE(has(3));
  EXPECT_TRUE(has(4));
  EXPECT_TRUE(has(5));

  add(2, "b");  // 6, not finished: it stays whatever comes
  for (int i = 0; i < 4; ++i) {
    add(4, "c");
    end(next_ - 1);
  }
  EXPECT_TRUE(has(6));
  EXPECT_EQ(table_.size(), 4u);  // the three finished rows the host keeps, and row 6
}

// A peer's open rows count against its bound of 2 and the host's of 3: past them a new
// stream is refused; a row that becomes a finished row stops counting, and the node's own
// rows never count.
TEST_F(StreamTableTest, OpenRowsPastTheBoundsAreRefused) {
  table_.set_open_bounds(2, 3);
  add(1, "a");
  add(1, "a");
  EXPECT_FALSE(table_.admit_peer_stream("a"));
  add(2, "b", false);  // opened here
  add(2, "b");
  EXPECT_FALSE(table_.admit_peer_stream("c")) << "the host's bound";
  end(1);
  EXPECT_TRUE(table_.admit_peer_stream("a"));
}

// An admitted stream's count goes back however it goes: dropped before it entered, refused
// entry by an emptied table, or with the rows the table gave up.
TEST_F(StreamTableTest, AnAdmissionGivesItsCountBackWhereverItsStreamGoes) {
  table_.set_open_bounds(1, 1);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(table_.admit_peer_stream("a")) << "admission " << i;
  add(1, "a");
  EXPECT_FALSE(table_.admit_peer_stream("a")) << "its row holds the one count";
  (void)table_.close_all();
  StreamTable::Ticket late = table_.admit_peer_stream("a");
  ASSERT_TRUE(late) << "the rows taken out gave their counts back";
  auto e = std::make_shared<StreamEntry>();
  e->remote_id_hex = "a";
  e->conn_id = 1;
  e->buffer = std::make_shared<StreamBuffer>(next_);
  EXPECT_FALSE(table_.add(next_, e, SendSide::Unused, std::move(late)));
  EXPECT_TRUE(table_.admit_peer_stream("a")) << "a row the emptied table refused gave its count back";
}

// The connection table hears of each connection's rows that are not finished rows, and of
// those whose sending half nobody here has used: one with an open row, a row whose finished
// stream a client follows, or a request read whose answer may still come, is not idle;
// once its rows are finished rows and answered (or the connection has closed) it is.
TEST_F(StreamTableTest, AConnectionIsIdleOnlyOnceItsRowsAreFinishedRows) {
  conn(1, "a");
  add(1, "a");
  EXPECT_FALSE(conn_idle(1));
  end(1);
  auto serve = testing::writer_and_client();
  ASSERT_TRUE(table_.subscribe(1, serve.writer, 0).has_value());
  EXPECT_FALSE(conn_idle(1)) << "a client follows its row";
  table_.find(1)->buffer->unsubscribe(serve.writer);
  table_.row_changed(1);
  EXPECT_FALSE(table_.find(1)->buffer->snapshot().subscribed);
  EXPECT_FALSE(conn_idle(1)) << "the request read is still to be answered";
  table_.mark_send(1, *table_.find(1), SendSide::Open);
  EXPECT_FALSE(conn_idle(1)) << "an answer under way";
  table_.mark_send(1, *table_.find(1), SendSide::Ended);
  EXPECT_TRUE(conn_idle(1));

  // A request sent from here, its sending half ended, holds nothing while nobody follows
  // the row for the answer, though the peer may still send it.
  conn(3, "a");
  auto asked = add(3, "a", false);
  EXPECT_FALSE(conn_idle(3));
  table_.mark_send(next_ - 1, *asked, SendSide::Ended);
  EXPECT_TRUE(conn_idle(3));

  // A request left unanswered when its connection closes holds nothing.
  conn(2, "a");
  add(2, "a");
  end(next_ - 1);
  EXPECT_FALSE(conn_idle(2));
  table_.conn_closed(2);
  EXPECT_TRUE(conn_idle(2));
}

// A subscribe pins its row: a finished row past the bounds that comes between the finding
// and the subscribing does not take it out of the table.
TEST_F(StreamTableTest, ARowASubscribeHasFoundStays) {
  add(1, "a");
  end(1);
  add(1, "a");
  end(2);
  table_.set_subscribe_hook([&] {
    for (int i = 0; i < 2; ++i) {
      add(1, "a");
      end(next_ - 1);
    }
  });
  auto serve = testing::writer_and_client();
  ASSERT_TRUE(table_.subscribe(1, serve.writer, 0).has_value());
  table_.set_subscribe_hook(nullptr);
  EXPECT_TRUE(has(1));
  EXPECT_FALSE(has(2)) << "the oldest finished row then";
  EXPECT_TRUE(has(3));
  EXPECT_TRUE(has(4));
}

}  // namespace
}  // namespace kov
