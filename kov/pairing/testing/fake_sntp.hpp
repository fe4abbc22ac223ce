// A UDP time server on 127.0.0.1 for tests of the ceremony clock (point KOV_NTP_SERVER at
// address()). It answers each request whose first byte is 0x23 with a 48-byte reply whose
// transmit seconds are the local clock plus `skew` at the moment it answers, or as the
// mode says; an answer may be put off by a delay, or held until release().
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "kov/base/fd.hpp"

namespace kov::testing {

class FakeSntp {
 public:
  enum class Mode {
    Answer,         // the time, `skew` seconds off, after the delay
    ZeroTime,       // transmit seconds 0
    Short,          // 43 bytes
    FromOtherPort,  // the right reply from another port
    Silent,         // no reply
    Held,           // the time, once release() is called
  };

  FakeSntp();
  ~FakeSntp();
  FakeSntp(const FakeSntp&) = delete;
  FakeSntp& operator=(const FakeSntp&) = delete;

  // "127.0.0.1:<port>"
  std::string address() const;
  void set(Mode mode, int64_t skew = 0, std::chrono::milliseconds delay = std::chrono::milliseconds::zero());
  // Requests taken (those with a good first byte).
  int requests() const { return requests_; }
  void release();

 private:
  void serve();

  UniqueFd sock_, other_;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable released_cv_;
  bool released_ = false;                             // guarded by mu_
  Mode mode_ = Mode::Answer;                          // guarded by mu_
  int64_t skew_ = 0;                                  // guarded by mu_
  std::chrono::milliseconds delay_{0};                // guarded by mu_
  std::atomic<int> requests_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kov::testing
