// The tool kov-net-node: a node in a process of its own, reached from a node of this
// process, and the one broker a home takes.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kov/base/env.hpp"
#include "kov/broker/testing/broker_harness.hpp"
#include "kov/node/testing/net_node.hpp"
#include "kov/node/testing/two_nodes.hpp"
#include "kov/nethost/nethost.hpp"
#include "kov/proto/msg.hpp"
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

// True once the process `pid` has ended: gone, or a zombie left to whoever reaps it
// (a session's program is reaped by the process that inherits it once its node is gone).
bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (text.empty()) return true;
  const size_t name_end = text.rfind(')');  // the state follows the program's name
  return name_end != std::string::npos && text.size() > name_end + 2 && text[name_end + 2] == 'Z';
}

// SIGTERM, SIGINT and SIGHUP end a node as the end of its standard input does, with its
// client still connected and its input still open: the node exits with status 0 within the
// bound that stop() gives, its socket file is removed (a client then finds no such file
// rather than a refusal), and the program of a session it hosts ends.
TEST(NetNodeProcesses, AStopSignalEndsTheNodeAsTheEndOfItsInput) {
  BrokerHarness harness;
  env::set("KOV_NTP_SERVER", "off");
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    const std::string name = fmt::format("signalled-node-{}", sig);
    NetNodeProcess node(harness.dir().path() / name, name);
    ASSERT_TRUE(node.serve()) << sig;
    SpawnReq spawn{.program = "sleep", .args = {"600"}, .rows = 24, .cols = 80};
    auto spawned_env = node.client().request("spawn", json::encode(spawn), "spawned");
    ASSERT_EQ(spawned_env.kind, "spawned") << sig << ": " << err_text(spawned_env);
    auto spawned = json::decode<Spawned>(spawned_env.payload);
    ASSERT_TRUE(spawned.has_value() && spawned->pid.has_value()) << sig;
    const auto program = static_cast<pid_t>(*spawned->pid);
    ASSERT_FALSE(process_ended(program)) << sig;

    EXPECT_EQ(node.stop_by_signal(sig), 0) << sig << ": " << node.output();
    std::error_code ec;
    EXPECT_FALSE(std::filesystem::exists(harness.dir().path() / "run" / "kov-core" / name, ec))
        << sig << ": the node's socket file outlives it";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!process_ended(program) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(process_ended(program)) << sig << ": the session's program outlives its node";
    if (!process_ended(program)) ::kill(program, SIGKILL);
  }
}

// A home that cannot be used (a file, a path below a file, a loop of links or a path
// below one) is refused before anything is bound: one line naming it, status 1, no
// socket file, and no store read from it (which would load as empty and say so).
TEST(NetNodeProcesses, AHomeThatCannotBeUsedIsRefusedWithOneLine) {
  BrokerHarness harness;
  env::set("KOV_NTP_SERVER", "off");
  const auto file = harness.dir().path() / "home-file";
  std::ofstream(file) << "not a home\n";
  const auto loop = harness.dir().path() / "home-loop";
  std::filesystem::create_symlink(loop, loop);
  const std::pair<std::filesystem::path, std::string_view> cases[] = {
      {file, "Not a directory"},
      {file / "below", "Not a directory"},
      {loop, "Too many levels of symbolic links"},
      {loop / "below", "Too many levels of symbolic links"},
  };
  for (const auto& [home, reason] : cases) {
    NetNodeProcess node(home, "homeless-node", {.process = {.stderr_to_stdout = true}});
    EXPECT_EQ(node.stop(), 1) << home;
    EXPECT_EQ(node.output(), fmt::format("home: {}: {}\n", home.string(), reason));
    std::error_code ec;
    EXPECT_FALSE(std::filesystem::exists(harness.dir().path() / "run" / "kov-core" / "homeless-node", ec))
        << home;
  }
}

}  // namespace
}  // namespace kov
