#include "kov/pairing/ntp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kov/base/diag.hpp"
#include "kov/base/env.hpp"
#include "kov/base/fd.hpp"
#include "kov/runtime/runtime.hpp"

namespace kov::ntp {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kNtpEra = 2'208'988'800u;

// The offset a fake server `skew` seconds ahead yields: its seconds are read a moment
// before ours, so a busy machine may see up to two seconds less.
bool near_skew(int64_t off, int64_t skew) { return off <= skew && off >= skew - 2; }

// A UDP time server on 127.0.0.1. It answers each request whose first byte is 0x23 with a
// 48-byte reply whose transmit seconds are the local clock plus `skew`, or as the mode says
// (Held: the answer waits until release()).
class FakeSntp {
 public:
  enum class Mode { Answer, ZeroTime, Short, FromOtherPort, Silent, Held };

  FakeSntp() {
    sock_ = bind_loopback();
    other_ = bind_loopback();
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(sock_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeSntp() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    released_cv_.notify_all();
    thread_.join();
  }

  std::string address() const { return fmt::format("127.0.0.1:{}", port_); }
  void set(Mode mode, int64_t skew = 0) {
    std::lock_guard lock(mu_);
    mode_ = mode;
    skew_ = skew;
  }
  int requests() const { return requests_; }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    released_cv_.notify_all();
  }

 private:
  static UniqueFd bind_loopback() {
    UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return s;
  }

  void serve() {
    while (!stop_) {
      pollfd p{sock_.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      std::array<uint8_t, 64> req{};
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(sock_.get(), req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n != 48 || req[0] != 0x23) continue;
      ++requests_;
      Mode mode;
      int64_t skew;
      {
        std::lock_guard lock(mu_);
        mode = mode_;
        skew = skew_;
      }
      if (mode == Mode::Silent) continue;
      if (mode == Mode::Held) {
        std::unique_lock lock(mu_);
        released_cv_.wait(lock, [&] { return released_ || stop_; });
      }
      std::array<uint8_t, 48> reply{};
      reply[0] = 0x24;  // version 4, server
      uint32_t t = mode == Mode::ZeroTime
                       ? 0
                       : static_cast<uint32_t>(static_cast<int64_t>(local_unix_secs()) + skew + kNtpEra);
      reply[40] = static_cast<uint8_t>(t >> 24);
      reply[41] = static_cast<uint8_t>(t >> 16);
      reply[42] = static_cast<uint8_t>(t >> 8);
      reply[43] = static_cast<uint8_t>(t);
      size_t size = mode == Mode::Short ? 43 : reply.size();
      int out = mode == Mode::FromOtherPort ? other_.get() : sock_.get();
      ::sendto(out, reply.data(), size, 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  UniqueFd sock_, other_;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable released_cv_;
  bool released_ = false;  // guarded by mu_
  Mode mode_ = Mode::Answer;
  int64_t skew_ = 0;
  std::atomic<int> requests_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Every test starts from the process-start clock state and captures diagnostics.
class CeremonyClock : public testing::Test {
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

}  // namespace
}  // namespace kov::ntp
