// The network commands of the broker, carried out through its NetHost on the calling
// connection's thread. Each decodes its payload (a failure names the command: "bad
// net-dial payload: {}"), answers "net disabled…" when the broker has no host, calls the
// host and replies itself through connwriter::send_event; the returned message becomes the
// connection's "error" event. "net-dial", "net-stream-open" and "net-stream-send" with an
// op_id run through the effect journal under the key (0, op_id), kinds "net-dial" and
// "net-send": the three share one space of operation ids and survive restarts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "kov/base/json.hpp"
#include "kov/broker/broker.hpp"

namespace kov::broker {

// "net-status": "net-status-reply"; without a host enabled false, addr null, count 0.
Handled<> handle_net_status(Broker& b, const ConnWriterPtr& conn);
// "net-dial": "net-dialed".
Handled<> handle_net_dial(Broker& b, const json::Value& payload, const ConnWriterPtr& conn);
// "net-dial-loopback": "net-dialed" with the node's connection to itself.
Handled<> handle_net_dial_loopback(Broker& b, const ConnWriterPtr& conn);
// "pair-join": "pair-joined", whether the join succeeded or not.
Handled<> handle_pair_join(Broker& b, const json::Value& payload, const ConnWriterPtr& conn);
// "net-stream-open": "net-stream-opened".
Handled<> handle_net_stream_open(Broker& b, const json::Value& payload, const ConnWriterPtr& conn);
// "net-stream-send": "net-sent" only when the command carries an op_id.
Handled<> handle_net_stream_send(Broker& b, const json::Value& payload, const ConnWriterPtr& conn);
// Memory a connection keeps for the bytes of its "net-stream-send"s.
struct StreamSendScratch {
  static constexpr size_t kKept = size_t{1} << 20;  // more is given back after the command
  std::unique_ptr<uint8_t[]> bytes;
  size_t size = 0;
};
// "net-stream-send" read from the body of its frame without parsing it, when the body
// has the plain form fastwire::peek_net_stream_send reads and its data decodes: the same
// outcome as handle_net_stream_send of the envelope the body holds, the bytes decoded
// into `scratch`. Nothing (and nothing done) for any other body: parse it then.
std::optional<Handled<>> handle_net_stream_send_body(Broker& b, std::string_view body, StreamSendScratch& scratch,
                                                     const ConnWriterPtr& conn);
// "net-streams": "net-streams-reply" in the host's order.
Handled<> handle_net_streams(Broker& b, const ConnWriterPtr& conn);
// "net-stream-subscribe": no reply (the host replays the stream); returns the stream id.
Handled<uint64_t> handle_net_stream_subscribe(Broker& b, const json::Value& payload, const ConnWriterPtr& conn);
// "net-presence-subscribe": no reply (the host replays presence events).
Handled<> handle_net_presence_subscribe(Broker& b, const json::Value& payload, const ConnWriterPtr& conn);

}  // namespace kov::broker
