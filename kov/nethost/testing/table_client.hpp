// Test support for the network host's tables: what a subscribed client receives, as short
// text per event.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kov/proto/testing/raw_client.hpp"

namespace kov::testing {

// The bytes of `s`, as a table takes them.
std::span<const uint8_t> bytes(const std::string& s);

// What a client received: "d<seq>:<data>" per data event, "eof<next>" per end, until
// nothing more comes within a short wait. Stream events are written by the buffer's own
// thread, so the first may take a while on a loaded machine: it is waited for up to
// `first` (give a short one where nothing should come). So is each event while fewer than
// `at_least` have come: a writer thread held back between events does not cut the list short.
std::vector<std::string> drain(RawClient& c, std::chrono::milliseconds first = std::chrono::milliseconds(3000),
                               std::chrono::milliseconds quiet = std::chrono::milliseconds(150),
                               size_t at_least = 0);

}  // namespace kov::testing
