// Test support: waiting, within a bound, for something another thread or process brings
// about.
#pragma once

#include <chrono>
#include <functional>

namespace kov::testing {

// Polls `holds` (every 10 ms) until it is true or `within` has passed; what it last gave.
bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds within = std::chrono::seconds(20));

}  // namespace kov::testing
