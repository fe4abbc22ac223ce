/*
 * Stores the settings at construction and starts the runtime in SetUp, where a failed ASSERT_TRUE
 * makes gtest skip the test body.
 */
#include "kov/runtime/testing/runtime_fixture.hpp"

#include <utility>

namespace kov::testing {

RuntimeTest::RuntimeTest(std::string name, unsigned threads) : name_(std::move(name)), threads_(threads) {}

void RuntimeTest::SetUp() {
  auto rt = Runtime::start(threads_, name_);
  ASSERT_TRUE(rt) << rt.error().text;
  rt_ = std::move(*rt);
}

}  // namespace kov::testing
