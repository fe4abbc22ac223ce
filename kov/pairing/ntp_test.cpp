#include "kov/pairing/ntp.hpp"

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kov/base/diag.hpp"
#include "kov/base/env.hpp"
#include "kov/pairing/testing/fake_sntp.hpp"
#include "kov/runtime/runtime.hpp"

namespace kov::ntp {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kNtpEra = 2'208'988'800u;

// The offset a fake server `skew` seconds ahead yields: its seconds are read a moment
// before ours, so a busy machine may see up to two seconds less.
bool near_skew(int64_t off, int64_t skew) { return off <= skew && off >= skew - 2; }

using kov::testing::FakeSntp;

// Every test starts from the process-start clock state and captures diagnostics.
class CeremonyClock : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_for_testing();
    set_monotonic_clock_for_testing({});
    diag::set_capture([this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l);
    });
  }
  void TearDown() override {
    diag::clear_capture();
    set_monotonic_clock_for_testing({});
    reset_for_testing();
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  std::mutex mu_;
  std::vector<std::string> lines_;
};

std::string offset_line(int64_t secs) {
  return fmt::format("NTP_TOTP_OFFSET: ceremony clock corrected by {}s (system clock skewed; OS clock untouched)",
                     secs);
}

TEST(TransmitSecs, ReadsTheSecondsOfTheTransmitTimestamp) {
  auto reply = [](size_t size, uint32_t t) {
    std::vector<uint8_t> b(size, 0xee);
    if (size >= 44) {
      b[40] = static_cast<uint8_t>(t >> 24);
      b[41] = static_cast<uint8_t>(t >> 16);
      b[42] = static_cast<uint8_t>(t >> 8);
      b[43] = static_cast<uint8_t>(t);
    }
    return b;
  };
  struct Case {
    std::vector<uint8_t> bytes;
    std::optional<uint64_t> want;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {reply(43, 0), std::nullopt},
      {reply(44, kNtpEra), 0},
      {reply(48, kNtpEra + 1'700'000'000u), 1'700'000'000u},
      {reply(48, kNtpEra - 1), std::nullopt},
      {reply(48, 0), std::nullopt},
      {reply(48, UINT32_MAX), uint64_t{UINT32_MAX} - kNtpEra},
  };
  for (const auto& c : cases) EXPECT_EQ(transmit_secs(c.bytes), c.want) << c.bytes.size();
}

TEST_F(CeremonyClock, OffsetsFromTheServer) {
  FakeSntp server;
  env::ScopedVar var("KOV_NTP_SERVER", server.address());
  for (int64_t skew : {5, -3}) {
    SCOPED_TRACE(skew);
    reset_for_testing();
    lines_.clear();
    server.set(FakeSntp::Mode::Answer, skew);
    uint64_t before = local_unix_secs();
    uint64_t now = ceremony_now();
    uint64_t after = local_unix_secs();
    // The server's seconds are read a moment before ours, so allow one second of drift.
    EXPECT_GE(static_cast<int64_t>(now), static_cast<int64_t>(before) + skew - 2);
    EXPECT_LE(static_cast<int64_t>(now), static_cast<int64_t>(after) + skew + 1);
    int64_t off = clock_offset();
    EXPECT_TRUE(near_skew(off, skew)) << off;
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0], offset_line(off));
  }
  EXPECT_EQ(server.requests(), 2);
}

// The offset's line is written with the clock's lock free: runtime threads read the clock
// under that lock, and a line may wait for its sink as long as the sink takes.
TEST_F(CeremonyClock, TheOffsetLineIsWrittenWithTheClockFree) {
  FakeSntp server;
  server.set(FakeSntp::Mode::Answer, 5);
  env::ScopedVar var("KOV_NTP_SERVER", server.address());
  std::atomic<int> offset_lines{0};
  std::atomic<bool> read_meanwhile{false};
  std::future<uint64_t> reading;  // its thread is joined after the sink, never inside it
  diag::set_capture([&](std::string_view l) {
    if (!l.starts_with("NTP_TOTP_OFFSET:")) return;
    ++offset_lines;
    reading = std::async(std::launch::async, [] { return refreshes_ended(); });
    read_meanwhile = reading.wait_for(2s) == std::future_status::ready;
  });
  const int64_t off = clock_offset();
  diag::clear_capture();
  EXPECT_TRUE(near_skew(off, 5)) << off;
  EXPECT_EQ(offset_lines, 1);
  EXPECT_TRUE(read_meanwhile) << "the line was written under the clock's lock";
}

