// Nodes in processes of their own that dial a peer once per operation, as a child polling
// its parent for releases does, for far more operations than the bounds on connections: no
// dial is refused, the connections between them come back to the few idle ones a node
// keeps, their memory comes back, and a connection in use is never closed for idleness.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kov/base/env.hpp"
#include "kov/broker/testing/broker_harness.hpp"
#include "kov/nethost/nethost.hpp"
#include "kov/node/testing/net_node.hpp"
#include "kov/node/testing/two_nodes.hpp"
#include "kov/proto/msg.hpp"
#include "kov/proto/testing/raw_client.hpp"

namespace kov {
namespace {

using namespace std::chrono_literals;
using testing::BrokerHarness;
using testing::err_text;
using testing::NetNodeProcess;
using testing::RawClient;
using testing::send_payload;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

double rss_mib(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

uint64_t conn_count(RawClient& c) {
  auto st = c.request("net-status", nullptr, "net-status-reply");
  return json::decode<NetStatusReply>(st.payload).value().conn_count;
}

json::Value addr_of(RawClient& c) {
  auto st = c.request("net-status", nullptr, "net-status-reply");
  return json::decode<NetStatusReply>(st.payload).value().addr;
}

// One operation as a polling node does it: a dial of its own, a stream on it, a query sent
// and the stream's end; the dial and the send carry operation ids 2 * `op` and the next
// one. Empty when every step succeeded, else what failed.
std::string poll_once(RawClient& c, const json::Value& addr, uint64_t op) {
  NetDialReq dial;
  dial.addr = addr;
  dial.op_id = 2 * op;
  auto dialed = c.request("net-dial", json::encode(dial), "net-dialed");
  if (dialed.kind != "net-dialed") return "dial: " + err_text(dialed);
  NetStreamOpenReq open;
  open.conn_id = json::decode<NetDialed>(dialed.payload).value().conn_id;
  auto opened = c.request("net-stream-open", json::encode(open), "net-stream-opened");
  if (opened.kind != "net-stream-opened") return "open: " + err_text(opened);
  const uint64_t sid = json::decode<NetStreamOpened>(opened.payload).value().stream_id;
  auto sent = c.request("net-stream-send", send_payload(sid, "query", true, 2 * op + 1), "net-sent");
  if (sent.kind != "net-sent") return "send: " + err_text(sent);
  return {};
}

// Waits until both clients' nodes hold at most `n` connections.
bool settle_to(RawClient& a, RawClient& b, uint64_t n, std::chrono::seconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (conn_count(a) <= n && conn_count(b) <= n) return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

// 2,000 operations in a row (600 under a sanitizer, still past the bound on one peer's
// connections) all succeed; afterwards both nodes hold no more than the idle connections
// kept (and the one in use), and their memory is back near where it was after the first
// hundred. A connection carrying a subscribed open stream through all of it stays and
// serves; one dialed and left idle alone afterwards stays.
TEST(NetNodePolling, ANodeThatDialsOncePerOperationIsNeverShutOut) {
  BrokerHarness harness;
  env::set("KOV_NTP_SERVER", "off");
  NetNodeProcess parent_node(harness.dir().path() / "parent", "poll-parent");
  NetNodeProcess child_node(harness.dir().path() / "child", "poll-child");
  ASSERT_TRUE(parent_node.serve());
  ASSERT_TRUE(child_node.serve());
  RawClient& parent = parent_node.client();
  RawClient& child = child_node.client();
  const json::Value addr = addr_of(parent);

  // The connection in use: an open stream the parent's client follows.
  NetDialReq dial;
  dial.addr = addr;
  auto dialed = child.request("net-dial", json::encode(dial), "net-dialed");
  ASSERT_EQ(dialed.kind, "net-dialed") << err_text(dialed);
  NetStreamOpenReq open;
  open.conn_id = json::decode<NetDialed>(dialed.payload).value().conn_id;
  auto opened = child.request("net-stream-open", json::encode(open), "net-stream-opened");
  ASSERT_EQ(opened.kind, "net-stream-opened") << err_text(opened);
  const uint64_t kept_sid = json::decode<NetStreamOpened>(opened.payload).value().stream_id;
  ASSERT_EQ(child.request("net-stream-send", send_payload(kept_sid, "hello", false, 1), "net-sent").kind, "net-sent");
  auto far_row = testing::wait_stream(parent, [](const NetStreamInfo& s) { return !s.initiated_locally; });
  ASSERT_TRUE(far_row.has_value());
  ASSERT_TRUE(parent.send("net-stream-subscribe", json::encode(NetStreamSubscribeReq{far_row->stream_id, 0})));

  const int ops = kSanitized ? 600 : 2000;
  double parent_base = 0, child_base = 0;
  for (int i = 0; i < ops; ++i) {
    const std::string failed = poll_once(child, addr, 1000 + i);
    ASSERT_EQ(failed, "") << "operation " << i;
    if (i == 99) {
      parent_base = rss_mib(parent_node.pid());
      child_base = rss_mib(child_node.pid());
    }
  }
  // The idle ones beyond those kept close once quiet for the operation bound.
  EXPECT_TRUE(settle_to(parent, child, QuicNetHost::kIdleConnsPerPeer + 1, 40s))
      << conn_count(parent) << " and " << conn_count(child) << " connections";
  if (!kSanitized) {
    // The trim of an idle process gives back the memory freed. What stays is the stream
    // rows, which outlive their connections (2,000 finished rows here, within
    // kFinishedRowsPerHost), and the allocator's pages that they keep in use: 14-16 MiB
    // above the reading after the first hundred, where a connection held per operation
    // came to some 150 MiB.
    std::this_thread::sleep_for(3s);
    EXPECT_LT(rss_mib(parent_node.pid()), parent_base + 24) << "after the first hundred: " << parent_base;
    EXPECT_LT(rss_mib(child_node.pid()), child_base + 24) << "after the first hundred: " << child_base;
  }

  // The connection in use served through it all (the requests above took the frames of the
  // first bytes: the stream is followed afresh from its start).
  ASSERT_TRUE(parent.send("net-stream-subscribe", json::encode(NetStreamSubscribeReq{far_row->stream_id, 0})));
  ASSERT_EQ(child.request("net-stream-send", send_payload(kept_sid, " again", true, 2), "net-sent").kind, "net-sent");
  testing::Received r = testing::read_stream(parent, far_row->stream_id);
  EXPECT_EQ(r.bytes, "hello again");

  // One more connection, left idle with nothing after it, stays.
  auto lone = child.request("net-dial", json::encode(dial), "net-dialed");
  ASSERT_EQ(lone.kind, "net-dialed") << err_text(lone);
  std::this_thread::sleep_for(QuicNetHost::kOpBound + 3s);
  open.conn_id = json::decode<NetDialed>(lone.payload).value().conn_id;
  auto on_lone = child.request("net-stream-open", json::encode(open), "net-stream-opened");
  EXPECT_EQ(on_lone.kind, "net-stream-opened") << err_text(on_lone);
  EXPECT_EQ(parent_node.stop(), 0) << parent_node.output();
  EXPECT_EQ(child_node.stop(), 0) << child_node.output();
}

// Five nodes polling one parent 600 times each (150 under a sanitizer), 3,000 dials in all
// and past the parent's bound on all peers' connections, all succeed, and a node that never
// dialed it before is then admitted at once.
TEST(NetNodePolling, FivePollingChildrenLeaveTheirParentOpenToANewNode) {
  BrokerHarness harness;
  env::set("KOV_NTP_SERVER", "off");
  NetNodeProcess parent_node(harness.dir().path() / "parent", "fleet-parent");
  ASSERT_TRUE(parent_node.serve());
  const json::Value addr = addr_of(parent_node.client());
  std::vector<std::unique_ptr<NetNodeProcess>> children;
  for (int i = 0; i < 5; ++i) {
    children.push_back(std::make_unique<NetNodeProcess>(harness.dir().path() / fmt::format("child-{}", i),
                                                        fmt::format("fleet-child-{}", i)));
    ASSERT_TRUE(children.back()->serve());
  }
  const int ops = kSanitized ? 150 : 600;
  std::vector<std::string> failures(children.size());
  {
    std::vector<std::thread> pollers;
    for (size_t c = 0; c < children.size(); ++c) {
      pollers.emplace_back([&, c] {
        for (int i = 0; i < ops && failures[c].empty(); ++i) {
          std::string f = poll_once(children[c]->client(), addr, 1000 + i);
          if (!f.empty()) failures[c] = fmt::format("operation {}: {}", i, f);
        }
      });
    }
    for (auto& t : pollers) t.join();
  }
  for (size_t c = 0; c < children.size(); ++c) EXPECT_EQ(failures[c], "") << "child " << c;

  NetNodeProcess fresh_node(harness.dir().path() / "fresh", "fleet-fresh");
  ASSERT_TRUE(fresh_node.serve());
  EXPECT_EQ(poll_once(fresh_node.client(), addr, 1), "");
  EXPECT_EQ(parent_node.stop(), 0) << parent_node.output();
}

}  // namespace
}  // namespace kov
