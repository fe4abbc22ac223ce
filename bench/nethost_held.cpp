// Memory of a node to which a peer sends finished streams one after another, nobody on the
// node reading them: the node (a network host alone) runs in a child process (this program
// again, in node mode); this process is the peer. It dials the node, then opens `streams`
// streams and sends `kib` KiB and the end on each, and every `every` streams, once the node
// lists them all as ended, prints the node's resident size (VmRSS). The node ends its side
// of each stream, so that the peer is never held back by its stream limit.
//
//   bench-nethost-held [streams, default 500] [KiB per stream, default 1024] [every, default 50]
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/net_child.hpp"
#include "bench/proc.hpp"
#include "kov/base/env.hpp"
#include "kov/base/json.hpp"
#include "kov/base/process.hpp"
#include "kov/nethost/nethost.hpp"

extern char** environ;

using namespace kov;
using namespace kov::bench;

namespace {

// The node: prints its address, then answers every line with "<ended streams> <VmRSS MiB>".
// It ends its own side of every stream the peer opens, as a client answering each would,
// so that the stream closes and the peer may open the next.
[[noreturn]] void node_main() {
  auto host = bind_loopback_host();
  std::thread([host] {
    std::set<uint64_t> ended;
    for (;;) {
      for (const auto& s : host->list_streams())
        if (ended.insert(s.stream_id).second) (void)host->send(s.stream_id, {}, true);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }).detach();
  serve_lines(*host, [&](const std::string&) {
    size_t ended = 0;
    for (const auto& s : host->list_streams()) ended += s.finished ? 1 : 0;
    const struct mallinfo2 mi = mallinfo2();
    return fmt::format("{} {:.1f} {:.1f}", ended, status_mib("VmRSS"), static_cast<double>(mi.uordblks) / (1 << 20));
  });
}

}  // namespace

int main(int argc, char** argv) {
  process::init();
  env::set_default("KOV_NTP_SERVER", "off");
  if (argc == 2 && std::string_view(argv[1]) == "--node") node_main();
  const size_t streams = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 500;
  const size_t kib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1024;
  const size_t every = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 50;

  Child node = Child::spawn("/proc/self/exe", {"--node"});
  FILE* to = node.to;
  FILE* from = node.from;

  auto host = bind_loopback_host();
  auto addr = host->decode_addr(json::parse(read_line(from)).value());
  if (!addr) die("node address");
  auto conn = host->dial(**addr);
  if (!conn) die("dial: " + conn.error().text);
  // Waits until the node lists `n` ended streams; its VmRSS then.
  auto node_rss = [&](size_t n) {
    for (;;) {
      write_line(to, "?");
      const std::string line = read_line(from);
      if (std::strtoul(line.c_str(), nullptr, 10) >= n) return line.substr(line.find(' ') + 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };

  std::printf("%zu streams of %zu KiB, each ended, nobody on the node reading\n", streams, kib);
  std::printf("streams  node VmRSS MiB, allocated MiB\n");
  std::printf("%7d  %s\n", 0, node_rss(0).c_str());
  std::vector<uint8_t> bytes(kib << 10, 0x5a);
  for (size_t i = 1; i <= streams; ++i) {
    auto s = host->open_stream(conn->conn_id);
    if (!s) die("open: " + s.error().text);
    if (auto st = host->send(*s, bytes, true); !st) die("send: " + st.error().text);
    if (i % every == 0 || i == streams) std::printf("%7zu  %s\n", i, node_rss(i).c_str());
    std::fflush(stdout);
  }
  node.end();
  std::_Exit(0);
}
