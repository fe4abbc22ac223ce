// KeyedMutexes: one turn at a time per key, while other keys go on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kov/base/keyed_mutex.hpp"

namespace kov {
namespace {

using namespace std::chrono_literals;

// A turn taken on a thread of its own, kept until `release` is set. Its future is ready
// once the turn has been taken.
struct Holder {
  std::promise<void> release;
  std::future<void> taken;
  std::thread th;
  Holder(KeyedMutexes<std::string>& table, std::string key) {
    std::promise<void> got;
    taken = got.get_future();
    th = std::thread([&table, key, got = std::move(got), done = release.get_future()]() mutable {
      KeyedMutexes<std::string>::Turn turn(table, key);
      got.set_value();
      done.wait();
    });
  }
  ~Holder() {
    release.set_value();
    th.join();
  }
};

TEST(KeyedMutexes, OneTurnPerKeyWhileOtherKeysGoOn) {
  KeyedMutexes<std::string> table;
  auto first = std::make_unique<Holder>(table, "a");
  ASSERT_EQ(first->taken.wait_for(30s), std::future_status::ready);

  // Another key is not held up.
  Holder other(table, "b");
  EXPECT_EQ(other.taken.wait_for(30s), std::future_status::ready);

  // The same key waits for the first turn to end, then has it.
  Holder second(table, "a");
  EXPECT_EQ(second.taken.wait_for(200ms), std::future_status::timeout) << "two turns of one key at once";
  first.reset();
  EXPECT_EQ(second.taken.wait_for(30s), std::future_status::ready);
}

// Turns of one key, from threads that come and go, never overlap, whether the key's mutex
// is still there from a waiter or made afresh after its last holder let go.
TEST(KeyedMutexes, TurnsOfOneKeyNeverOverlapAsItsMutexComesAndGoes) {
  static KeyedMutexes<int> table;  // never destroyed before its users, as in the product
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        KeyedMutexes<int>::Turn turn(table, (t + i) % 2);
        const int key = (t + i) % 2;
        const int bit = 1 << key;
        if (inside.fetch_or(bit) & bit) overlap = true;
        if (i % 50 == 0) std::this_thread::sleep_for(1ms);
        inside.fetch_and(~bit);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(overlap);
}

}  // namespace
}  // namespace kov