TEST_F(CeremonyClock, NoExchangeWhenOffOrSwitchedOff) {
  FakeSntp server;
  {
    env::ScopedVar var("KOV_NTP_SERVER", "off");
    EXPECT_EQ(query_offset(), std::nullopt);
    EXPECT_EQ(clock_offset(), 0);
  }
  {
    // "off" is exact: any other spelling is a server text (here one without a port).
    env::ScopedVar var("KOV_NTP_SERVER", "OFF");
    EXPECT_EQ(query_offset(), std::nullopt);
  }
  server.set(FakeSntp::Mode::Answer, 5);
  env::ScopedVar var("KOV_NTP_SERVER", server.address());
  set_enabled(false);
  EXPECT_EQ(query_offset(), std::nullopt);
  reset_for_testing();
  set_enabled(false);
  uint64_t before = local_unix_secs();
  uint64_t now = ceremony_now();
  EXPECT_GE(now, before);
  EXPECT_LE(now, local_unix_secs());
  EXPECT_EQ(server.requests(), 0);
  EXPECT_TRUE(lines().empty());
}

TEST_F(CeremonyClock, RepliesThatDoNotCount) {
  FakeSntp server;
  struct Case {
    FakeSntp::Mode mode;
    const char* what;
  };
  const Case cases[] = {
      {FakeSntp::Mode::FromOtherPort, "a reply from another port"},
      {FakeSntp::Mode::ZeroTime, "transmit seconds 0"},
      {FakeSntp::Mode::Short, "43 bytes"},
  };
  for (const auto& c : cases) {
    server.set(c.mode, 5);
    EXPECT_EQ(sntp_query(server.address(), 1500ms), std::nullopt) << c.what;
  }
  EXPECT_EQ(server.requests(), 3);
  server.set(FakeSntp::Mode::Answer, 0);
  auto secs = sntp_query(server.address(), 1500ms);
  ASSERT_TRUE(secs);
  EXPECT_LE(*secs, local_unix_secs());
  EXPECT_GE(*secs + 3, local_unix_secs());
}

TEST_F(CeremonyClock, ServerTextsThatGiveNoAnswer) {
  // Neither leaves the machine: refused before sending, or refused by the IPv4 socket.
  for (const char* text : {"", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:x1", ":123",
                           "[::1]:123", "::1:123"}) {
    EXPECT_EQ(sntp_query(text, 200ms), std::nullopt) << text;
  }
}

TEST_F(CeremonyClock, CachePeriodAndRememberedFailure) {
  auto t0 = std::chrono::steady_clock::time_point{} + 1000h;
  std::atomic<std::chrono::steady_clock::duration> elapsed{};
  set_monotonic_clock_for_testing([&] { return t0 + elapsed.load(); });
  FakeSntp server;

  // A failed exchange (no port in the text) is remembered as 0 for 900 s.
  auto var = std::make_unique<env::ScopedVar>("KOV_NTP_SERVER", "127.0.0.1");
  EXPECT_EQ(clock_offset(), 0);
  var.reset();  // restores before the next one saves
  var = std::make_unique<env::ScopedVar>("KOV_NTP_SERVER", server.address());
  server.set(FakeSntp::Mode::Answer, 5);
  elapsed = 899s;
  EXPECT_EQ(clock_offset(), 0);
  EXPECT_EQ(server.requests(), 0);

  // 900 s after the refresh the server is asked; its offset then holds for 900 s more.
  elapsed = 900s;
  int64_t off = clock_offset();
  EXPECT_TRUE(near_skew(off, 5)) << off;
  EXPECT_EQ(server.requests(), 1);
  server.set(FakeSntp::Mode::Answer, -3);
  elapsed = 900s + 899s;
  EXPECT_EQ(clock_offset(), off);
  EXPECT_EQ(server.requests(), 1);
  elapsed = 1800s;
  off = clock_offset();
  EXPECT_TRUE(near_skew(off, -3)) << off;
  EXPECT_EQ(server.requests(), 2);

  // Switching off keeps the learnt offset until the next refresh, which stores 0.
  set_enabled(false);
  EXPECT_EQ(clock_offset(), off);
  elapsed = 2700s;
  EXPECT_EQ(clock_offset(), 0);
  EXPECT_EQ(server.requests(), 2);
  EXPECT_EQ(lines().size(), 2u);
}

TEST_F(CeremonyClock, ConcurrentReadersShareOneRefresh) {
  FakeSntp server;
  server.set(FakeSntp::Mode::Answer, 7);
  env::ScopedVar var("KOV_NTP_SERVER", server.address());
  std::vector<std::thread> readers;
  std::atomic<int> saw_skew{0};
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      int64_t off = clock_offset();
      if (near_skew(off, 7)) ++saw_skew;
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(saw_skew, 4);
  EXPECT_EQ(server.requests(), 1);
}

