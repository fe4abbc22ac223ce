// Update spreading between nodes: in processes of their own (each the tool kov-net-node),
// and in this process (TwoNodes).
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kov/base/tempdir.hpp"
#include "kov/base/testing/eventually.hpp"
#include "kov/node/testing/two_nodes.hpp"
#include "kov/proto/brain.hpp"
#include "kov/proto/transport.hpp"
#include "kov/store/testing/child.hpp"
#include "kov/update/hopcast.hpp"
#include "kov/update/relcache.hpp"
#include "kov/update/testing/update_fixtures.hpp"

namespace kov {
namespace {

using testing::eventually;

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
  ASSERT_TRUE(eventually(
      [&] {
        auto listed = serving->net_streams();
        if (listed && !listed->streams.empty()) stream = listed->streams.front();
        return stream.has_value();
      },
      30s));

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
  EXPECT_TRUE(eventually([&] { return threads_of(::getpid()) <= our_threads; }, 10s))
      << threads_of(::getpid()) << " threads, " << our_threads << " before the serve";
  EXPECT_TRUE(eventually([&] { return threads_of(server.pid(), "connection") <= broker_conns; }, 40s))
      << threads_of(server.pid(), "connection") << " broker connections, " << broker_conns << " before the serve";
}

// The link of a pull over a direct brain client that, once the pull has asked for the
// artifact (its send with finish), stops reading at the next data that comes, as a
// requester whose process is stopped does, until `resume` is ready (or a minute has
// passed): what its broker writes to it meanwhile waits unread.
class StallingLink final : public UpdateLink {
 public:
  StallingLink(BrainClient& c, std::shared_future<void> resume)
      : inner_(brain_update_link(c)), resume_(std::move(resume)) {}
  Result<uint64_t> net_stream_open(uint64_t conn_id, std::optional<uint64_t> op_id) override {
    return inner_->net_stream_open(conn_id, op_id);
  }
  Status net_stream_subscribe(uint64_t stream_id, uint64_t from_seq) override {
    return inner_->net_stream_subscribe(stream_id, from_seq);
  }
  Status net_stream_send(uint64_t stream_id, std::span<const uint8_t> data, bool finish) override {
    fetched_ = fetched_ || finish;
    return inner_->net_stream_send(stream_id, data, finish);
  }
  Result<Event> next_event_within(std::optional<std::chrono::steady_clock::time_point> deadline) override {
    auto ev = inner_->next_event_within(deadline);
    if (ev && ev->kind == Event::Kind::StreamData && fetched_ && !stalled_) {
      stalled_ = true;
      (void)resume_.wait_for(std::chrono::minutes(1));
    }
    return ev;
  }

 private:
  std::unique_ptr<UpdateLink> inner_;
  std::shared_future<void> resume_;
  bool fetched_ = false;
  bool stalled_ = false;
};

// What a pull on a thread of its own uses, shared with that thread.
struct PullSide {
  explicit PullSide(BrainClient c) : client(std::move(c)) {}
  BrainClient client;
  std::promise<void> serve_ended;
  std::shared_future<void> resume = serve_ended.get_future().share();
  std::promise<std::string> pulled;  // the outcome's text, or the error's
};

class HopcastTwoNodes : public testing::TwoNodes {};

// The requester stops reading while the artifact streams to it, for longer than the serving
// host's bound: the serve's send is cut off there and the serve ends with the bound's error.
// The pull, reading again, takes what had come and then ends with an error at the stream's
// end, rather than waiting for chunks that never come, and stages nothing.
TEST_F(HopcastTwoNodes, APullWhoseRequesterStopsReadingEndsWithAnErrorOnceItsServeIsCutOff) {
  using namespace std::chrono_literals;
  constexpr auto kShortBound = 1s;
  host_b->set_op_bound_for_testing(kShortBound);
  const fs::path root = harness.dir().path();
  // Far more than the hosts, the brokers and the sockets between hold for a stream.
  std::vector<uint8_t> art(size_t{40} << 20);
  for (size_t i = 0; i < art.size(); ++i) art[i] = static_cast<uint8_t>(i * 131 + (i >> 16));
  ReleaseCache served_cache = ReleaseCache::open(root / "b-releases");
  ASSERT_TRUE(served_cache.stage_release(fixtures::signed_release(6, art), art));
  const ReleaseCache pulled_cache = ReleaseCache::open(root / "a-releases");
  const std::optional<std::string> a_id = status(*a).node_id_hex;
  ASSERT_TRUE(a_id);
  const RosterStore roster = fixtures::trusted_roster({*a_id});
  const uint64_t conn_id = dial_b().conn_id;
  ASSERT_NE(conn_id, 0u);
  auto serving = BrainClient::connect("node-b", 1);
  ASSERT_TRUE(serving) << serving.error().text;
  auto pulling = BrainClient::connect("node-a", 2);
  ASSERT_TRUE(pulling) << pulling.error().text;

  auto side = std::make_shared<PullSide>(std::move(*pulling));
  std::future<std::string> pulled = side->pulled.get_future();
  std::thread pull_thread([side, conn_id, cache = pulled_cache, scratch = root / "scratch"] {
    StallingLink link(side->client, side->resume);
    auto out =
        hopcast::pull_update(link, conn_id, 1, RunningVersions::current(), fixtures::key_policy(5), cache, scratch);
    side->pulled.set_value(out ? "outcome " + out->text() : out.error().text);
  });
  auto stream = testing::wait_stream(*b, [](const NetStreamInfo& s) { return !s.initiated_locally; }, 20s);
  if (!stream) {
    pull_thread.detach();  // it holds what it uses; its broker's end ends it
    FAIL() << "the pull's stream never reached the serving node";
  }
  auto served = hopcast::serve_update_stream(*serving, stream->stream_id, stream->remote_id_hex, 0,
                                             fixtures::key_policy(0), served_cache, roster);
  side->serve_ended.set_value();
  const bool ended = pulled.wait_for(60s) == std::future_status::ready;
  if (!ended) (void)host_b->send(stream->stream_id, {}, true);  // ends the stream, and so the pull
  pull_thread.join();

  ASSERT_FALSE(served) << served->text();
  EXPECT_EQ(served.error().text, nethost::bound_message(kShortBound));
  EXPECT_TRUE(ended) << "the pull was still waiting a minute after its serve had ended";
  EXPECT_EQ(pulled.get(), "peer closed mid-pull (re-query to recover)");
  EXPECT_FALSE(pulled_cache.staged().has_value());
}

}  // namespace
}  // namespace kov
