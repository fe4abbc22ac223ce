/*
 * Answers time requests over UDP from a background thread. The constructor binds both sockets and
 * learns the port before the thread starts; the destructor raises the stop flag, wakes a pending
 * wait and joins. set() and release() reach the thread through state under mu_.
 */
#include "kov/pairing/testing/fake_sntp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kov/pairing/ntp.hpp"

namespace kov::testing {
namespace {

// Seconds from the NTP epoch (1900) to the Unix epoch (1970).
constexpr uint32_t kNtpEra = 2'208'988'800u;

// The port stays 0, so the system picks a free one.
UniqueFd bind_loopback() {
  UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return s;
}

}  // namespace

FakeSntp::FakeSntp() {
  sock_ = bind_loopback();
  other_ = bind_loopback();
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(sock_.get(), reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { serve(); });
}

FakeSntp::~FakeSntp() {
  {
    // Although stop_ is atomic, the lock is needed: without it the notification could fall between
    // a waiter's test and its sleep and be lost.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  released_cv_.notify_all();
  thread_.join();
}

std::string FakeSntp::address() const { return fmt::format("127.0.0.1:{}", port_); }

void FakeSntp::set(Mode mode, int64_t skew, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  mode_ = mode;
  skew_ = skew;
  delay_ = delay;
}

void FakeSntp::release() {
  std::lock_guard lock(mu_);
  released_ = true;
  released_cv_.notify_all();
}

void FakeSntp::serve() {
  while (!stop_) {
    pollfd p{sock_.get(), POLLIN, 0};
    // The 20 ms limit bounds how long an idle thread overlooks stop_.
    if (::poll(&p, 1, 20) <= 0) continue;
    // Larger than 48 bytes, so an overlong request is not cut to a valid length.
    std::array<uint8_t, 64> req{};
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(sock_.get(), req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n != 48 || req[0] != 0x23) continue;
    ++requests_;
    Mode mode;
    int64_t skew;
    {
      // Waiting releases mu_, but a later set() does not alter this answer.
      std::unique_lock lock(mu_);
      mode = mode_;
      skew = skew_;
      if (mode == Mode::Silent) continue;
      if (mode == Mode::Held) {
        released_cv_.wait(lock, [&] { return released_ || stop_; });
      } else if (delay_ > std::chrono::milliseconds::zero()) {
        released_cv_.wait_for(lock, delay_, [&] { return stop_.load(); });
      }
    }
    std::array<uint8_t, 48> reply{};
    reply[0] = 0x24;  // version 4, server
    uint32_t t = mode == Mode::ZeroTime
                     ? 0
                     : static_cast<uint32_t>(static_cast<int64_t>(ntp::local_unix_secs()) + skew + kNtpEra);
    reply[40] = static_cast<uint8_t>(t >> 24);
    reply[41] = static_cast<uint8_t>(t >> 16);
    reply[42] = static_cast<uint8_t>(t >> 8);
    reply[43] = static_cast<uint8_t>(t);
    // The seconds fill bytes 40 to 43, so 43 bytes lack the last one.
    size_t size = mode == Mode::Short ? 43 : reply.size();
    int out = mode == Mode::FromOtherPort ? other_.get() : sock_.get();
    ::sendto(out, reply.data(), size, 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

}  // namespace kov::testing
