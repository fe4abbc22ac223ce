// Memory of a node whose member peers send it what it must hold for replay, nobody on the
// node reading: the node (a network host alone) runs in a child process (this program
// again, in node mode); this process is its peers, one network host per connection. Two
// patterns, each against a fresh node:
//   open:  `conns` connections, each with `streams` streams that stay open once `mib` MiB
//          have been sent on each;
//   tiny:  `tiny_conns` connections, each with `tiny_streams` open streams on which one-byte
//          sends (`tiny_bytes` per stream) go round the streams, a pause after each round,
//          so that the node reads nearly every byte as a chunk of its own.
// For each it prints the data sent, the node's resident size (VmRSS) before and once every
// byte has arrived, its growth (also once the node's allocator has given back the memory it
// holds free), and the bound the node's stream budget sets for that many connections.
//
//   bench-nethost-memory [conns 2] [streams 32] [mib 6] [tiny_conns 4] [tiny_streams 128] [tiny_bytes 4096]
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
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
#include "kov/nethost/stream_budget.hpp"

using namespace kov;
using namespace kov::bench;

namespace {

// The node: answers every line with "<chunks received> <VmRSS MiB>"; a line "trim" first has
// the allocator give back the memory it holds free.
[[noreturn]] void node_main() {
  auto host = bind_loopback_host();
  serve_lines(*host, [&](const std::string& line) {
    if (line == "trim") (void)malloc_trim(0);
    uint64_t chunks = 0;
    for (const auto& s : host->list_streams()) chunks += s.next_seq;
    return fmt::format("{} {:.1f}", chunks, status_mib("VmRSS"));
  });
}

struct NodeState {
  uint64_t chunks = 0;
  double rss_mib = 0;
};

class Node {
 public:
  Node() : child_(Child::spawn("/proc/self/exe", {"--node"})) { addr_json_ = json::parse(read_line(child_.from)).value(); }
  ~Node() { child_.end(); }

  NodeState ask(bool trim = false) {
    write_line(child_.to, trim ? "trim" : "?");
    const std::string line = read_line(child_.from);
    NodeState s;
    s.chunks = std::strtoull(line.c_str(), nullptr, 10);
    s.rss_mib = std::strtod(line.c_str() + line.find(' ') + 1, nullptr);
    return s;
  }
  // Waits until the node has received at least `at_least` chunks and no more come for a
  // second (every byte sent has arrived); its state then.
  NodeState settled(uint64_t at_least) {
    NodeState last = ask();
    for (int quiet = 0; quiet < 10;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      NodeState now = ask();
      quiet = (now.chunks == last.chunks && now.chunks >= at_least) ? quiet + 1 : 0;
      last = now;
    }
    return last;
  }
  const json::Value& addr() const { return addr_json_; }

 private:
  Child child_;
  json::Value addr_json_;
};

// One peer with its own connection to the node.
struct Peer {
  std::shared_ptr<QuicNetHost> host;
  uint64_t conn = 0;
  std::vector<uint64_t> streams;
};

Peer connect_peer(const Node& node) {
  Peer p;
  p.host = bind_loopback_host();
  auto addr = p.host->decode_addr(node.addr());
  if (!addr) die("node address");
  auto c = p.host->dial(**addr);
  if (!c) die("dial: " + c.error().text);
  p.conn = c->conn_id;
  return p;
}

void open_streams(Peer& p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    auto s = p.host->open_stream(p.conn);
    if (!s) die("open: " + s.error().text);
    p.streams.push_back(*s);
  }
}

void send_or_die(Peer& p, uint64_t stream, std::span<const uint8_t> bytes) {
  if (auto st = p.host->send(stream, bytes, false); !st) die("send: " + st.error().text);
}

// Runs `work` for every peer on a thread of its own and waits for all.
template <class F>
void each_peer(std::vector<Peer>& peers, F work) {
  std::vector<std::thread> threads;
  for (auto& p : peers) threads.emplace_back([&p, &work] { work(p); });
  for (auto& t : threads) t.join();
}

void report(const char* pattern, size_t conns, double sent_mib, Node& node, const NodeState& before,
            const NodeState& after) {
  constexpr double kMiB = 1 << 20;
  const double budget = std::min<double>(static_cast<double>(kov::StreamBudget::kConnBytes) / kMiB * static_cast<double>(conns),
                                         static_cast<double>(kov::StreamBudget::kHostBytes) / kMiB);
  const double trimmed = node.ask(true).rss_mib;
  std::printf("%-5s %zu conns, %7.1f MiB sent, %7llu chunks: VmRSS %6.1f -> %6.1f MiB, grown %6.1f MiB,"
              " %6.1f MiB once the allocator gave back what it held free; budget %3.0f MiB\n",
              pattern, conns, sent_mib, static_cast<unsigned long long>(after.chunks), before.rss_mib, after.rss_mib,
              after.rss_mib - before.rss_mib, trimmed - before.rss_mib, budget);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  process::init();
  env::set_default("KOV_NTP_SERVER", "off");
  if (argc == 2 && std::string_view(argv[1]) == "--node") node_main();
  auto arg = [&](int i, size_t dflt) { return argc > i ? std::strtoul(argv[i], nullptr, 10) : dflt; };
  const size_t conns = arg(1, 2), streams = arg(2, 32), mib = arg(3, 6);
  const size_t tiny_conns = arg(4, 4), tiny_streams = arg(5, 128), tiny_bytes = arg(6, 4096);

  {
    Node node;
    std::vector<Peer> peers;
    for (size_t i = 0; i < conns; ++i) peers.push_back(connect_peer(node));
    const NodeState before = node.settled(0);
    const std::vector<uint8_t> bytes(mib << 20, 0x5a);
    each_peer(peers, [&](Peer& p) {
      open_streams(p, streams);
      for (uint64_t s : p.streams) send_or_die(p, s, bytes);
    });
    const NodeState after = node.settled(conns * streams * ((mib << 20) / 65536));
    report("open", conns, static_cast<double>(conns * streams * mib), node, before, after);
  }
  {
    Node node;
    std::vector<Peer> peers;
    for (size_t i = 0; i < tiny_conns; ++i) peers.push_back(connect_peer(node));
    const NodeState before = node.settled(0);
    each_peer(peers, [&](Peer& p) {
      open_streams(p, tiny_streams);
      const uint8_t one = 0x5a;
      // A pause after each round lets the node read each stream's byte before the next
      // comes, as a peer that trickles bytes would have it.
      for (size_t i = 0; i < tiny_bytes; ++i) {
        for (uint64_t s : p.streams) send_or_die(p, s, std::span(&one, 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
      }
    });
    const NodeState after = node.settled(0);
    report("tiny", tiny_conns, static_cast<double>(tiny_conns * tiny_streams * tiny_bytes) / (1 << 20), node, before,
           after);
  }
  std::_Exit(0);
}