// The exchange runs on a thread of its own: a reader on a runtime worker gets the offset
// held at once while the server sits on its answer, and the worker's timers go on; the
// answer, once it comes, is the offset from then on.
TEST_F(CeremonyClock, RefreshNeverHoldsARuntimeWorker) {
  FakeSntp server;
  server.set(FakeSntp::Mode::Held, 5);
  env::ScopedVar var("KOV_NTP_SERVER", server.address());
  auto rt = Runtime::start(1, "kov-test");  // one worker: were it held, so would be every timer
  ASSERT_TRUE(rt) << rt.error().text;
  struct Seen {
    std::atomic<bool> fired{false};
    std::atomic<int64_t> read{-1};
  };
  auto seen = std::make_shared<Seen>();
  (*rt)->spawn([](std::shared_ptr<Seen> seen) -> asio::awaitable<void> {
    seen->read = clock_offset();
    asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
    co_await timer.async_wait(asio::use_awaitable);
    seen->fired = true;
  }(seen));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!seen->fired && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  server.release();
  EXPECT_TRUE(seen->fired) << "the worker's timer never fired";
  EXPECT_EQ(seen->read, 0);  // the offset held before the first answer
  // This reader is no worker: it waits for the refresh, which was still waiting for the
  // server when the worker went on, so the held answer counts.
  int64_t off = clock_offset();
  EXPECT_TRUE(near_skew(off, 5)) << off << ": the worker waited the exchange out";
  EXPECT_EQ(server.requests(), 1);
  EXPECT_EQ(lines(), std::vector<std::string>{offset_line(off)});
}

// A coroutine reads the clock once the refresh its reading started has ended, without
// holding its worker: on a runtime of one worker, another task's timer fires meanwhile.
TEST_F(CeremonyClock, ACoroutineReaderAwaitsTheRefreshWithItsWorkerFree) {
  FakeSntp server;
  server.set(FakeSntp::Mode::Answer, 5, 500ms);
  env::ScopedVar var("KOV_NTP_SERVER", server.address());
  auto rt = Runtime::start(1, "kov-test");
  ASSERT_TRUE(rt) << rt.error().text;
  std::atomic<bool> timer_fired{false};
  (*rt)->spawn([](std::atomic<bool>* fired) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
    co_await timer.async_wait(asio::use_awaitable);
    *fired = true;
  }(&timer_fired));
  const uint64_t before = local_unix_secs();
  auto read = (*rt)->block_on(
      [](std::atomic<bool>* fired) -> asio::awaitable<std::pair<uint64_t, bool>> {
        auto reading = await_ceremony_now();
        uint64_t now = co_await std::move(reading);
        co_return std::pair{now, fired->load()};
      }(&timer_fired),
      30s);
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->second) << "the reader held its worker while it waited";
  EXPECT_GE(static_cast<int64_t>(read->first), static_cast<int64_t>(before) + 5 - 2);
  EXPECT_LE(read->first, local_unix_secs() + 5 + 1);
  EXPECT_EQ(server.requests(), 1);
  EXPECT_TRUE(near_skew(clock_offset(), 5));  // fresh now: no second exchange
  EXPECT_EQ(server.requests(), 1);
}

// Readers of both kinds, an ordinary thread and a coroutine, wait for the refresh under
// way and get its offset; its end is what await_refresh_ended reports, and not before.
TEST_F(CeremonyClock, ReadersOfEveryKindWaitForTheRefreshUnderWay) {
  FakeSntp server;
  server.set(FakeSntp::Mode::Held, 5);
  env::ScopedVar var("KOV_NTP_SERVER", server.address());
  auto rt = Runtime::start(1, "kov-test");
  ASSERT_TRUE(rt) << rt.error().text;
  const uint64_t seen = refreshes_ended();
  struct Woken {
    std::atomic<bool> done{false};
    std::atomic<bool> ended{false};
  };
  auto woken = std::make_shared<Woken>();
  (*rt)->spawn([](uint64_t seen, std::shared_ptr<Woken> woken) -> asio::awaitable<void> {
    auto waiting = await_refresh_ended(seen);
    woken->ended = co_await std::move(waiting);
    woken->done = true;
  }(seen, woken));
  auto on_thread = std::async(std::launch::async, [] { return clock_offset(); });
  auto in_task = std::async(std::launch::async, [&] {
    return (*rt)->block_on(
        []() -> asio::awaitable<int64_t> {
          auto reading = await_clock_offset();
          co_return co_await std::move(reading);
        }(),
        30s);
  });
  std::this_thread::sleep_for(200ms);  // both waiting by now, or soon: either will do
  EXPECT_FALSE(woken->done) << "a refresh was reported ended while it ran";
  server.release();
  const int64_t off = on_thread.get();
  EXPECT_TRUE(near_skew(off, 5)) << off;
  auto got = in_task.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, off);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!woken->done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(woken->done && woken->ended) << "the end of the refresh was not reported";
  EXPECT_EQ(refreshes_ended(), seen + 1);
  EXPECT_EQ(server.requests(), 1);
  EXPECT_EQ(lines(), std::vector<std::string>{offset_line(off)});
}

}  // namespace
}  // namespace kov::ntp
