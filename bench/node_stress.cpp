// A node in a process of its own (kov-net-node) under hostile and heavy traffic, checked
// for staying alive and serving:
//   1. a peer completes handshakes and closes at once, as fast as it can, from several
//      connections in flight, for --flood-secs (default 60); the node's own client asks
//      "net-status" every second meanwhile;
//   2. a second node dials it and makes --sends (default 10000) "net-stream-send"s, each
//      awaiting its "net-stream-data" event at the far node's client.
// The clients read directly and wait without a bound of their own: a node that stops
// answering stalls the run, which scripts/stress then ends (timeout 600) as a failure.
// Exits 0 when the node lived through both, 1 otherwise.
//
//   bench-node-stress [--flood-secs N] [--sends N] [--flooders N]
//
// links: kov_node
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string_view>

#include "bench/two_nodes.hpp"
#include "kov/base/env.hpp"
#include "kov/base/process.hpp"
#include "kov/base/tempdir.hpp"
#include "kov/endpoint/endpoint.hpp"
#include "kov/quic/quic.hpp"
#include "kov/runtime/runtime.hpp"
#include "kov/store/identity.hpp"

namespace kov::bench {
namespace {

// The node under test, and whether it still runs: not exited, not killed by a signal.
struct Node {
  Child child;

  bool alive(std::string* how) {
    if (child.pid < 0) return false;
    int status = 0;
    pid_t r = ::waitpid(child.pid, &status, WNOHANG);
    if (r == 0) return true;
    if (how) {
      if (r < 0) *how = "waitpid failed";
      else if (WIFSIGNALED(status)) *how = fmt::format("killed by signal {}", WTERMSIG(status));
      else *how = fmt::format("exited with status {}", WEXITSTATUS(status));
    }
    child.pid = -1;
    return false;
  }
  void stop() {
    if (child.pid > 0) child.end();
  }
};

Node start_node(const std::filesystem::path& home, const std::string& sock) {
  return Node{Child::spawn(std::string(KOV_TOOLS_DIR) + "/kov-net-node", {home.string(), sock})};
}

struct Args {
  int flood_secs = 60;
  int sends = 10000;
  int flooders = 4;
};

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view k = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (k == "--flood-secs") a.flood_secs = v;
    else if (k == "--sends") a.sends = v;
    else if (k == "--flooders") a.flooders = v;
    else die(fmt::format("unknown option {}", k));
  }
  return a;
}

// Connects to `peer` and closes at once, again and again, until `stop`.
asio::awaitable<void> flood(quic::Endpoint ep, quic::KeyBytes peer, std::vector<quic::Addr> addrs,
                            std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::atomic<uint64_t>> done,
                            std::shared_ptr<std::atomic<uint64_t>> failed) {
  while (!*stop) {
    auto c = co_await ep.connect(peer, addrs, "kov-core/net/0");
    if (c) {
      c->close(0, "");
      ++*done;
    } else {
      ++*failed;
    }
  }
}

