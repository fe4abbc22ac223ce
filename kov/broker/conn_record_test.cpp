#include "kov/broker/conn_record.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kov::broker {
namespace {

std::vector<uint64_t> ids(std::span<const uint64_t> s) { return {s.begin(), s.end()}; }

// A long-lived connection that subscribes and unsubscribes over and over keeps only what
// it is subscribed to now.
TEST(ConnRecord, KeepsEachIdOnceAndForgetsUnsubscribedSessions) {
  ConnRecord rec;
  for (int round = 0; round < 1000; ++round) {
    rec.add_session(7);
    rec.add_session(3);
    rec.add_stream(9);
    rec.add_stream(9);
    rec.remove_session(7);
  }
  rec.remove_session(42);  // never subscribed: nothing changes
  EXPECT_EQ(ids(rec.sessions()), (std::vector<uint64_t>{3}));
  EXPECT_EQ(ids(rec.streams()), (std::vector<uint64_t>{9}));
  EXPECT_FALSE(rec.presence());
  rec.add_session(1);
  rec.add_presence();
  EXPECT_EQ(ids(rec.sessions()), (std::vector<uint64_t>{1, 3}));
  EXPECT_TRUE(rec.presence());
}

}  // namespace
}  // namespace kov::broker
