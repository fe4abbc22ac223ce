// A test fixture with a runtime of its own, started before each test. The runtime goes
// with the fixture, after the members of a fixture derived from this one, so whatever
// those hold on the runtime (endpoints, streams) is dropped before its context is.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "kov/runtime/runtime.hpp"

namespace kov::testing {

class RuntimeTest : public ::testing::Test {
 protected:
  // A runtime of `threads` workers named `name`.
  explicit RuntimeTest(std::string name = "kov-test", unsigned threads = 2);
  // Starts the runtime; a runtime that cannot start fails the test.
  void SetUp() override;

  // Runs `a` on the runtime to its end; work not done within `bound` fails the test and
  // ends the process, since the work may still be using what the test holds.
  template <class T>
  T run(asio::awaitable<T> a, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    auto r = rt_->block_on(std::move(a), bound);
    if (!r) {
      ADD_FAILURE() << "timed out";
      std::abort();
    }
    return std::move(*r);
  }

  std::unique_ptr<Runtime> rt_;

 private:
  std::string name_;
  unsigned threads_;
};

}  // namespace kov::testing
