/*
 * Drives the input queue and the inject gate against two test consoles. HeldConsole blocks the
 * writer thread until it is opened, which freezes the queue at a known fill, while PipeConsole
 * puts a real non-blocking pipe behind ConsoleInput, so that partial writes and the console lock
 * can be observed. Tests that count free places in the queue first wait until the writer thread
 * has taken the first chunk.
 */
#include "kov/broker/session_input.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "kov/base/env.hpp"
#include "kov/base/tempdir.hpp"
#include "kov/broker/session_info.hpp"

namespace kov {
namespace {

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(InputQueueDepth, FromTheEnvironment) {
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit value holds, so it falls back
  // to 4096 like the malformed texts.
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
    // Captures this, so the HeldConsole must outlive the last write. started_ goes up before the
    // block, which tells a test that the chunk has left the waiting list.
    return [this](std::span<const uint8_t> b) {
      std::unique_lock l(mu_);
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
  // Returns whatever has arrived after at most 5 seconds, so missing output fails a comparison
  // instead of hanging the test.
  std::string wait_written(size_t n) {
    std::unique_lock l(mu_);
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
  using namespace std::chrono_literals;
  TempDir home("input");
  env::ScopedVar h("KOV_HOME", home.str());
  std::vector<std::pair<std::string, bool>> published;
  std::mutex pmu;
  session_info::set_writer(session_info::Writer{
      nullptr, nullptr, [&](const std::filesystem::path& d, bool on) {
        std::lock_guard l(pmu);
        published.emplace_back(d.filename().string(), on);
      }});
  // What was published so far, once written: waited for after each step, so that a second
  // publication of one change could not be folded into the first.
  auto written = [&] {
    EXPECT_TRUE(session_info::wait_written(10s));
    std::lock_guard l(pmu);
    return published;
  };
  using Published = std::vector<std::pair<std::string, bool>>;
  HeldConsole console;
  auto q = InputQueue::start_with_for_testing(console.writer(), "inst", 2).value();
  ASSERT_EQ(q->enqueue(bytes("a")), SendResult::Sent);
  // Without this wait "a" could still fill one of the two places, and "c" would be Full instead of
  // "d".
  console.wait_started(1);  // the writer is stuck writing "a"
  EXPECT_EQ(q->enqueue(bytes("b")), SendResult::Sent);
  EXPECT_EQ(q->enqueue(bytes("c")), SendResult::Sent);
  EXPECT_EQ(written(), Published{});
  EXPECT_EQ(q->enqueue(bytes("d")), SendResult::Full);
  EXPECT_EQ(written(), (Published{{"inst", true}}));
  EXPECT_EQ(q->enqueue(bytes("e")), SendResult::Full);
  EXPECT_EQ(written(), (Published{{"inst", true}}));
  console.open();
  EXPECT_EQ(console.wait_written(3), "abc");
  // All three earlier chunks have left the list, so "f" fits; as the first Sent after a Full it
  // switches the flag off.
  while (q->enqueue(bytes("f")) != SendResult::Sent) {
  }
  EXPECT_EQ(console.wait_written(4), "abcf");
  EXPECT_EQ(written(), (Published{{"inst", true}, {"inst", false}}));
  // The writer captures published and pmu by reference, so it is removed while they still exist.
  session_info::set_writer(std::nullopt);
}

TEST(InputQueue, EndpointsThatNameNoInstanceNeverPublish) {
  std::atomic<int> calls{0};
  session_info::set_writer(session_info::Writer{nullptr, nullptr, [&](const std::filesystem::path&, bool) { ++calls; }});
  for (std::string name : {"", "a/b", "..", "..-psyche", "x-w1/.."}) {
    HeldConsole console;
    auto q = InputQueue::start_with_for_testing(console.writer(), name, 1).value();
    (void)q->enqueue(bytes("a"));
    // Depth 1 has room for "b" only once "a" is being written; otherwise "b" would be dropped too
    // and wait_written(2) would run into its time limit.
    console.wait_started(1);
    (void)q->enqueue(bytes("b"));
    (void)q->enqueue(bytes("c"));  // dropped: would publish true
    console.open();
    console.wait_written(2);
  }
  EXPECT_TRUE(session_info::wait_written(std::chrono::seconds(10)));
  session_info::set_writer(std::nullopt);
  EXPECT_EQ(calls, 0);
}

// A console input over a non-blocking pipe, read back by the test.
struct PipeConsole {
  PipeConsole() {
    int fds[2];
    // Non-blocking, so filling stops with an error at a full pipe and reading an empty one returns
    // at once.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    read_end = UniqueFd(fds[0]);
    input = std::make_shared<ConsoleInput>(UniqueFd(fds[1]));
    write_fd = fds[1];
  }
  // Fills the pipe, then frees `room` bytes of it (read back into the returned text).
  std::string fill_leaving(size_t room) {
    std::string page(4096, 'f');
    while (::write(write_fd, page.data(), page.size()) > 0) {
    }
    return read_now(room);
  }
  std::string read_now(size_t max) {
    std::string out(max, '\0');
    ssize_t n = ::read(read_end.get(), out.data(), out.size());
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }
  // Reads until `n` bytes have come or 5 s have passed.
  std::string read_total(size_t n) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
      struct pollfd p{read_end.get(), POLLIN, 0};
      (void)::poll(&p, 1, 50);
      out += read_now(n - out.size());
    }
    return out;
  }
  UniqueFd read_end;
  // Borrowed for filling the pipe and asking its size; input owns the descriptor.
  int write_fd = -1;
  std::shared_ptr<ConsoleInput> input;
};

TEST(InputQueue, IdleQueueWritesFromTheCallersThread) {
  PipeConsole console;
  auto q = InputQueue::start_on_input(console.input, nullptr, "", 4).value();
  // The empty key comes last: it takes 0 bytes, so it is left to the writer thread, and a key
  // after it could be queued instead of written at once.
  for (std::string_view key : {"k", "ey", ""}) {
    ASSERT_EQ(q->enqueue(bytes(key)), SendResult::Sent);
    EXPECT_EQ(console.read_now(16), key);  // already there when enqueue returns
  }
}

// A chunk the console takes only in part keeps the console held: its rest comes next,
// before later chunks and before any other writer's bytes.
TEST(InputQueue, ChunkBegunInPartIsFinishedWholeBeforeAnythingElse) {
  PipeConsole console;
  auto q = InputQueue::start_on_input(console.input, nullptr, "", 4).value();
  std::string drained = console.fill_leaving(4096);
  ASSERT_EQ(drained.size(), 4096u);
  const std::string big(20000, 'X');
  ASSERT_EQ(q->enqueue(bytes(big)), SendResult::Sent);
  EXPECT_FALSE(console.input->try_lock()) << "the console must stay held for the chunk's rest";
  ASSERT_EQ(q->enqueue(bytes("next")), SendResult::Sent);
  // Blocks until the chunk's rest is out. After that it races the writer thread, so "R" may land
  // before or after "next", and the checks below accept both.
  std::thread other([&] { (void)console.input->lock().write_all(bytes("R")); });
  // The filler still in the pipe: a capacity of 65536, for example, less the drained 4096 gives
  // 61440, and the read below then waits for 61440 + 20000 + 4 + 1 = 81445 bytes.
  const size_t in_pipe = static_cast<size_t>(::fcntl(console.write_fd, F_GETPIPE_SZ)) - 4096;
  std::string got = console.read_total(in_pipe + big.size() + 4 + 1);
  other.join();
  const size_t x = got.find('X');
  ASSERT_NE(x, std::string::npos);
  EXPECT_EQ(got.find_first_not_of('X', x) - x, big.size()) << "the chunk was split";
  EXPECT_NE(got.find("next", x + big.size()), std::string::npos);
  EXPECT_NE(got.find('R'), std::string::npos);
}

TEST(InjectGate, HeldInputFollowsTheInjectionInArrivalOrder) {
  HeldConsole console;
  console.open();
  auto q = InputQueue::start_with_for_testing(console.writer(), "", 16).value();
  // route_input() uses the gate alone, so the translator and the command channel can stay null.
  TranslatorLink link{Sender<std::string>(), std::make_shared<SharedGate>(), nullptr,
                      std::make_shared<std::atomic<bool>>(false), nullptr};
  EXPECT_FALSE(broker::route_input(bytes("early"), link));  // inactive: the caller queues
  {
    MutexLock l(link.gate->mu);
    link.gate->gate.begin();
  }
  EXPECT_TRUE(broker::route_input(bytes("r1,"), link));
  EXPECT_TRUE(broker::route_input(bytes("r2"), link));
  (void)q->enqueue(bytes("INJECTED,"));
  broker::release_held_input(*link.gate, *q);
  // The first chunk is 9 bytes and the two held pieces join into one chunk of 5, so waiting for 11
  // is met only when all 14 are there.
  EXPECT_EQ(console.wait_written(11), "INJECTED,r1,r2");
  MutexLock l(link.gate->mu);
  EXPECT_FALSE(link.gate->gate.active());
  EXPECT_FALSE(link.gate->gate.hold(bytes("late")));
}

}  // namespace
}  // namespace kov
