// The tool kov-net-node: a node in a process of its own, reached from a node of this
// process, and the one broker a home takes.
#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kov/base/env.hpp"
#include "kov/broker/testing/broker_harness.hpp"
#include "kov/node/testing/net_node.hpp"
#include "kov/node/testing/two_nodes.hpp"
#include "kov/nethost/nethost.hpp"
#include "kov/proto/testing/raw_client.hpp"

namespace kov {
namespace {

using testing::BrokerHarness;
using testing::err_text;
using testing::loopback_host;
using testing::NetNodeProcess;
using testing::RawClient;
using testing::read_stream;
using testing::Received;
using testing::send_payload;
using testing::wait_stream;

TEST(NetNodeProcesses, DialAndStreamAcrossProcesses) {
  BrokerHarness harness;
  env::set("KOV_NTP_SERVER", "off");
  NetNodeProcess far_node(harness.dir().path() / "far-home", "far-node");
  ASSERT_TRUE(far_node.serve());
  RawClient& far = far_node.client();

  env::set("KOV_HOME", (harness.dir().path() / "home").string());
  auto host = loopback_host();
  ASSERT_TRUE(host);
  harness.start(host, "near-node");
  auto near = harness.client("near-node");

  auto st = far.request("net-status", nullptr, "net-status-reply");
  auto far_status = json::decode<NetStatusReply>(st.payload).value();
  NetDialReq req;
  req.addr = far_status.addr;
  auto dialed_env = near->request("net-dial", json::encode(req), "net-dialed");
  ASSERT_EQ(dialed_env.kind, "net-dialed") << err_text(dialed_env);
  auto dialed = json::decode<NetDialed>(dialed_env.payload).value();
  EXPECT_EQ(dialed.remote_id_hex, *far_status.node_id_hex);

  NetStreamOpenReq open_req;
  open_req.conn_id = dialed.conn_id;
  auto opened = near->request("net-stream-open", json::encode(open_req), "net-stream-opened");
  const uint64_t sid = json::decode<NetStreamOpened>(opened.payload).value().stream_id;
  ASSERT_TRUE(near->send("net-stream-send", send_payload(sid, "across", true)).has_value());

  auto remote = wait_stream(far, [](const NetStreamInfo& s) { return !s.initiated_locally && s.finished; });
  ASSERT_TRUE(remote.has_value());
  ASSERT_TRUE(far.send("net-stream-subscribe", json::encode(NetStreamSubscribeReq{remote->stream_id, 0})));
  Received r = read_stream(far, remote->stream_id);
  EXPECT_EQ(r.bytes, "across");
  EXPECT_TRUE(r.eof_next_seq.has_value());
  EXPECT_EQ(far_node.stop(), 0) << far_node.output();
  std::error_code ec;
  EXPECT_FALSE(std::filesystem::exists(harness.dir().path() / "run" / "kov-core" / "far-node", ec))
      << "the node's socket file outlives it";
}

// Two nodes on one home would share its journal, and one operation could be applied by
// both: the second refuses to start, naming the home; once the first has ended, a new
// node starts on it.
TEST(NetNodeProcesses, OneBrokerPerHome) {
  BrokerHarness harness;
  env::set("KOV_NTP_SERVER", "off");
  const auto home = harness.dir().path() / "shared-home";
  NetNodeProcess first(home, "first-node");
  ASSERT_TRUE(first.serve());  // it serves: its broker is bound

  // A node whose standard input is empty ends as soon as it has started: what it
  // printed (both streams) and how it ended.
  auto run_node = [&](std::string_view name) {
    NetNodeProcess node(home, std::string(name), {.process = {.stderr_to_stdout = true}});
    const int status = node.stop();
    return std::pair{node.output(), status};
  };
  const auto [refused, refused_code] = run_node("second-node");
  EXPECT_NE(refused.find(fmt::format("broker: home {} is in use by another broker ({} is locked)\n", home.string(),
                                     (home / "effects.log").string())),
            std::string::npos)
      << refused;
  EXPECT_EQ(refused.find("ready"), std::string::npos) << refused;
  EXPECT_EQ(refused_code, 1);

  EXPECT_EQ(first.stop(), 0) << first.output();
  const auto [started, started_code] = run_node("third-node");
  EXPECT_NE(started.find("ready\n"), std::string::npos) << started;
  EXPECT_EQ(started_code, 0);
}

}  // namespace
}  // namespace kov
