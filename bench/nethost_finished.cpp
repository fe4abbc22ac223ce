// Memory of a node whose peer opens one short stream after another: the node (a network
// host alone) runs in a child process (this program again, in node mode); this process is
// the peer, a bare endpoint of the network protocol that, `streams` times over, opens a
// stream, sends one byte, ends it and lets go of it (which tells the node to stop sending
// on it), so that each stream ends at once on both sides and the connection's stream credit
// comes back. Nobody on the node reads or subscribes.
//
// At each of the counts 5,000, 10,000, 20,000, 50,000 and 100,000 (up to `streams`) it
// waits until the node has registered every stream sent so far and every row it lists is
// finished, then prints the node's stream rows, its
// resident size (VmRSS) and its growth since before the first stream, also once its
// allocator has given back what it holds free, and the size of the "net-streams" reply the
// node's rows would make.
//
// With `keep` given, the node keeps that many finished rows per connection and in all (its
// bounds for tests), which shows what each costs.
//
//   bench-nethost-finished [streams 100000] [keep]
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/net_child.hpp"
#include "bench/proc.hpp"
#include "kov/base/env.hpp"
#include "kov/base/json.hpp"
#include "kov/base/process.hpp"
#include "kov/endpoint/endpoint.hpp"
#include "kov/nethost/nethost.hpp"
#include "kov/proto/msg.hpp"
#include "kov/runtime/runtime.hpp"

using namespace kov;
using namespace kov::bench;
using namespace std::chrono_literals;

namespace {

// The node: answers every line with "<rows> <finished rows> <newest row's id> <VmRSS MiB>
// <reply bytes>"; a line "trim" first has the allocator give back the memory it holds free.
[[noreturn]] void node_main(size_t keep) {
  auto host = bind_loopback_host();
  if (keep) host->set_finished_rows_bounds_for_testing(keep, keep);
  serve_lines(*host, [&](const std::string& line) {
    if (line == "trim") (void)malloc_trim(0);
    NetStreamsReply reply{host->list_streams()};
    uint64_t finished = 0, newest = 0;
    for (const auto& s : reply.streams) {
      finished += s.finished ? 1 : 0;
      newest = std::max(newest, s.stream_id);
    }
    const size_t bytes = json::dump(json::encode(reply)).size();
    return fmt::format("{} {} {} {:.1f} {}", reply.streams.size(), finished, newest, status_mib("VmRSS"), bytes);
  });
}

struct NodeState {
  uint64_t rows = 0;
  uint64_t finished = 0;
  uint64_t newest = 0;
  double rss_mib = 0;
  uint64_t reply_bytes = 0;
};

NodeState ask(Child& node, bool trim = false) {
  write_line(node.to, trim ? "trim" : "?");
  const std::string line = read_line(node.from);
  NodeState s;
  if (std::sscanf(line.c_str(), "%lu %lu %lu %lf %lu", &s.rows, &s.finished, &s.newest, &s.rss_mib, &s.reply_bytes) != 5)
    die("node answer: " + line);
  return s;
}

// Once the node's rows run up to the id `sent` (its streams are this peer's only ones, ids
// from 1) and every row is finished; dies after 60 s without.
NodeState settled(Child& node, uint64_t sent) {
  for (int i = 0; i < 6000; ++i) {
    NodeState now = ask(node);
    if (now.rows == now.finished && now.newest >= sent) return now;
    std::this_thread::sleep_for(10ms);
  }
  die("the node never finished the streams");
}

// Opens `count` streams on `conn` one after another, each with one byte and its end, and
// drops each at once; the error text of the first failure, or "".
asio::awaitable<std::string> open_finished(quic::Connection conn, uint64_t count) {
  const uint8_t one = 0x5a;
  for (uint64_t i = 0; i < count; ++i) {
    auto bi = co_await conn.open_bi();
    if (!bi) co_return "open: " + bi.error().text;
    if (auto w = co_await bi->send->write_all(std::span(&one, 1)); !w) co_return "write: " + w.error().text;
    if (auto f = co_await bi->send->finish(); !f) co_return "finish: " + f.error().text;
  }
  co_return "";
}

}  // namespace

int main(int argc, char** argv) {
  process::init();
  env::set_default("KOV_NTP_SERVER", "off");
  if (argc == 3 && std::string_view(argv[1]) == "--node") node_main(std::strtoull(argv[2], nullptr, 10));
  const uint64_t streams = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100'000;
  const std::string keep = argc > 2 ? argv[2] : "0";

  Child node = Child::spawn("/proc/self/exe", {"--node", keep});
  bench::BarePeer bare = bench::bare_peer_of(read_line(node.from));
  auto& rt = bare.rt;
  Endpoint& peer = bare.ep;
  const EndpointAddr* to = &bare.node;
  auto conn = rt->block_on(endpoint::dial_net(peer, *to), 20s);
  if (!conn || !*conn) die("dial");

  const NodeState before = ask(node);
  std::printf("before: %.1f MiB\n", before.rss_mib);
  uint64_t sent = 0;
  double busy = 0;  // seconds spent sending and waiting for the node to finish the streams
  for (uint64_t mark : {5'000, 10'000, 20'000, 50'000, 100'000}) {
    if (mark > streams) mark = streams;
    if (mark <= sent) break;
    const auto t0 = std::chrono::steady_clock::now();
    auto r = rt->block_on(open_finished(**conn, mark - sent), 600s);
    if (!r) die("the streams did not go out in time");
    if (!r->empty()) die(*r);
    sent = mark;
    const NodeState at = settled(node, sent);
    busy += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const NodeState trimmed = ask(node, true);
    std::printf("%7lu streams (%5.0f/s): %7lu rows, %7lu finished; VmRSS %6.1f MiB, grown %6.1f MiB, %6.1f MiB"
                " once trimmed; net-streams reply %.1f KiB\n",
                static_cast<unsigned long>(sent), static_cast<double>(sent) / busy, static_cast<unsigned long>(at.rows),
                static_cast<unsigned long>(at.finished), at.rss_mib, at.rss_mib - before.rss_mib,
                trimmed.rss_mib - before.rss_mib, static_cast<double>(at.reply_bytes) / 1024.0);
    std::fflush(stdout);
  }
  endpoint::close(peer, 0, "");
  node.end();
  std::_Exit(0);
}
