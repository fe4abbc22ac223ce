// A node's resident memory through a burst of local clients and once they have gone. The
// node runs in a process of its own (kov-net-node); --clients clients at once each connect,
// ask "sessions" --asks times, run one session whose program writes --output-kib KiB to
// its controller, and close; --rounds such waves one after another. Then no client is
// left and the node idles for --idle-secs. Figures: the node's RSS idle before the burst
// (baseline), its peak (VmHWM), once the burst has ended, and after the idle time, with
// the last over the baseline.
//
//   bench-node-burst [--clients N] [--rounds N] [--asks N] [--output-kib N] [--idle-secs N]
//                    [--node PATH]
//
// --node runs another kov-net-node (one built from other sources, to compare).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/net_nodes.hpp"
#include "bench/proc.hpp"
#include "kov/base/json.hpp"
#include "kov/base/process.hpp"
#include "kov/base/tempdir.hpp"
#include "kov/proto/codec.hpp"
#include "kov/proto/transport.hpp"

namespace kov::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The node prints "ready" once it is bound and served; a loaded machine may take a while.
constexpr auto kReadyBound = 30s;
// How long a client retries connecting to the node's socket.
constexpr auto kConnectBound = 5s;
// How long the node gets to end once its standard input has closed, before it is killed.
constexpr auto kEndBound = 10s;

struct Args {
  int clients = 400;
  int rounds = 3;
  int asks = 20;
  int output_kib = 512;
  int idle_secs = 10;
  std::string node = std::string(KOV_TOOLS_DIR) + "/kov-net-node";
};

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view k = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (k == "--clients") a.clients = v;
    else if (k == "--rounds") a.rounds = v;
    else if (k == "--asks") a.asks = v;
    else if (k == "--output-kib") a.output_kib = v;
    else if (k == "--idle-secs") a.idle_secs = v;
    else if (k == "--node") a.node = argv[i + 1];
    else die(fmt::format("unknown option {}", k));
  }
  return a;
}

// The RSS once it has stopped moving (two equal readings 200 ms apart; at most 5 s).
double settled_mib(pid_t pid) {
  double last = status_mib("VmRSS", pid);
  for (int i = 0; i < 25; ++i) {
    std::this_thread::sleep_for(200ms);
    const double now = status_mib("VmRSS", pid);
    if (now == last) break;
    last = now;
  }
  return last;
}

// Reads frames until one of each kind has come, in any order (a session's "output" and
// "exit" can reach its spawner before "spawned"); false when the connection fails or an
// "error" comes first.
bool until(LocalStream& s, std::vector<std::string_view> kinds) {
  while (!kinds.empty()) {
    auto env = codec::read_frame(s);
    if (!env) return false;
    std::erase(kinds, env->kind);
    if (env->kind == "error") {
      std::fprintf(stderr, "bench: error event %s\n", json::dump(env->payload).c_str());
      return false;
    }
  }
  return true;
}

// One client's work: connect, the asks, one session read to its exit, close. False when
// any step fails.
bool one_client(const std::string& sock, const Args& a) {
  auto s = retry_within(kConnectBound, [&] { return transport::connect(sock); });
  if (!s || !transport::send_hello(*s, Role::Brain)) return false;
  for (int i = 0; i < a.asks; ++i)
    if (!codec::write_frame(*s, Envelope("sessions", nullptr)) || !until(*s, {"sessions-reply"})) return false;
  const std::string script = fmt::format("head -c {}K /dev/zero", a.output_kib);
  json::Value spawn = {{"program", "/bin/sh"}, {"args", {"-c", script}}, {"rows", 24}, {"cols", 80}};
  return codec::write_frame(*s, Envelope("spawn", std::move(spawn))) && until(*s, {"spawned", "exit"});
}

int run(const Args& a) {
  TempDir dir = node_scratch("bench-node-burst");
  set_run("bench-node-burst", dir.path());
  const std::string sock = "burst";
  Child node = spawn_node(a.node, dir.path() / "home", sock);
  await_ready(node, kReadyBound, "the node");

  const double baseline = settled_mib(node.pid);
  std::printf("node: %s\n", a.node.c_str());
  std::printf("burst: %d waves of %d clients at once; each %d \"sessions\" and one session of %d KiB output\n",
              a.rounds, a.clients, a.asks, a.output_kib);
  std::printf("baseline (idle before the burst): %7.1f MiB\n", baseline);

  const auto start = Clock::now();
  std::atomic<int> failed{0};
  for (int r = 0; r < a.rounds; ++r) {
    std::vector<std::thread> clients;
    for (int i = 0; i < a.clients; ++i)
      clients.emplace_back([&] {
        if (!one_client(sock, a)) ++failed;
      });
    for (auto& t : clients) t.join();
  }
  const double burst_secs = std::chrono::duration<double>(Clock::now() - start).count();
  const double peak = status_mib("VmHWM", node.pid);
  const double after = settled_mib(node.pid);
  std::printf("burst took %.1f s, %d of %d clients failed\n", burst_secs, failed.load(), a.rounds * a.clients);
  std::printf("peak (VmHWM):                     %7.1f MiB\n", peak);
  std::printf("once the clients are gone:        %7.1f MiB\n", after);
  std::this_thread::sleep_for(std::chrono::seconds(a.idle_secs));
  const double idle = settled_mib(node.pid);
  std::printf("after %2d s idle:                  %7.1f MiB (%.1fx baseline)\n", a.idle_secs, idle, idle / baseline);
  node.end_within(kEndBound);
  return failed.load() == 0 ? 0 : 1;
}

}  // namespace
}  // namespace kov::bench

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  kov::process::init();
  return kov::bench::run(kov::bench::parse(argc, argv));
}
