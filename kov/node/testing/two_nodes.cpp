/*
 * Runs two brokers in one harness, each with its own loopback network host and client, and gives
 * tests the steps to move data between them. The usual path is to ask b for its address, dial it
 * from a, open a stream on that connection and send base64 data over it. The other side is then
 * observed either through the frames pushed to its client or by polling its list of streams. The
 * frame readers consume what they pass over, so the order in which a test calls them matters.
 */
#include "kov/node/testing/two_nodes.hpp"

#include <thread>
#include <utility>

#include "kov/base/base64.hpp"
#include "kov/base/env.hpp"
#include "kov/node/node.hpp"

namespace kov::testing {

using namespace std::chrono_literals;

std::shared_ptr<QuicNetHost> loopback_host() {
  auto h = node::bind_host(/*publish=*/false);
  EXPECT_TRUE(h.has_value()) << h.error().text;
  return h ? *h : nullptr;
}

std::string err_text(const Envelope& env) {
  auto m = error_message(env);
  return m ? *m : "(not an error: " + env.kind + ")";
}

Received read_stream(RawClient& c, uint64_t stream_id, std::chrono::milliseconds timeout) {
  Received r;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // One deadline bounds the whole read, however many frames arrive. If it passes or next() gives
  // nothing, eof_next_seq stays empty, which tells the caller that the bytes may be incomplete.
  while (!r.eof_next_seq && std::chrono::steady_clock::now() < deadline) {
    auto env = c.next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    if (!env) break;
    if (env->kind == "net-stream-data") {
      auto d = json::decode<NetStreamData>(env->payload);
      // Frames of other streams are taken off the client and lost, so two streams whose frames
      // interleave cannot be read one after the other.
      if (!d || d->stream_id != stream_id) continue;
      auto raw = base64::decode(d->data_b64);
      r.bytes.append(raw->begin(), raw->end());
      r.seqs.push_back(d->seq);
    } else if (env->kind == "net-stream-eof") {
      auto e = json::decode<NetStreamEof>(env->payload);
      if (e && e->stream_id == stream_id) r.eof_next_seq = e->next_seq;
    }
  }
  return r;
}

std::vector<NetStreamInfo> streams_of(RawClient& c) {
  auto env = c.request("net-streams", nullptr, "net-streams-reply");
  auto r = json::decode<NetStreamsReply>(env.payload);
  return r ? r->streams : std::vector<NetStreamInfo>{};
}

std::optional<NetStreamInfo> wait_stream(RawClient& c, const std::function<bool(const NetStreamInfo&)>& pred,
                                         std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& s : streams_of(c)) {
      if (pred(s)) return s;
    }
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

std::optional<NetPresenceEvent> next_presence(RawClient& c, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Frames of other kinds are dropped while waiting, so stream data that arrives before the event
  // is gone afterwards.
  while (std::chrono::steady_clock::now() < deadline) {
    auto env = c.next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    if (!env) break;
    if (env->kind == "net-presence-event") return json::decode<NetPresenceEvent>(env->payload).value();
  }
  return std::nullopt;
}

json::Value send_payload(uint64_t stream, std::string_view data, bool finish, std::optional<uint64_t> op) {
  NetStreamSendReq req;
  req.stream_id = stream;
  req.data_b64 = base64::encode(data);
  req.op_id = op;
  req.finish = finish;
  return json::encode(req);
}

void TwoNodes::SetUp() {
  // The environment is set before the hosts are bound and the brokers started, so both are created
  // under these values.
  env::set("KOV_NTP_SERVER", "off");
  env::set("KOV_HOME", (harness.dir().path() / "home").string());
  host_a = loopback_host();
  host_b = loopback_host();
  ASSERT_TRUE(host_a && host_b);
  harness.start(host_a, "node-a");
  harness.start(host_b, "node-b", "home-b");
  a = harness.client("node-a");
  b = harness.client("node-b");
  ASSERT_TRUE(a && b);
}

NetStatusReply TwoNodes::status(RawClient& c) {
  auto env = c.request("net-status", nullptr, "net-status-reply");
  return json::decode<NetStatusReply>(env.payload).value();
}

NetDialed TwoNodes::dial_b(std::optional<uint64_t> op) {
  NetDialReq req;
  // b gives its address through its own client: the hosts are bound without publishing, so a has
  // to be handed it.
  req.addr = status(*b).addr;
  req.op_id = op;
  auto env = a->request("net-dial", json::encode(req), "net-dialed");
  EXPECT_EQ(env.kind, "net-dialed") << err_text(env);
  return json::decode<NetDialed>(env.payload).value_or(NetDialed{});
}

uint64_t TwoNodes::open(RawClient& c, uint64_t conn_id, std::optional<uint64_t> op) {
  NetStreamOpenReq req;
  req.conn_id = conn_id;
  req.op_id = op;
  auto env = c.request("net-stream-open", json::encode(req), "net-stream-opened");
  EXPECT_EQ(env.kind, "net-stream-opened") << err_text(env);
  return json::decode<NetStreamOpened>(env.payload).value_or(NetStreamOpened{}).stream_id;
}

std::optional<NetStreamInfo> TwoNodes::send_to_b(std::string_view text) {
  NetDialed dialed = dial_b();
  EXPECT_NE(dialed.conn_id, 0u);
  // Stops here because a conn_id of 0 is treated as no connection, and opening a stream on it
  // would only add a second failure.
  if (dialed.conn_id == 0) return std::nullopt;
  const uint64_t sid = open(*a, dialed.conn_id);
  // Data and finish travel in one request, and its reply is not awaited; arrival is judged on b's
  // side.
  EXPECT_TRUE(a->send("net-stream-send", send_payload(sid, text, true)).has_value());
  // The first finished stream on b matches, whichever it is, so b should have no finished stream
  // from earlier in the test.
  return wait_stream(*b, [](const NetStreamInfo& s) { return s.finished; });
}

}  // namespace kov::testing
