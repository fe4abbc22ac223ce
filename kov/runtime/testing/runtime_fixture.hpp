// A test fixture with a runtime of its own, started before each test. The runtime goes
// with the fixture, after the members of a fixture derived from this one, so whatever
// those hold on the runtime (endpoints, streams) is dropped before its context is.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kov/runtime/runtime.hpp"

namespace kov::testing {

class RuntimeTest : public ::testing::Test {
 protected:
  // A runtime of `threads` workers named `name`.
  explicit RuntimeTest(std::string name = "kov-test", unsigned threads = 2);
  // Starts the runtime; a runtime that cannot start fails the test.
  void SetUp() override;

  std::unique_ptr<Runtime> rt_;

 private:
  std::string name_;
  unsigned threads_;
};

}  // namespace kov::testing
