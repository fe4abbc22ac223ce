// Bytes moved client → broker → QUIC → broker → client on one stream between two loopback
// nodes in this process, driven only through broker clients (dial by the other's
// "net-status" address, open a stream, 64 KiB "net-stream-send"s; the far client
// subscribes and counts bytes to the end), against the bare endpoint layer (two QUIC
// endpoints on runtimes of their own, one stream, the same bytes in 64 KiB writes) in the
// same run. Prints both MiB/s and their ratio, best of `rounds` each, and the CPU time per
// GiB that the threads of the run through the brokers used, by thread name (the brokers'
// connection threads keep the program's own name).
//
//   bench-nethost-stream [MiB, default 128] [rounds, default 3]
// links: kov_node
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench/quic_pair.hpp"
#include "bench/two_nodes.hpp"
#include "kov/base/env.hpp"
#include "kov/base/process.hpp"
#include "kov/base/tempdir.hpp"

using namespace kov;
using namespace kov::bench;

int main(int argc, char** argv) {
  process::init();
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 128;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const size_t size = mib << 20;
  TempDir root("kov-bench-stream");
  env::set("KOV_HOME", (root.path() / "home").string());
  env::set_default("KOV_NTP_SERVER", "off");

  // Through the brokers: b's client sends, a's client receives.
  BrainClient ra = connect(start_broker(root.path() / "a")), qb = connect(start_broker(root.path() / "b"));
  const uint64_t conn = ok(qb.net_dial(ok(ra.net_status(), "net-status").addr, std::nullopt), "net-dial").conn_id;
  std::vector<uint64_t> seen = stream_ids(ra);
  ::pthread_setname_np(::pthread_self(), "bench-receiver");
  const auto cpu_before = cpu_by_thread_name();
  double brokers = 0;
  for (int i = 0; i < rounds; ++i) brokers = std::max(brokers, stream_through_brokers(qb, conn, ra, seen, size));
  // CPU per GiB moved, by thread: the brokers' connection threads keep the process's name.
  std::map<std::string, double> cpu = cpu_by_thread_name();
  for (const auto& [name, s] : cpu_before) cpu[name] -= s;
  const double gib = static_cast<double>(size) * rounds / double(1u << 30);

  // The bare endpoint layer.
  auto pair = start_quic_pair();
  if (!pair) die("quic endpoints");
  double bare = 0;
  for (int i = 0; i < rounds; ++i) {
    auto qc = dial(*pair);  // b drains one stream per connection
    if (!qc) die("quic dial");
    const uint64_t before = pair->drained->load();
    const auto t0 = Clock::now();
    bulk_send(*pair, *qc, size, 65536);
    const auto took = Clock::now() - t0;
    const uint64_t got = pair->drained->load() - before;
    if (got != size) die(fmt::format("bare stream moved {} of {} bytes", got, size));
    bare = std::max(bare, mib_per_s(size, took));
    qc->close(0, "");
  }

  std::printf("stream of %zu MiB, best of %d\n", mib, rounds);
  std::printf("through both brokers     %.1f MiB/s\n", brokers);
  std::printf("bare endpoint layer      %.1f MiB/s\n", bare);
  std::printf("ratio brokers / bare     %.2f\n", brokers / bare);
  for (const auto& [name, s] : cpu) std::printf("cpu s/GiB %-16s %.2f\n", name.c_str(), s / gib);
  leave(0, root.path());
}
