// A peer that never answers: a loopback UDP socket that takes every datagram and replies
// to none, and an endpoint address (a fresh id) that points at it. Dialling it waits
// until the dialler's own time limit.
#pragma once

#include "kov/base/fd.hpp"
#include "kov/endpoint/endpoint.hpp"

namespace kov::testing {

struct SilentPeer {
  UniqueFd sock;      // open while the value lives
  EndpointAddr addr;  // empty addrs when the socket could not be made
};

SilentPeer silent_peer();

}  // namespace kov::testing
