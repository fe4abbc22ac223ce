// Update spreading between node processes: each node the tool kov-net-node.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kov/base/tempdir.hpp"
#include "kov/proto/brain.hpp"
#include "kov/proto/transport.hpp"
#include "kov/store/testing/child.hpp"
#include "kov/update/hopcast.hpp"
#include "kov/update/relcache.hpp"
#include "kov/update/testing/update_fixtures.hpp"

namespace kov {
namespace {

using fixtures::bytes_of;
using fixtures::query_lines;
namespace fs = std::filesystem;

// A node (the test helper kov-net-node: a network host on loopback and its broker) in a
// process of its own; killed, if still running, when dropped.
class NodeProcess {
 public:
  NodeProcess(const fs::path& home, std::string sock)
      : sock_(std::move(sock)),
        child_((fs::create_directories(home), std::vector<std::string>{std::string(KOV_TOOLS_DIR) + "/kov-net-node",
                                                                        home.string(), sock_}),
               testing::ChildOptions{.stderr_file = home / "stderr"}) {}
  ~NodeProcess() {
    child_.kill();
    if (auto path = transport::socket_path(sock_, /*create=*/false)) ::unlink(path->c_str());
  }
  bool ready() { return child_.read_line(std::chrono::seconds(60)) == "ready"; }
  Result<BrainClient> connect() const { return BrainClient::connect(sock_, 1); }
  pid_t pid() const { return child_.pid(); }
  void kill() { child_.kill(); }

 private:
  std::string sock_;
  testing::Child child_;
};

// The threads of a process, or those of them whose name is `name`.
size_t threads_of(pid_t pid, std::string_view name = {}) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    if (name.empty()) {
      ++n;
      continue;
    }
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

// Waits up to `bound` for `done` to hold.
template <class F>
bool eventually(std::chrono::seconds bound, F done) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// A member floods a serving node with Queries without reading a single answer, then its
// node dies. However the broker's socket buffers filled, the serve ends (at the latest once
// the dead connection's idle period has ended the stream), and its thread, its client's
// reader and its broker connection are gone after it.
TEST(HopcastNodes, FloodedServeEndsOnceItsRequesterIsKilled) {
  using namespace std::chrono_literals;
  constexpr auto kIdlePeriod = 60s;  // the QUIC connections' idle time-out
  constexpr size_t kQueries = 200'000;
  TempDir root("kov-hop-nodes");
  NodeProcess server(root.path() / "server", fmt::format("kov-upd-srv-{}.sock", ::getpid()));
  NodeProcess requester(root.path() / "requester", fmt::format("kov-upd-req-{}.sock", ::getpid()));
  ASSERT_TRUE(server.ready());
  ASSERT_TRUE(requester.ready());
  // A sanitizer starts a thread of its own with the process's first thread: counted
  // before, not taken for the serve's.
  std::thread([] {}).join();
  const size_t our_threads = threads_of(::getpid());
  const size_t broker_conns = threads_of(server.pid(), "connection");

  auto serving = server.connect();
  ASSERT_TRUE(serving) << serving.error().text;
  auto addr = serving->net_status();
  ASSERT_TRUE(addr) << addr.error().text;
  auto member = requester.connect();
  ASSERT_TRUE(member) << member.error().text;
  auto member_id = member->net_status();
  ASSERT_TRUE(member_id && member_id->node_id_hex);
  auto dialed = member->net_dial(addr->addr, std::nullopt);
  ASSERT_TRUE(dialed) << dialed.error().text;
  auto opened = member->net_stream_open(dialed->conn_id, std::nullopt);
  ASSERT_TRUE(opened) << opened.error().text;
  const uint64_t member_stream = opened->stream_id;
  ASSERT_TRUE(member->net_stream_subscribe(member_stream, 0));  // and never read
  ASSERT_TRUE(member->net_stream_send(member_stream, query_lines(1, 0), std::nullopt, false));

  std::optional<NetStreamInfo> stream;
  ASSERT_TRUE(eventually(30s, [&] {
    auto listed = serving->net_streams();
    if (listed && !listed->streams.empty()) stream = listed->streams.front();
    return stream.has_value();
  }));

  ReleaseCache rc = ReleaseCache::open(root.path() / "server-releases");
  auto art = bytes_of("v6 artifact");
  ASSERT_TRUE(rc.stage_release(fixtures::signed_release(6, art), art));
  const RosterStore roster = fixtures::trusted_roster({*member_id->node_id_hex});
  const KeyPolicy policy = fixtures::key_policy(0);
  std::promise<std::string> served;
  auto ended = served.get_future();
  std::thread serve_thread([&] {
    auto out = hopcast::serve_update_stream(*serving, stream->stream_id, stream->remote_id_hex, 0, policy, rc, roster);
    served.set_value(out ? out->text() : "error: " + out.error().text);
  });
  // The flood, in sends of about 60 KiB, on a thread: the member's own broker may stop
  // taking them once the serving side stops reading.
  std::promise<void> flooded;
  auto flood_done = flooded.get_future();
  std::thread flood_thread([&, c = std::move(*member)]() mutable {
    for (size_t sent = 1; sent < kQueries;) {
      const size_t n = std::min<size_t>(800, kQueries - sent);
      if (!c.net_stream_send(member_stream, query_lines(n, sent), std::nullopt, false)) break;
      sent += n;
    }
    flooded.set_value();
  });
  (void)flood_done.wait_for(5s);  // by then the brokers' socket buffers are full
  requester.kill();
  const auto killed = std::chrono::steady_clock::now();
  flood_thread.join();

  const bool ended_in_time = ended.wait_for(kIdlePeriod + 25s) == std::future_status::ready;
  if (!ended_in_time) server.kill();  // frees the stuck serve, so that the test ends
  serve_thread.join();
  ASSERT_TRUE(ended_in_time) << "the serve was still running "
                             << std::chrono::duration_cast<std::chrono::seconds>(kIdlePeriod + 25s).count()
                             << " s after its requester died";
  const auto took = std::chrono::steady_clock::now() - killed;
  std::cout << "[ measured ] serve ended "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms after the kill: "
            << ended.get() << "\n";
  serving = std::unexpected(IoError{IoKind::Closed, "dropped"});  // closes the connection
  EXPECT_TRUE(eventually(10s, [&] { return threads_of(::getpid()) <= our_threads; }))
      << threads_of(::getpid()) << " threads, " << our_threads << " before the serve";
  EXPECT_TRUE(eventually(40s, [&] { return threads_of(server.pid(), "connection") <= broker_conns; }))
      << threads_of(server.pid(), "connection") << " broker connections, " << broker_conns << " before the serve";
}

}  // namespace
}  // namespace kov
