// Pull of a 64 MiB artifact between two loopback nodes (network host + broker each),
// against the raw stream throughput through the same brokers in the same run, and the
// pulling process's peak memory.
//
//   bench-hopcast-pull [MiB]
// links: kov_daemon kov_daemon_testing
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "kov/base/env.hpp"
#include "kov/base/process.hpp"
#include "kov/base/tempdir.hpp"
#include "kov/daemon/brain.hpp"
#include "kov/daemon/broker.hpp"
#include "kov/daemon/hopcast.hpp"
#include "kov/daemon/nethost.hpp"
#include "kov/daemon/testing/update_fixtures.hpp"

using namespace kov;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::_Exit(1);
}

template <class T>
T ok(Result<T> r, const char* what) {
  if (!r) die(fmt::format("{}: {}", what, r.error().text));
  return std::move(*r);
}

struct Node {
  std::string sock;
  ReleaseCache cache;
};

Node start(const std::filesystem::path& root, const std::string& name) {
  static int n = 0;
  std::string sock = fmt::format("kov-bench-{}-{}.sock", ::getpid(), n++);
  auto net = ok(QuicNetHost::bind(NetHostConfig{Identity::generate(), RelaySetting::disabled(), BindMode::loopback(), true}),
                "net host");
  auto broker = ok(Broker::bind(sock, (root / name / "effects.log").string(), std::move(net)), "broker");
  std::thread([b = broker]() mutable { (void)Broker::serve(std::move(b)); }).detach();
  return Node{sock, ReleaseCache::open(root / name / "releases")};
}

BrainClient connect(const std::string& sock) {
  for (int i = 0; i < 300; ++i) {
    if (auto c = BrainClient::connect(sock, 1)) return std::move(*c);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  die("connect");
}

uint64_t new_stream(BrainClient& c, std::vector<uint64_t>& seen) {
  for (int i = 0; i < 2000; ++i) {
    auto streams = ok(c.net_streams(), "net-streams");
    for (const auto& s : streams.streams)
      if (std::find(seen.begin(), seen.end(), s.stream_id) == seen.end()) {
        seen.push_back(s.stream_id);
        return s.stream_id;
      }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  die("no stream");
}

double mib_per_s(size_t bytes, Clock::duration d) {
  return bytes / (1024.0 * 1024.0) / std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  process::init();
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  const size_t size = mib << 20;
  TempDir root("kov-bench-pull");
  env::set("KOV_HOME", (root.path() / "home").string());
  env::set_default("KOV_NTP_SERVER", "off");
  Node a = start(root.path(), "a"), b = start(root.path(), "b");

  BrainClient ra = connect(a.sock), qb = connect(b.sock);
  auto addr = ok(ra.net_status(), "status").addr;
  uint64_t conn = ok(qb.net_dial(addr, std::nullopt), "dial").conn_id;
  std::vector<uint64_t> seen;
  for (const auto& s : ok(ra.net_streams(), "streams").streams) seen.push_back(s.stream_id);

  // Raw: the same bytes in 64 KiB sends from b's client to a's client through both brokers.
  double raw_rate = 0;
  {
    uint64_t s = ok(qb.net_stream_open(conn, std::nullopt), "open").stream_id;
    std::vector<uint8_t> chunk(65536, 0x5a);
    std::thread sender([&] {
      for (size_t sent = 0; sent < size; sent += chunk.size())
        if (!qb.net_stream_send(s, chunk, std::nullopt, sent + chunk.size() >= size)) die("send");
    });
    uint64_t at_a = new_stream(ra, seen);
    auto start = Clock::now();
    if (auto st = ra.net_stream_subscribe(at_a, 0); !st) die("subscribe: " + st.error().text);
    size_t got = 0;
    for (;;) {
      auto ev = ok(ra.next_event(), "event");
      if (auto* d = ev.get_if<BrokerEvent::NetStreamData>()) got += d->data.size();
      if (ev.get_if<BrokerEvent::NetStreamEof>()) break;
    }
    raw_rate = mib_per_s(got, Clock::now() - start);
    sender.join();
    if (got != size) die(fmt::format("raw stream moved {} of {} bytes", got, size));
  }

  // Pull: a serves a staged release of the same size, b pulls, verifies and stages it.
  std::vector<uint8_t> artifact(size);
  for (size_t i = 0; i < size; ++i) artifact[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  if (!a.cache.stage_release(fixtures::signed_release(6, artifact), artifact)) die("stage");
  std::string b_id = ok(qb.net_status(), "status").node_id_hex.value();
  auto roster = fixtures::trusted_roster({b_id});
  artifact.clear();
  artifact.shrink_to_fit();

  struct rusage before{};
  getrusage(RUSAGE_SELF, &before);
  auto start = Clock::now();
  std::optional<Result<UpdatePullOutcome>> pulled;
  std::thread puller([&] {
    pulled.emplace(hopcast::pull_update(qb, conn, 1, RunningVersions::current(), fixtures::key_policy(5), b.cache,
                                        root.path() / "scratch"));
  });
  uint64_t at_a = new_stream(ra, seen);
  auto served = ok(hopcast::serve_update_stream(ra, at_a, b_id, 0, a.cache, roster), "serve");
  puller.join();
  auto took = Clock::now() - start;
  if (!*pulled || !(*pulled)->get_if<UpdatePullOutcome::Updated>())
    die(fmt::format("pull: {}", *pulled ? (*pulled)->text() : (*pulled).error().text));
  struct rusage after{};
  getrusage(RUSAGE_SELF, &after);
  double pull_rate = mib_per_s(size, took);

  std::printf("artifact                 %zu MiB (%s)\n", mib, served.text().c_str());
  std::printf("raw stream via brokers   %.1f MiB/s\n", raw_rate);
  std::printf("pull (verify + stage)    %.1f MiB/s\n", pull_rate);
  std::printf("ratio pull / raw         %.2f\n", pull_rate / raw_rate);
  std::printf("peak RSS of the process  %.1f MiB (both nodes, server and puller; %.1fx the artifact)\n",
              after.ru_maxrss / 1024.0, after.ru_maxrss / 1024.0 / mib);
  std::fflush(stdout);
  std::_Exit(0);
}
