// Network hosts driven through brokers, for the tests that do so: QUIC hosts on loopback,
// the net commands and events as a raw client sees them, and TwoNodes, the fixture of two
// nodes in the test process, each a QUIC host under a broker, each driven by a client.
//
// Every wait here has a bound (10 s unless given); what does not come in time is an empty
// result, which the test's own assertions then fail on.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kov/broker/testing/broker_harness.hpp"
#include "kov/nethost/nethost.hpp"
#include "kov/proto/msg.hpp"
#include "kov/proto/testing/raw_client.hpp"

namespace kov::testing {

// A QUIC network host on loopback with a fresh identity, not published; none (and a
// failed expectation) when it cannot bind.
std::shared_ptr<QuicNetHost> loopback_host();

// The "error" event's message, or a text naming the kind of a frame that is not one.
std::string err_text(const Envelope& env);

// What a client received on a stream: every data byte, the seqs seen, and the end.
struct Received {
  std::string bytes;
  std::vector<uint64_t> seqs;
  std::optional<uint64_t> eof_next_seq;
};
// Reads the stream's "net-stream-data" and "net-stream-eof" events (of a subscription the
// client made) until the end or the timeout, dropping other frames.
Received read_stream(RawClient& c, uint64_t stream_id, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The streams the client's broker lists ("net-streams").
std::vector<NetStreamInfo> streams_of(RawClient& c);
// Polls "net-streams" until `pred` holds for some stream.
std::optional<NetStreamInfo> wait_stream(RawClient& c, const std::function<bool(const NetStreamInfo&)>& pred,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
// The next "net-presence-event", dropping other frames.
std::optional<NetPresenceEvent> next_presence(RawClient& c,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The payload of "net-stream-send": `data` on `stream`, with its end when `finish`.
json::Value send_payload(uint64_t stream, std::string_view data, bool finish,
                         std::optional<uint64_t> op = std::nullopt);

// Two nodes in this process, node-a and node-b (the latter on home "home-b"): each a QUIC
// host on loopback under a broker, each driven by a client, with KOV_HOME in the
// harness's directory and the SNTP clock off.
class TwoNodes : public ::testing::Test {
 protected:
  void SetUp() override;

  NetStatusReply status(RawClient& c);
  // a dials b by the address b reports; the connection id on a.
  NetDialed dial_b(std::optional<uint64_t> op = std::nullopt);
  // Opens a stream on the client's connection `conn_id`; its id.
  uint64_t open(RawClient& c, uint64_t conn_id, std::optional<uint64_t> op = std::nullopt);
  // a dials b, opens a stream and sends `text` with its end; the stream as b lists it once
  // the end has arrived.
  std::optional<NetStreamInfo> send_to_b(std::string_view text);

  BrokerHarness harness;
  std::shared_ptr<QuicNetHost> host_a, host_b;
  std::unique_ptr<RawClient> a, b;
};

}  // namespace kov::testing
