// Pull of a 64 MiB artifact between two loopback nodes (network host + broker each),
// against the raw stream throughput through the same brokers in the same run, and the
// peak memory of the pulling process.
//
//   bench-hopcast-pull [MiB] [--broker-apart] [--pull-only]
//
// The serving node runs in a child process (this program again, in serve mode), so the
// pulling process holds only the pulling node: its broker and network host, and the
// brain client that runs the pull. With --broker-apart the pulling node's broker runs
// in a second child, and the pulling process is the brain client and the pull alone.
// The pull runs first, so the peak resident size read after it (VmHWM) is the pull's;
// --pull-only leaves out the raw stream (for profiling the pull).
// links: kov_node kov_update kov_update_testing
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "bench/two_nodes.hpp"
#include "kov/base/env.hpp"
#include "kov/base/json.hpp"
#include "kov/base/process.hpp"
#include "kov/base/tempdir.hpp"
#include "kov/broker/broker.hpp"
#include "kov/nethost/nethost.hpp"
#include "kov/proto/brain.hpp"
#include "kov/update/hopcast.hpp"
#include "kov/update/testing/update_fixtures.hpp"

extern char** environ;

using namespace kov;
using namespace kov::bench;

namespace {

// "key rest" → rest, dying when the key differs.
std::string after(const std::string& line, std::string_view key) {
  if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ' ')
    die(fmt::format("expected {}, got {}", key, line));
  return line.substr(key.size() + 1);
}

// The serving node: stages a release of `size` bytes, prints its address, learns the
// puller's id, serves the pull's stream, then receives the raw stream.
int serve_main(size_t size, const std::filesystem::path& dir) {
  BrainClient ra = connect(start_broker(dir / "a"));
  ReleaseCache cache = ReleaseCache::open(dir / "a" / "releases");
  {
    std::vector<uint8_t> artifact(size);
    for (size_t i = 0; i < size; ++i) artifact[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
    if (!cache.stage_release(fixtures::signed_release(6, artifact), artifact)) die("stage");
  }
  std::vector<uint64_t> seen;
  for (const auto& s : ok(ra.net_streams(), "streams").streams) seen.push_back(s.stream_id);
  write_line(stdout, "addr " + json::dump(ok(ra.net_status(), "status").addr, "address"));
  std::string b_id = after(read_line(stdin), "peer");
  auto roster = fixtures::trusted_roster({b_id});

  uint64_t pull_stream = new_stream(ra, seen);
  auto served = ok(hopcast::serve_update_stream(ra, pull_stream, b_id, 0, KeyPolicy{}, cache, roster), "serve");
  write_line(stdout, "served " + served.text());

  uint64_t raw_stream = new_stream(ra, seen);
  auto start = Clock::now();
  const size_t got = receive_stream(ra, raw_stream);
  write_line(stdout, fmt::format("raw {} {}", mib_per_s(got, Clock::now() - start), got));
  while (std::fgetc(stdin) != EOF) {
  }
  leave(0);
}

// A broker alone: prints its socket name and serves until stdin ends.
int broker_main(const std::filesystem::path& dir) {
  write_line(stdout, "sock " + start_broker(dir));
  while (std::fgetc(stdin) != EOF) {
  }
  leave(0);
}

}  // namespace

int main(int argc, char** argv) {
  process::init();
  env::set_default("KOV_NTP_SERVER", "off");
  if (argc == 4 && std::string_view(argv[1]) == "--serve") return serve_main(std::strtoul(argv[2], nullptr, 10), argv[3]);
  if (argc == 3 && std::string_view(argv[1]) == "--broker") return broker_main(argv[2]);

  size_t mib = 64;
  bool broker_apart = false, pull_only = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--broker-apart") broker_apart = true;
    else if (std::string_view(argv[i]) == "--pull-only") pull_only = true;
    else mib = std::strtoul(argv[i], nullptr, 10);
  }
  const size_t size = mib << 20;
  TempDir root("kov-bench-pull");
  env::set("KOV_HOME", (root.path() / "home").string());

  Child server = Child::spawn("/proc/self/exe", {"--serve", std::to_string(size), root.path().string()});
  std::optional<Child> broker;
  std::string b_sock;
  if (broker_apart) {
    broker = Child::spawn("/proc/self/exe", {"--broker", (root.path() / "b").string()});
    b_sock = after(read_line(broker->from), "sock");
  } else {
    b_sock = start_broker(root.path() / "b");
  }
  ReleaseCache b_cache = ReleaseCache::open(root.path() / "b" / "releases");
  BrainClient qb = connect(b_sock);
  auto addr = json::parse(after(read_line(server.from), "addr"));
  if (!addr) die("address: " + addr.error());
  uint64_t conn = ok(qb.net_dial(*addr, std::nullopt), "dial").conn_id;
  write_line(server.to, "peer " + ok(qb.net_status(), "status").node_id_hex.value());

  // Pull: the server has staged a release of this size; b pulls, verifies and stages it.
  const double rss_before = status_mib("VmHWM");
  auto start = Clock::now();
  auto pulled = hopcast::pull_update(qb, conn, 1, RunningVersions::current(), fixtures::key_policy(5), b_cache,
                                     root.path() / "scratch");
  auto took = Clock::now() - start;
  const double peak = status_mib("VmHWM");
  if (!pulled || !pulled->get_if<UpdatePullOutcome::Updated>())
    die(fmt::format("pull: {}", pulled ? pulled->text() : pulled.error().text));
  std::string served = after(read_line(server.from), "served");
  // The pulling broker keeps up to 4096 received pieces of every stream for replay.
  uint64_t pieces = 0;
  for (const auto& st : ok(qb.net_streams(), "streams").streams) pieces = std::max(pieces, st.next_seq);
  double pull_rate = mib_per_s(size, took);

  // Raw: the same number of bytes in 64 KiB sends from b's client to a's client.
  double raw_rate = 0;
  if (!pull_only) {
    uint64_t s = ok(qb.net_stream_open(conn, std::nullopt), "open").stream_id;
    std::vector<uint8_t> chunk(65536, 0x5a);
    for (size_t sent = 0; sent < size; sent += chunk.size())
      if (!qb.net_stream_send(s, chunk, std::nullopt, sent + chunk.size() >= size)) die("send");
    std::string raw = after(read_line(server.from), "raw");
    raw_rate = std::strtod(raw.c_str(), nullptr);
    if (std::strtoull(raw.c_str() + raw.find(' ') + 1, nullptr, 10) != size) die("raw stream moved " + raw);
  }

  std::printf("artifact                 %zu MiB (%s)\n", mib, served.c_str());
  if (raw_rate > 0) std::printf("raw stream via brokers   %.1f MiB/s\n", raw_rate);
  std::printf("pull (verify + stage)    %.1f MiB/s\n", pull_rate);
  if (raw_rate > 0) std::printf("ratio pull / raw         %.2f\n", pull_rate / raw_rate);
  std::printf("pulling process          %s\n",
              broker_apart ? "brain client and pull only (its broker in another process)"
                           : "pulling node's broker and network host, brain client and pull");
  std::printf("peak RSS before the pull %.1f MiB\n", rss_before);
  std::printf("peak RSS after the pull  %.1f MiB (%.1fx the artifact)\n", peak, peak / mib);
  std::printf("pull stream pieces       %llu received by the pulling broker, %llu held for replay\n",
              static_cast<unsigned long long>(pieces),
              static_cast<unsigned long long>(std::min<uint64_t>(pieces, 4096)));
  std::fflush(stdout);
  server.end(/*kill=*/pull_only);
  if (broker) broker->end();
  leave(0, root.path());
}
