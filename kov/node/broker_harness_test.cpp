// The broker harness: what it stops before it goes.
#include "kov/broker/testing/broker_harness.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "kov/base/env.hpp"
#include "kov/node/testing/two_nodes.hpp"
#include "kov/nethost/nethost.hpp"

namespace kov {
namespace {

using namespace std::chrono_literals;
using testing::BrokerHarness;
using testing::err_text;
using testing::loopback_host;
using testing::send_payload;
using testing::wait_stream;

// The threads of this process now whose name is `name`.
size_t threads_named(std::string_view name) {
  size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string got;
    if (std::getline(comm, got) && got == name) ++n;
  }
  return n;
}

// A harness that ends stops the brokers it served and drops them with their network hosts
// before the test ends: no host is left receiving packets while the process exits.
TEST(BrokerHarnessEnd, StopsItsBrokersAndTheirHosts) {
  env::set("KOV_NTP_SERVER", "off");
  const size_t runtimes_before = threads_named("kov-broker-net");
  std::weak_ptr<QuicNetHost> weak_a, weak_b;
  {
    BrokerHarness harness;
    env::set("KOV_HOME", (harness.dir().path() / "home").string());
    auto a = loopback_host();
    auto b = loopback_host();
    ASSERT_TRUE(a && b);
    weak_a = a;
    weak_b = b;
    harness.start(std::move(a), "end-a");
    harness.start(std::move(b), "end-b", "home-b");
    auto ca = harness.client("end-a");
    auto cb = harness.client("end-b");
    ASSERT_TRUE(ca && cb);
    // Both hosts are connected and b's client follows a stream from a.
    NetDialReq req;
    req.addr = json::decode<NetStatusReply>(cb->request("net-status", nullptr, "net-status-reply").payload)->addr;
    auto dialed = ca->request("net-dial", json::encode(req), "net-dialed");
    ASSERT_EQ(dialed.kind, "net-dialed") << err_text(dialed);
    NetStreamOpenReq open_req;
    open_req.conn_id = json::decode<NetDialed>(dialed.payload)->conn_id;
    const uint64_t sid = json::decode<NetStreamOpened>(
                             ca->request("net-stream-open", json::encode(open_req), "net-stream-opened").payload)
                             ->stream_id;
    ASSERT_TRUE(ca->send("net-stream-send", send_payload(sid, "held", false)).has_value());
    auto far = wait_stream(*cb, [](const NetStreamInfo& s) { return !s.initiated_locally && s.next_seq > 0; });
    ASSERT_TRUE(far.has_value());
    ASSERT_TRUE(cb->send("net-stream-subscribe", json::encode(NetStreamSubscribeReq{far->stream_id, 0})));
  }
  EXPECT_TRUE(weak_a.expired());
  EXPECT_TRUE(weak_b.expired());
  // The runtimes' threads were joined; a joined thread's entry in /proc may linger a moment.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (threads_named("kov-broker-net") != runtimes_before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(threads_named("kov-broker-net"), runtimes_before);
}

}  // namespace
}  // namespace kov
