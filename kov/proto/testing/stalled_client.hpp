// A client connection that does not read, as the network host's subscribers see it: the
// writer end of a socketpair whose other end is held unread until the test hands it to a
// RawClient (or drops it, which makes every blocked and later write fail).
#pragma once

#include <string>

#include "kov/proto/connwriter.hpp"
#include "kov/proto/transport.hpp"

namespace kov::testing {

// The kind of the frames a full client's socket is filled with; readers skip them.
inline constexpr std::string_view kFillerKind = "test-filler";

struct StalledClient {
  ConnWriterPtr writer;
  LocalStream far;  // the client's end, not read
};

// With `full`, the socket is filled up front with whole "test-filler" frames (the last one
// possibly begun and kept by the writer, which finishes it before its next frame), so the
// very next frame written to it waits until the far end is read or dropped.
StalledClient stalled_client(bool full);

}  // namespace kov::testing
