#include "kov/base/channel.hpp"

#include <gtest/gtest.h>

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
