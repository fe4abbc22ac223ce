#include "kov/base/channel.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace kov {
namespace {

using namespace std::chrono_literals;

TEST(Channel, BoundedNeverWaitsAndKeepsOrder) {
  auto [tx, rx] = make_channel<int>(2);
  EXPECT_EQ(tx.try_send(1), SendResult::Sent);
  EXPECT_EQ(tx.try_send(2), SendResult::Sent);
  EXPECT_EQ(tx.try_send(3), SendResult::Full);
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(tx.try_send(4), SendResult::Sent);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), 4);
  int v = 0;
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 10ms, v), RecvStatus::TimedOut);
}

TEST(Channel, LastSenderGoneClosesAfterDrain) {
  auto [tx, rx] = make_channel<int>();
  {
    Sender<int> copy = tx;
    copy.try_send(7);
    tx = Sender<int>();
  }
  EXPECT_EQ(rx.recv(), 7);
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, ReceiverGoneFailsSenders) {
  auto [tx, rx] = make_channel<int>();
  std::thread t([r = std::move(rx)]() mutable { r = Receiver<int>(); });
  t.join();
  EXPECT_EQ(tx.try_send(1), SendResult::Closed);
}

TEST(Channel, WeightBoundRefusesWhatWouldPassIt) {
  auto [tx, rx] = make_channel<std::string>(3, 10, [](const std::string& s) { return s.size(); });
  const auto& ch = *tx.channel();
  EXPECT_EQ(tx.try_send(std::string(11, 'x')), SendResult::Full);  // never fits
  EXPECT_EQ(tx.try_send("abcd"), SendResult::Sent);
  EXPECT_EQ(tx.try_send("efgh"), SendResult::Sent);
  EXPECT_EQ(tx.try_send("ijk"), SendResult::Full);  // 11 bytes
  EXPECT_EQ(tx.try_send("ij"), SendResult::Sent);   // 10 bytes
  EXPECT_EQ(ch.waiting_bytes_for_testing(), 10u);
  EXPECT_EQ(rx.recv(), "abcd");
  EXPECT_EQ(ch.waiting_bytes_for_testing(), 6u);
  EXPECT_EQ(tx.try_send(""), SendResult::Sent);  // the count bound holds as well
  EXPECT_EQ(tx.try_send(""), SendResult::Full);
  EXPECT_EQ(rx.try_recv(), "efgh");
  EXPECT_EQ(tx.try_send("lmnopqrst"), SendResult::Full);  // 2 + 9 bytes
  EXPECT_EQ(tx.try_send("lmnopqrs"), SendResult::Sent);
  EXPECT_EQ(ch.waiting_bytes_for_testing(), 10u);
}

TEST(Channel, WakesWaitingReceiver) {
  auto [tx, rx] = make_channel<int>();
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    tx.try_send(5);
  });
  int v = 0;
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 5s, v), RecvStatus::Value);
  EXPECT_EQ(v, 5);
  t.join();
}

}  // namespace
}  // namespace kov