int run(const Args& args) {
  TempDir dir("kov-stress");
  env::set("KOV_NTP_SERVER", "off");
  env::set("KOV_HOME", (dir.path() / "near").string());
  const std::string far_sock = fmt::format("kov-stress-{}.sock", ::getpid());
  Node node = start_node(dir.path() / "far", far_sock);
  BrainClient far = connect(far_sock);
  auto status = ok(far.net_status(), "net-status");
  auto addr = EndpointAddr::json_decode(status.addr);
  if (!addr) die("far node's address does not decode");
  std::vector<quic::Addr> ips;
  for (const auto& t : addr->addrs)
    if (auto ip = t.ip()) ips.push_back(*ip);
  quic::KeyBytes far_id;
  std::memcpy(far_id.data(), addr->id.as_bytes().data(), 32);
  std::string how;
  bool ok_all = true;
  const double rss_start = status_mib("VmRSS", node.child.pid);

  // 1. The connect-and-close flood.
  {
    auto rt = ok(Runtime::start(2, "kov-stress"), "runtime");
    quic::EndpointConfig cfg;
    cfg.secret = Identity::generate().secret_bytes();
    cfg.alpns = {"kov-core/net/0"};
    cfg.bind = {quic::Addr(asio::ip::make_address("127.0.0.1"), 0)};
    cfg.accept_incoming = false;
    auto ep = ok(quic::Endpoint::bind(rt->executor(), cfg), "flood endpoint");
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto done = std::make_shared<std::atomic<uint64_t>>(0);
    auto failed = std::make_shared<std::atomic<uint64_t>>(0);
    for (int i = 0; i < args.flooders; ++i) rt->spawn(flood(ep, far_id, ips, stop, done, failed), "flood");
    const auto start = Clock::now();
    uint64_t checks = 0, answered = 0;
    while (Clock::now() - start < std::chrono::seconds(args.flood_secs)) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      if (!node.alive(&how)) break;
      ++checks;
      if (far.net_status()) ++answered;
    }
    *stop = true;
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("flood: %llu handshakes closed at once in %.1f s (%.0f/s), %llu failed; node answered %llu of %llu status checks\n",
                static_cast<unsigned long long>(done->load()), secs, done->load() / secs,
                static_cast<unsigned long long>(failed->load()), static_cast<unsigned long long>(answered),
                static_cast<unsigned long long>(checks));
    if (node.child.pid > 0)
      std::printf("flood: node RSS %.1f MiB before, %.1f MiB after\n", rss_start, status_mib("VmRSS", node.child.pid));
    if (node.child.pid < 0) {
      std::printf("flood: the node died: %s\n", how.c_str());
      ok_all = false;
    } else if (answered != checks) {
      std::printf("flood: the node stopped answering its client\n");
      ok_all = false;
    }
    ep.close(0, "");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  // 2. Sends one after another, each awaiting its data event at the far node.
  if (ok_all) {
    const std::string near_sock = start_broker(dir.path() / "near");
    BrainClient near = connect(near_sock);
    auto dialed = ok(near.net_dial(status.addr, std::nullopt), "net-dial");
    const uint64_t s = ok(near.net_stream_open(dialed.conn_id, std::nullopt), "net-stream-open").stream_id;
    std::vector<uint64_t> seen = stream_ids(far);
    const uint8_t byte = 'x';
    if (!near.net_stream_send(s, std::span(&byte, 1), std::nullopt, false)) die("net-stream-send");
    const uint64_t far_stream = new_stream(far, seen);
    if (auto st = far.net_stream_subscribe(far_stream, 0); !st) die("subscribe: " + st.error().text);
    const auto start = Clock::now();
    int delivered = 0;
    std::string failure;
    for (int i = 0; i < args.sends && failure.empty(); ++i) {
      if (i > 0 && !near.net_stream_send(s, std::span(&byte, 1), std::nullopt, false)) {
        failure = "net-stream-send failed";
        break;
      }
      for (;;) {
        auto ev = far.next_event();
        if (!ev) {
          failure = "no data event: " + ev.error().text;
          break;
        }
        if (ev->get_if<BrokerEvent::NetStreamData>()) {
          ++delivered;
          break;
        }
      }
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("sends: %d of %d delivered, each awaited, in %.1f s (%.0f µs each)\n", delivered, args.sends, secs,
                delivered ? secs * 1e6 / delivered : 0.0);
    if (!failure.empty()) {
      std::printf("sends: %s\n", failure.c_str());
      ok_all = false;
    }
    if (node.child.pid > 0) std::printf("sends: node RSS %.1f MiB after\n", status_mib("VmRSS", node.child.pid));
    if (!node.alive(&how)) {
      std::printf("sends: the node died: %s\n", how.c_str());
      ok_all = false;
    }
  }
  node.stop();
  std::printf("%s\n", ok_all ? "node-stress: the node lived and served" : "node-stress: FAILED");
  leave(ok_all ? 0 : 1, dir.path());
}

}  // namespace
}  // namespace kov::bench

int main(int argc, char** argv) {
  kov::process::init();
  return kov::bench::run(kov::bench::parse(argc, argv));
}
