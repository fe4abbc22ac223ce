/*
 * Polls a condition against a steady-clock deadline, testing it before looking at the time, so
 * even a zero bound tests once.
 */
#include "kov/base/testing/eventually.hpp"

#include <thread>

namespace kov::testing {

bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace kov::testing
