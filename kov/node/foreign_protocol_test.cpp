// A network host under a broker refuses, in the TLS handshake, a connection for any
// protocol it does not offer: such a connection never reaches its tables.
#include "kov/nethost/nethost.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kov/base/crypto.hpp"
#include "kov/node/testing/two_nodes.hpp"
#include "kov/quic/quic.hpp"
#include "kov/runtime/runtime.hpp"

namespace kov {
namespace {

using namespace std::chrono_literals;
using testing::next_presence;
using testing::send_payload;
using testing::streams_of;
using testing::TwoNodes;
using testing::wait_stream;

// A bare QUIC endpoint of our own on its own runtime, dialling with any protocol name.
class ForeignDialer {
 public:
  ForeignDialer() {
    rt_ = std::move(Runtime::start(1, "kov-test-dial").value());
    quic::EndpointConfig cfg;
    crypto::random_bytes(cfg.secret);
    cfg.bind = {quic::Addr(asio::ip::make_address("127.0.0.1"), 0), quic::Addr(asio::ip::make_address("::1"), 0)};
    cfg.accept_incoming = false;
    ep_ = quic::Endpoint::bind(rt_->executor(), cfg).value();
  }
  ~ForeignDialer() {
    ep_.close(0, "");
    ep_ = quic::Endpoint();
  }

  // Dials the host at `addr_json` with `alpn`; the dial's error text, or "connected".
  std::string dial(const json::Value& addr_json, const std::string& alpn) {
    auto addr = EndpointAddr::json_decode(addr_json).value();
    std::vector<quic::Addr> to;
    for (const auto& t : addr.addrs)
      if (auto ip = t.ip()) to.push_back(*ip);
    const quic::KeyBytes id = addr.id.as_bytes();
    auto r = rt_->block_on(
        [](quic::Endpoint ep, quic::KeyBytes id, std::vector<quic::Addr> to,
           std::string alpn) -> asio::awaitable<std::string> {
          auto c = co_await ep.connect(id, to, alpn);
          if (!c) co_return c.error().text;
          c->close(0, "");
          co_return "connected";
        }(ep_, id, std::move(to), alpn),
        5s);
    return r.value_or("dial did not finish");
  }

 private:
  std::unique_ptr<Runtime> rt_;
  quic::Endpoint ep_;
};

TEST_F(TwoNodes, UnknownProtocolNeverEntersTheTables) {
  ASSERT_TRUE(b->send("net-presence-subscribe", json::encode(NetPresenceSubscribeReq{0})).has_value());
  const json::Value b_addr = status(*b).addr;
  ForeignDialer stranger;
  // The host offers only its own protocol names: TLS refuses any other in the handshake,
  // so the connection is never handed to the host at all.
  const std::string refused = "aborted by peer: the cryptographic handshake failed: ";
  const std::string no_protocol = refused + "No supported application protocol could be negotiated";
  struct Case {
    std::string alpn, error;
  };
  for (const auto& c : {Case{"kov-core/net/1", no_protocol}, Case{"kov-core/net", no_protocol},
                        Case{"kov-core/net/0/", no_protocol}, Case{"other/0", no_protocol}, Case{"h3", no_protocol},
                        Case{"", refused + "Decode error"}}) {
    EXPECT_EQ(stranger.dial(b_addr, c.alpn), c.error) << c.alpn;
  }
  EXPECT_EQ(status(*b).conn_count, 0u);
  EXPECT_TRUE(streams_of(*b).empty());

  // The host goes on serving: the first presence event b's client ever sees is a's
  // member connection, numbered 0, so none of the refused attempts was logged.
  NetDialed dialed = dial_b();
  const uint64_t sid = open(*a, dialed.conn_id);
  ASSERT_TRUE(a->send("net-stream-send", send_payload(sid, "still here", true)).has_value());
  auto up = next_presence(*b);
  ASSERT_TRUE(up.has_value());
  EXPECT_EQ(up->seq, 0u);
  EXPECT_EQ(up->kind, "connected");
  EXPECT_EQ(up->remote_id_hex, host_a->node_id_hex());
  auto far = wait_stream(*b, [](const NetStreamInfo& s) { return s.finished; });
  ASSERT_TRUE(far.has_value());
  EXPECT_EQ(far->remote_id_hex, host_a->node_id_hex());
  EXPECT_EQ(streams_of(*b).size(), 1u);
  EXPECT_EQ(status(*b).conn_count, 1u);
}

}  // namespace
}  // namespace kov
