/*
 * Checks the channel through the handles of make_channel: its count and weight bounds, its order,
 * its closing from either side and its wake-ups. Where one thread both sends and receives, the
 * order of calls matters: a plain receive on an empty, open channel would wait for ever, so a
 * value is queued or the last sender dropped first. Assigning an empty handle drops a side's
 * token, and the last token to go closes that side.
 */
#include "kov/base/channel.hpp"

#include <gtest/gtest.h>

#include <string>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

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
  // The sender is still alive, so an empty queue gives a timeout here and not Closed.
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 10ms, v), RecvStatus::TimedOut);
}

TEST(Channel, LastSenderGoneClosesAfterDrain) {
  auto [tx, rx] = make_channel<int>();
  {
    Sender<int> copy = tx;
    copy.try_send(7);
    // The copy still shares the token, so the channel closes only when the copy leaves this block,
    // with 7 still queued.
    tx = Sender<int>();
  }
  EXPECT_EQ(rx.recv(), 7);
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, ReceiverGoneFailsSenders) {
  auto [tx, rx] = make_channel<int>();
  // The move leaves rx without a token, so this assignment drops the last one and close_receiver
  // runs on the other thread.
  std::thread t([r = std::move(rx)]() mutable { r = Receiver<int>(); });
  t.join();
  EXPECT_EQ(tx.try_send(1), SendResult::Closed);
}

TEST(Channel, WeightBoundRefusesWhatWouldPassIt) {
  auto [tx, rx] = make_channel<std::string>(3, 10, [](const std::string& s) { return s.size(); });
  const auto& ch = *tx.channel();
  // The weight is compared with the bound before the subtraction, as 10 - 11 would wrap round and
  // let the value in.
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
  // Two bytes wait and 10 - 8 is 2, which they do not exceed, so a value may fill the bound
  // exactly.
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
  // Holds whether the send comes before or during the wait; the deadline keeps a lost wake-up from
  // hanging the test.
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 5s, v), RecvStatus::Value);
  EXPECT_EQ(v, 5);
  t.join();
}

TEST(Channel, BatchesKeepOrderWithinTheirBounds) {
  struct Case {
    BatchLimit limit;
    // With a byte bound of 6: 1 + 2 + 3 reaches it, then 4 + 5 passes it, then each value from 6
    // up fills a batch alone.
    std::vector<size_t> batches;  // the sizes of the batches the values come in
  };
  // Ten values weighing 1, 2, ..., 10 bytes.
  const std::vector<Case> cases = {
      {{64, 1000}, {10}},
      {{4, 1000}, {4, 4, 2}},
      {{64, 6}, {3, 2, 1, 1, 1, 1, 1}},  // the value that reaches the bound is taken whole
      {{2, 1}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit.items * 1000 + c.limit.bytes);
    // The ten values weigh 55 bytes together, so the bound of 100 refuses none.
    auto [tx, rx] = make_channel<std::string>(0, 100, [](const std::string& s) { return s.size(); });
    for (size_t i = 1; i <= 10; ++i) ASSERT_EQ(tx.try_send(std::string(i, 'a')), SendResult::Sent);
    // Closing before the drain makes recv_batch return false once the queue is empty, which ends
    // the loop below.
    tx = Sender<std::string>();
    std::vector<std::string> batch;
    std::vector<size_t> sizes;
    size_t next = 1;
    while (rx.recv_batch(batch, c.limit, [](const std::string& s) { return s.size(); })) {
      sizes.push_back(batch.size());
      for (const auto& v : batch) EXPECT_EQ(v.size(), next++);
    }
    EXPECT_EQ(sizes, c.batches);
    EXPECT_EQ(next, 11u);
    EXPECT_EQ(rx.channel()->waiting_bytes_for_testing(), 0u);
  }
}

TEST(Channel, LaterSendsReachAWaitingReceiverOnceWoken) {
  auto [tx, rx] = make_channel<int>(8);
  std::mutex mu;
  std::condition_variable grew;
  std::vector<int> got;
  std::thread t([&, r = rx] {
    std::vector<int> batch;
    while (r.recv_batch(batch, BatchLimit{64, 64}, [](int) { return size_t{1}; })) {
      std::lock_guard lock(mu);
      got.insert(got.end(), batch.begin(), batch.end());
      grew.notify_all();
    }
  });
  auto wait_for = [&](size_t n) {
    std::unique_lock lock(mu);
    return grew.wait_for(lock, 10s, [&] { return got.size() >= n; });
  };
  std::this_thread::sleep_for(20ms);  // most likely waiting by now; the checks hold either way
  for (int round = 0; round < 2; ++round) {
    // No send here notifies, so a receiver already asleep stays so until wake().
    for (int i = 0; i < 4; ++i) ASSERT_EQ(tx.try_send(round * 4 + i, Wake::Later), SendResult::Sent);
    tx.wake();
    // Waits for each round before tx is dropped, because closing also wakes the receiver and would
    // hide a wake() that did nothing.
    ASSERT_TRUE(wait_for(4 * (round + 1))) << "woken values are received while the channel stays open";
  }
  tx = Sender<int>();  // closes: the receiver ends
  t.join();
  // Read without the mutex, since the join has ended the only thread that writes it.
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

}  // namespace
}  // namespace kov
