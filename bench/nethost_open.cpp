// Memory of a node whose one peer holds many connections with every stream it may open on
// each held open: the node (a network host alone) runs in a child process (this program
// again, in node mode); this process is the peer, one bare endpoint of the network protocol
// (one endpoint id). At each of the counts 16, 48, 400 and 800 connections (up to `conns`)
// the peer has dialled that many in all and opened `streams` streams on each new one,
// sending one byte on each and ending none; nobody on the node reads or subscribes. Once
// the node's rows have settled it prints the connections and rows the node holds, its
// resident size (VmRSS) and growth since before the first connection, what the peer saw
// refused, and the size of the "net-streams" reply frame the node's rows make beside the
// frame limit.
//
//   bench-nethost-open [conns 800] [streams 128]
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
#include "kov/proto/codec.hpp"
#include "kov/proto/frame.hpp"
#include "kov/proto/msg.hpp"
#include "kov/runtime/runtime.hpp"

using namespace kov;
using namespace kov::bench;
using namespace std::chrono_literals;

namespace {

// The node: answers every line with "<conns> <rows> <VmRSS MiB> <reply frame bytes>".
[[noreturn]] void node_main() {
  auto host = bind_loopback_host();
  serve_lines(*host, [&](const std::string&) {
    NetStreamsReply reply{host->list_streams()};
    const size_t bytes = json::dump(json::encode(Envelope("net-streams-reply", json::encode(reply)))).size();
    return fmt::format("{} {} {:.1f} {}", host->conn_count(), reply.streams.size(), status_mib("VmRSS"), bytes);
  });
}

struct NodeState {
  uint64_t conns = 0;
  uint64_t rows = 0;
  double rss_mib = 0;
  uint64_t reply_bytes = 0;
};

NodeState ask(Child& node) {
  write_line(node.to, "?");
  const std::string line = read_line(node.from);
  NodeState s;
  if (std::sscanf(line.c_str(), "%lu %lu %lf %lu", &s.conns, &s.rows, &s.rss_mib, &s.reply_bytes) != 4)
    die("node answer: " + line);
  return s;
}

// Once the node lists `rows` rows, or its rows and connections have not changed for 3 s
// (what it refused never comes); at most 180 s.
NodeState settled(Child& node, uint64_t rows) {
  NodeState last = ask(node);
  auto still_since = std::chrono::steady_clock::now();
  for (int i = 0; i < 1800; ++i) {
    std::this_thread::sleep_for(100ms);
    NodeState now = ask(node);
    if (now.rows == rows) return now;
    if (now.rows != last.rows || now.conns != last.conns) {
      last = now;
      still_since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - still_since > 3s) {
      return now;
    }
  }
  return last;
}

// What the peer saw of its streams on one connection.
struct Opened {
  std::vector<quic::BiStream> kept;
  uint64_t refused = 0;  // open or write failed
};

// Opens `count` streams on `conn` and writes one byte on each, ending none.
asio::awaitable<Opened> open_held(quic::Connection conn, uint64_t count) {
  Opened out;
  const uint8_t one = 0x5a;
  for (uint64_t i = 0; i < count; ++i) {
    auto bi = co_await conn.open_bi();
    if (!bi) {
      out.refused += count - i;
      break;
    }
    if (auto w = co_await bi->send->write_all(std::span(&one, 1)); !w) ++out.refused;
    out.kept.push_back(std::move(*bi));
  }
  co_return out;
}

}  // namespace

int main(int argc, char** argv) {
  process::init();
  env::set_default("KOV_NTP_SERVER", "off");
  if (argc == 2 && std::string_view(argv[1]) == "--node") node_main();
  const uint64_t conns = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 800;
  const uint64_t streams = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 128;

  Child node = Child::spawn("/proc/self/exe", {"--node"});
  bench::BarePeer bare = bench::bare_peer_of(read_line(node.from));
  auto& rt = bare.rt;
  Endpoint& peer = bare.ep;
  const EndpointAddr* to = &bare.node;

  const NodeState before = ask(node);
  std::printf("before: %.1f MiB; frame limit %u bytes\n", before.rss_mib, codec::MAX_FRAME_LEN);
  std::vector<quic::Connection> held;
  std::vector<Opened> opened;
  uint64_t dial_failed = 0, refused = 0;
  for (uint64_t mark : {16, 48, 400, 800}) {
    if (mark > conns) mark = conns;
    if (mark <= held.size() + dial_failed) break;
    while (held.size() + dial_failed < mark) {
      auto c = rt->block_on(endpoint::dial_net(peer, *to), 20s);
      if (!c || !*c) {
        ++dial_failed;
        continue;
      }
      held.push_back(std::move(**c));
      auto o = rt->block_on(open_held(held.back(), streams), 60s);
      if (!o) die("the streams did not go out in time");
      refused += o->refused;
      opened.push_back(std::move(*o));
    }
    const NodeState at = settled(node, mark * streams);
    uint64_t closed = 0;
    for (const auto& c : held) closed += c.close_info() ? 1 : 0;
    std::printf("%4lu conns x %lu streams: node holds %5lu conns, %6lu rows; VmRSS %7.1f MiB, grown %7.1f MiB;"
                " peer saw %lu conns closed, %lu dials and %lu streams fail; net-streams reply %lu bytes (%s)\n",
                static_cast<unsigned long>(mark), static_cast<unsigned long>(streams),
                static_cast<unsigned long>(at.conns), static_cast<unsigned long>(at.rows), at.rss_mib,
                at.rss_mib - before.rss_mib, static_cast<unsigned long>(closed),
                static_cast<unsigned long>(dial_failed), static_cast<unsigned long>(refused),
                static_cast<unsigned long>(at.reply_bytes),
                at.reply_bytes <= codec::MAX_FRAME_LEN ? "fits" : "too large");
    std::fflush(stdout);
  }
  endpoint::close(peer, 0, "");
  node.end();
  std::_Exit(0);
}
