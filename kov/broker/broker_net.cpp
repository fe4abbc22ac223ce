/*
 * Carries out the network commands of a broker connection by checking the request, calling the
 * network host and sending the answer to the client. Checks run in a fixed order, payload first
 * and host second, and a failure goes back as text for the caller to send as an error event.
 * Dialing, opening a stream and sending take an optional op_id; with one, the effect runs through
 * the journal, so that a repeated command is answered without being carried out again. What a dial
 * or an open produced is recorded with the host under that op_id and read back for the reply.
 */
#include "kov/broker/broker_net.hpp"

#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kov/base/base64.hpp"
#include "kov/proto/fastwire.hpp"
#include "kov/proto/msg.hpp"

namespace kov::broker {
namespace {

constexpr std::string_view kDisabledLong = "net disabled: this broker was bound without a network host";
constexpr std::string_view kDisabled = "net disabled";

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace

// A broker without a host is no error here: the client still gets a reply, with the record's
// defaults left in place.
Handled<> handle_net_status(Broker& b, const ConnWriterPtr& conn) {
  NetStatusReply r;
  if (NetHost* net = b.net()) {
    r.enabled = true;
    r.node_id_hex = net->node_id_hex();
    r.addr = net->local_addr();
    r.conn_count = net->conn_count();
  }
  reply(*conn, r);
  return {};
}

Handled<> handle_net_dial(Broker& b, const json::Value& payload, const ConnWriterPtr& conn) {
  auto req = decode_command<NetDialReq>(payload);
  if (!req) return std::unexpected(std::move(req.error()));
  NetHost* net = b.net();
  if (!net) return fail(std::string(kDisabledLong));
  auto addr = net->decode_addr(req->addr);
  if (!addr) return fail(fmt::format("bad net-dial addr: {}", addr.error()));

  // Without an op_id nothing is journaled, so sending the same command twice dials twice; the
  // event then carries no op and always says applied.
  if (!req->op_id) {
    auto dialed = net->dial(**addr);
    if (!dialed) return fail(dialed.error().text);
    json::Value remote_addr = net->conn_remote_addr(dialed->conn_id);
    connwriter::send_event(*conn, msg::net_dialed_event(dialed->conn_id, std::move(dialed->remote_id_hex), std::nullopt, true,
                                            std::move(remote_addr)));
    return {};
  }

  const uint64_t op = *req->op_id;
  // The new connection's id is recorded inside the journaled step, because a repeat skips this
  // lambda and has only that record to answer from.
  auto run = b.journal().run(0, op, EffectKind::NetDial, [&]() -> Status {
    auto dialed = net->dial(**addr);
    if (!dialed) return std::unexpected(dialed.error());
    net->record_dial_op(op, dialed->conn_id);
    return {};
  });
  if (!run) return fail(fmt::format("net-dial failed: {}", run.error().text));
  // First run and repeat both read the id back here. If op 7 dialed connection 3, the first answer
  // is connection 3 with applied true, and a repeat gives connection 3 with applied false.
  auto conn_id = net->dial_op_conn(op);
  // The journal can know an op whose connection the host no longer holds. Dialing again under the
  // same op would be skipped, hence the advice to take a fresh op_id.
  if (!conn_id)
    return fail(
        "net-dial op already applied but its connection is no longer held (broker restarted); retry with a fresh "
        "op_id");
  auto remote_id = net->conn_remote_id(*conn_id);
  if (!remote_id) return fail("dialed connection missing from the conn table");
  connwriter::send_event(*conn, msg::net_dialed_event(*conn_id, std::move(*remote_id), op, *run == EffectOutcome::Applied,
                                          net->conn_remote_addr(*conn_id)));
  return {};
}

Handled<> handle_net_dial_loopback(Broker& b, const ConnWriterPtr& conn) {
  NetHost* net = b.net();
  if (!net) return fail(std::string(kDisabledLong));
  // The loopback dial has no failure to report, and its event carries a null remote address.
  NetConn self = net->dial_loopback();
  connwriter::send_event(*conn, msg::net_dialed_event(self.conn_id, std::move(self.remote_id_hex), std::nullopt, true, nullptr));
  return {};
}

namespace {

// The reply's class of each failure case, in the order of PairJoinError::Case.
std::string_view pair_join_class(PairJoinError::Case c) {
  // There is no default label, so a compiler that checks enum switches can point out a case added
  // later; the return below covers values outside the enumerators.
  switch (c) {
    case PairJoinError::Case::NoSeedHolder: return "no-seed-holder";
    case PairJoinError::Case::WrongCode: return "wrong-code";
    case PairJoinError::Case::Busy: return "rate-limited";
    case PairJoinError::Case::UnknownSubnet: return "unknown-subnet";
    case PairJoinError::Case::ClockSkew: return "clock-skew";
    case PairJoinError::Case::Other: return "other";
  }
  return "other";
}

}  // namespace

Handled<> handle_pair_join(Broker& b, const json::Value& payload, const ConnWriterPtr& conn) {
  auto req = decode_command<PairJoinReq>(payload);
  if (!req) return std::unexpected(std::move(req.error()));
  NetHost* net = b.net();
  if (!net) return fail(std::string(kDisabledLong));
  // Owns the decoded address until the join has returned, as the host gets only a raw pointer; it
  // stays null when the request names no responder.
  std::unique_ptr<NetAddr> responder;
  if (req->responder_addr) {
    auto addr = net->decode_addr(*req->responder_addr);
    if (!addr) return fail(fmt::format("bad pair-join responder_addr: {}", addr.error()));
    responder = std::move(*addr);
  }
  // A refused join is an ordinary reply with ok false and a class the client can act on. Only a
  // bad payload, a bad address or a missing host becomes an error event.
  auto joined = net->pair_join(req->subnet, req->code, responder.get());
  PairJoinReply r;
  if (joined) {
    r.ok = true;
    r.detail = std::move(*joined);
  } else {
    r.ok = false;
    r.class_ = std::string(pair_join_class(joined.error().kind()));
    if (joined.error().kind() == PairJoinError::Case::Busy) r.retry_after_secs = joined.error().retry_after_secs();
    r.detail = joined.error().message();
  }
  reply(*conn, r);
  return {};
}

Handled<> handle_net_stream_open(Broker& b, const json::Value& payload, const ConnWriterPtr& conn) {
  auto req = decode_command<NetStreamOpenReq>(payload);
  if (!req) return std::unexpected(std::move(req.error()));
  NetHost* net = b.net();
  if (!net) return fail(std::string(kDisabled));

  if (!req->op_id) {
    auto stream = net->open_stream(req->conn_id);
    if (!stream) return fail(stream.error().text);
    reply(*conn, NetStreamOpened{*stream, req->conn_id, std::nullopt, true});
    return {};
  }

  const uint64_t op = *req->op_id;
  // Same scheme as the journaled dial: the stream id is recorded under the op within the step,
  // then looked up for the reply, so a repeat names the stream opened the first time.
  auto run = b.journal().run(0, op, EffectKind::NetSend, [&]() -> Status {
    auto stream = net->open_stream(req->conn_id);
    if (!stream) return std::unexpected(stream.error());
    net->record_stream_op(op, *stream);
    return {};
  });
  if (!run) return fail(fmt::format("net-stream-open failed: {}", run.error().text));
  auto stream = net->stream_op_stream(op);
  if (!stream)
    return fail(
        "stream-open op already applied but its stream is no longer held (broker restarted); retry with a fresh "
        "op_id");
  reply(*conn, NetStreamOpened{*stream, req->conn_id, op, *run == EffectOutcome::Applied});
  return {};
}

namespace {

// "net-stream-send" from its decoded bytes on: the host's send, through the journal when
// the command carries an op_id.
Handled<> send_stream_bytes(Broker& b, uint64_t stream_id, std::span<const uint8_t> bytes, std::optional<uint64_t> op_id,
                            bool finish, const ConnWriterPtr& conn) {
  NetHost* net = b.net();
  if (!net) return fail(std::string(kDisabled));

  // A send without an op_id is silent on success: the client hears back only if it fails.
  if (!op_id) {
    if (auto st = net->send(stream_id, bytes, finish); !st) return fail(st.error().text);
    return {};
  }

  const uint64_t op = *op_id;
  // A repeated op does not send its bytes again; the reply still comes, with applied false.
  auto run = b.journal().run(0, op, EffectKind::NetSend, [&]() -> Status { return net->send(stream_id, bytes, finish); });
  if (!run) return fail(fmt::format("net-stream-send failed: {}", run.error().text));
  reply(*conn, NetSent{stream_id, op, *run == EffectOutcome::Applied});
  return {};
}

}  // namespace

Handled<> handle_net_stream_send(Broker& b, const json::Value& payload, const ConnWriterPtr& conn) {
  auto req = decode_command<NetStreamSendReq>(payload);
  if (!req) return std::unexpected(std::move(req.error()));
  auto bytes = base64::decode(req->data_b64);
  if (!bytes) return fail(fmt::format("bad net-stream-send base64: {}", bytes.error()));
  return send_stream_bytes(b, req->stream_id, *bytes, req->op_id, req->finish, conn);
}

// An empty optional means the command was not taken and the caller must parse the body as JSON. A
// filled one, success or error, means it is finished. Both empty returns come before the send, so
// falling back can never send the data twice.
std::optional<Handled<>> handle_net_stream_send_body(Broker& b, std::string_view body, StreamSendScratch& scratch,
                                                     const ConnWriterPtr& conn) {
  auto req = fastwire::peek_net_stream_send(body);
  if (!req) return std::nullopt;
  // Four base64 characters give at most three bytes: 8 characters need room for 6.
  const size_t room = req->data_b64.size() / 4 * 3;
  // The buffer only grows here and is reused by later commands of the connection. Its memory
  // starts uninitialized, which is fine because only the first *n bytes, those just decoded, are
  // passed on.
  if (scratch.size < room) {
    scratch.bytes = std::make_unique_for_overwrite<uint8_t[]>(room);
    scratch.size = room;
  }
  // A text that does not decode may still be a valid command (an escape in the string)
  // or fail otherwise: the parse says which.
  auto n = base64::decode_to(req->data_b64, std::span(scratch.bytes.get(), scratch.size));
  if (!n) return std::nullopt;
  auto r = send_stream_bytes(b, req->stream_id, std::span<const uint8_t>(scratch.bytes.get(), *n), req->op_id,
                             req->finish, conn);
  // A rare large command's buffer is given back.
  if (scratch.size > StreamSendScratch::kKept) scratch = StreamSendScratch{};
  return r;
}

Handled<> handle_net_streams(Broker& b, const ConnWriterPtr& conn) {
  NetHost* net = b.net();
  if (!net) return fail(std::string(kDisabled));
  reply(*conn, NetStreamsReply{net->list_streams()});
  return {};
}

// Returns the stream id so that the connection loop can record it and unsubscribe at clean-up; a
// failed subscription returns no id and leaves nothing to undo.
Handled<uint64_t> handle_net_stream_subscribe(Broker& b, const json::Value& payload, const ConnWriterPtr& conn) {
  auto req = decode_command<NetStreamSubscribeReq>(payload);
  if (!req) return std::unexpected(std::move(req.error()));
  NetHost* net = b.net();
  if (!net) return fail(std::string(kDisabled));
  if (auto st = net->subscribe_stream(req->stream_id, conn, req->from_seq); !st) return fail(st.error().text);
  return req->stream_id;
}

// No id is returned, as presence is unsubscribed by connection alone: the caller only notes that
// it succeeded.
Handled<> handle_net_presence_subscribe(Broker& b, const json::Value& payload, const ConnWriterPtr& conn) {
  auto req = decode_command<NetPresenceSubscribeReq>(payload);
  if (!req) return std::unexpected(std::move(req.error()));
  NetHost* net = b.net();
  if (!net) return fail(std::string(kDisabled));
  if (auto st = net->subscribe_presence(conn, req->from_seq); !st) return fail(st.error().text);
  return {};
}

}  // namespace kov::broker
