/*
 * Checks the daemon's input queue against a fake console whose writes block until the test lets
 * them through, so the queue can be filled to an exact depth. The tests share one pattern: wait
 * until the queue's writer is stuck in a write, enqueue more, open the console, then compare what
 * arrived. The backpressure tests also install a process-wide session info writer that captures
 * locals by reference, and clear it before those locals go away. The last test covers input held
 * back while an injection is in progress.
 */
#include "kov/daemon/session_input.hpp"

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "kov/base/env.hpp"
#include "kov/base/tempdir.hpp"
#include "kov/daemon/session_info.hpp"

namespace kov {
namespace {

// The span only views the text, so the string must outlive the call that takes it.
std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(InputQueueDepth, FromTheEnvironment) {
  // One leading plus is accepted. Zero, signs beyond that, spaces, words and 2^64, one past the
  // largest 64-bit value, all fall back to 4096.
  const std::pair<std::optional<std::string>, size_t> cases[] = {
      {std::nullopt, 4096}, {"0", 4096}, {"word", 4096}, {" 8", 4096}, {"-1", 4096},
      {"8", 8},             {"+8", 8},   {"++8", 4096},  {"8 ", 4096}, {"18446744073709551616", 4096},
  };
  for (const auto& [value, want] : cases) {
    env::ScopedVar v("KOV_INPUT_QUEUE_DEPTH", value);
    EXPECT_EQ(broker::input_queue_depth(), want) << value.value_or("(unset)");
  }
}

// A console whose writes block until the test opens it, recording what reached it.
class HeldConsole {
 public:
  InputQueue::ConsoleWrite writer() {
    return [this](std::span<const uint8_t> b) {
      std::unique_lock l(mu_);
      // Counted before blocking, so wait_started can return while this write is still held.
      ++started_;
      cv_.notify_all();
      cv_.wait(l, [&] { return open_; });
      written_.append(b.begin(), b.end());
      cv_.notify_all();
    };
  }
  void wait_started(int n) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return started_ >= n; });
  }
  void open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  std::string wait_written(size_t n) {
    std::unique_lock l(mu_);
    // After five seconds it returns whatever has arrived, so a lost write shows up as a failed
    // comparison and not a hang.
    cv_.wait_for(l, std::chrono::seconds(5), [&] { return written_.size() >= n; });
    return written_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int started_ = 0;
  std::string written_;
};

TEST(InputQueue, FullQueueDropsAndPublishesBackpressureOncePerChange) {
  TempDir home("input");
  env::ScopedVar h("KOV_HOME", home.str());
  std::vector<std::pair<std::string, bool>> published;
  std::mutex pmu;
  session_info::set_writer(session_info::Writer{
      nullptr, nullptr, [&](const std::filesystem::path& d, bool on) {
        std::lock_guard l(pmu);
        published.emplace_back(d.filename().string(), on);
      }});
  HeldConsole console;
  auto q = InputQueue::start_with(console.writer(), "inst", 2);
  ASSERT_EQ(q->enqueue(bytes("a")), SendResult::Sent);
  console.wait_started(1);  // the writer is stuck writing "a"
  // The queue holds 2 and "a" has already left it, so "b" and "c" fill it and "d" and "e" are
  // refused. Only the first refusal publishes true.
  EXPECT_EQ(q->enqueue(bytes("b")), SendResult::Sent);
  EXPECT_EQ(q->enqueue(bytes("c")), SendResult::Sent);
  EXPECT_EQ(q->enqueue(bytes("d")), SendResult::Full);
  EXPECT_EQ(q->enqueue(bytes("e")), SendResult::Full);
  console.open();
  EXPECT_EQ(console.wait_written(3), "abc");
  // A refused "f" is dropped, so retrying still writes exactly one.
  while (q->enqueue(bytes("f")) != SendResult::Sent) {
  }
  EXPECT_EQ(console.wait_written(4), "abcf");
  session_info::set_writer(std::nullopt);
  EXPECT_EQ(published, (std::vector<std::pair<std::string, bool>>{{"inst", true}, {"inst", false}}));
}

TEST(InputQueue, EndpointsThatNameNoInstanceNeverPublish) {
  int calls = 0;
  session_info::set_writer(session_info::Writer{nullptr, nullptr, [&](const std::filesystem::path&, bool) { ++calls; }});
  for (std::string name : {"", "a/b", "..", "..-psyche", "x-w1/.."}) {
    HeldConsole console;
    auto q = InputQueue::start_with(console.writer(), name, 1);
    (void)q->enqueue(bytes("a"));
    console.wait_started(1);
    (void)q->enqueue(bytes("b"));
    (void)q->enqueue(bytes("c"));  // dropped: would publish true
    console.open();
    // "a" and "b" make two bytes; waiting for them drains the queue before the console is
    // destroyed.
    console.wait_written(2);
  }
  session_info::set_writer(std::nullopt);
  EXPECT_EQ(calls, 0);
}

TEST(InjectGate, HeldInputFollowsTheInjectionInArrivalOrder) {
  HeldConsole console;
  console.open();
  auto q = InputQueue::start_with(console.writer(), "", 16);
  TranslatorLink link{Sender<std::string>(), std::make_shared<SharedGate>(), nullptr,
                      std::make_shared<std::atomic<bool>>(false)};
  EXPECT_FALSE(broker::route_input(bytes("early"), link));  // inactive: the caller queues
  {
    std::lock_guard l(link.gate->mu);
    link.gate->gate.begin();
  }
  EXPECT_TRUE(broker::route_input(bytes("r1,"), link));
  EXPECT_TRUE(broker::route_input(bytes("r2"), link));
  (void)q->enqueue(bytes("INJECTED,"));
  // Must come after the injected text is queued, or "r1," and "r2" would reach the console ahead
  // of it.
  broker::release_held_input(*link.gate, *q);
  EXPECT_EQ(console.wait_written(11), "INJECTED,r1,r2");
  std::lock_guard l(link.gate->mu);
  EXPECT_FALSE(link.gate->gate.active());
  EXPECT_FALSE(link.gate->gate.hold(bytes("late")));
}

}  // namespace
}  // namespace kov
