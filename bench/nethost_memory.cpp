// Memory of a node whose member peers send it what it must hold for replay, nobody on the
// node reading: the node (a network host alone) runs in a child process (this program
// again, in node mode); this process is its peers. Three patterns, each against a fresh
// node:
//   open:  `conns` connections (one network host each), each with `streams` streams that
//          stay open once `mib` MiB have been sent on each;
//   tiny:  `tiny_conns` connections, each with `tiny_streams` open streams on which one-byte
//          sends (`tiny_bytes` per stream) go round the streams, a pause after each round,
//          so that the node reads nearly every byte as a chunk of its own;
//   bound: for each peer count of `bound_peers` and each row size of `bound_sizes`, that
//          many peers (bare endpoints, one id each) at both their bounds on the node: each
//          with `bound_conns` connections (QuicNetHost::kConnsPerPeer) and `bound_rows`
//          open streams over them (kOpenRowsPerPeer), as many on each, sending the row size
//          on each and ending none; `bound_wave` connections of each peer send at once
//          (each wave's connections are dialled, and their rows opened, just before it).
// For each it prints the data sent, the node's resident size (VmRSS) before and once every
// byte has arrived, its growth (also once the node's allocator has given back the memory it
// holds free) and its peak (VmHWM) growth, and the bound the node's stream budget sets for
// that many connections; for the bound rows also the rows and connections the node holds.
//
//   bench-nethost-memory [conns 2] [streams 32] [mib 6] [tiny_conns 4] [tiny_streams 128] [tiny_bytes 4096]
//                        [bound_conns 512] [bound_rows 4096] [bound_sizes 1,16384,65536,262144,1048576,2097152]
//                        [bound_peers 1,4] [bound_wave 32]
// A count of 0 (conns, tiny_conns, bound_conns) leaves its pattern out.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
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
#include "kov/endpoint/endpoint.hpp"
#include "kov/nethost/nethost.hpp"
#include "kov/nethost/stream_budget.hpp"
#include "kov/quic/quic.hpp"
#include "kov/runtime/runtime.hpp"

using namespace kov;
using namespace kov::bench;

namespace {

// The node: answers every line with "<chunks received> <VmRSS MiB> <VmHWM MiB> <conns>
// <rows>"; a line "trim" first has the allocator give back the memory it holds free.
[[noreturn]] void node_main() {
  auto host = bind_loopback_host();
  serve_lines(*host, [&](const std::string& line) {
    if (line == "trim") (void)malloc_trim(0);
    uint64_t chunks = 0;
    const auto rows = host->list_streams();
    for (const auto& s : rows) chunks += s.next_seq;
    return fmt::format("{} {:.1f} {:.1f} {} {}", chunks, status_mib("VmRSS"), status_mib("VmHWM"), host->conn_count(),
                       rows.size());
  });
}

struct NodeState {
  uint64_t chunks = 0;
  double rss_mib = 0;
  double hwm_mib = 0;
  uint64_t conns = 0;
  uint64_t rows = 0;
};

class Node {
 public:
  Node() : child_(Child::spawn("/proc/self/exe", {"--node"})) { addr_line_ = read_line(child_.from); }
  ~Node() { child_.end(); }

  NodeState ask(bool trim = false) {
    write_line(child_.to, trim ? "trim" : "?");
    const std::string line = read_line(child_.from);
    NodeState s;
    if (std::sscanf(line.c_str(), "%lu %lf %lf %lu %lu", &s.chunks, &s.rss_mib, &s.hwm_mib, &s.conns, &s.rows) != 5)
      die("node answer: " + line);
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
  const std::string& addr_line() const { return addr_line_; }
  json::Value addr() const { return json::parse(addr_line_).value(); }

 private:
  Child child_;
  std::string addr_line_;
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

double budget_mib(size_t conns) {
  constexpr double kMiB = 1 << 20;
  return std::min<double>(static_cast<double>(kov::StreamBudget::kConnBytes) / kMiB * static_cast<double>(conns),
                          static_cast<double>(kov::StreamBudget::kHostBytes) / kMiB);
}

void report(const char* pattern, size_t conns, double sent_mib, Node& node, const NodeState& before,
            const NodeState& after) {
  const double trimmed = node.ask(true).rss_mib;
  std::printf("%-5s %zu conns, %7.1f MiB sent, %7llu chunks: VmRSS %6.1f -> %6.1f MiB, grown %6.1f MiB,"
              " %6.1f MiB once the allocator gave back what it held free, peak grown %6.1f MiB; budget %3.0f MiB\n",
              pattern, conns, sent_mib, static_cast<unsigned long long>(after.chunks), before.rss_mib, after.rss_mib,
              after.rss_mib - before.rss_mib, trimmed - before.rss_mib, after.hwm_mib - before.rss_mib,
              budget_mib(conns));
  std::fflush(stdout);
}

// One connection of a bare peer, with the streams it holds open on it.
struct HeldConn {
  quic::Connection conn;
  std::vector<quic::BiStream> streams;
};

bool failed(const char* what, const std::string& why) {
  std::fprintf(stderr, "bench: %s: %s\n", what, why.c_str());
  return false;
}

// Opens `n` streams on `c` and sends the first byte of `bytes` on each, so that the node
// holds their rows (a connection without one is idle, and the node closes it once the
// host's operation bound has passed); false when a stream could not be opened or written.
asio::awaitable<bool> open_rows(HeldConn& c, size_t n, std::span<const uint8_t> bytes) {
  for (size_t i = 0; i < n; ++i) {
    auto bi = co_await c.conn.open_bi();
    if (!bi) co_return failed("open", bi.error().text);
    c.streams.push_back(std::move(*bi));
    if (auto st = co_await c.streams.back().send->write_all(bytes.first(1)); !st) {
      co_return failed("write", st.error().text);
    }
  }
  co_return true;
}

// Sends the rest of `bytes` on each stream of `c` (ending none) and waits until the node
// has acknowledged every byte; false when a stream could not be written or acknowledged.
asio::awaitable<bool> fill(HeldConn& c, std::span<const uint8_t> bytes) {
  for (auto& s : c.streams) {
    if (auto st = co_await s.send->write_all(bytes.subspan(1)); !st) co_return failed("write", st.error().text);
  }
  for (auto& s : c.streams) {
    if (auto st = co_await s.send->acked(); !st) co_return failed("acknowledgement", st.error().text);
  }
  co_return true;
}

// The most one wave of fills may take.
constexpr auto kWaveBound = std::chrono::seconds(600);

// Runs every task at once on `rt` and waits for all; dies when one fails or the wave
// outlasts kWaveBound.
void run_wave(Runtime& rt, std::vector<asio::awaitable<bool>> tasks) {
  std::vector<std::future<bool>> done;
  for (auto& task : tasks) {
    auto p = std::make_shared<std::promise<bool>>();
    done.push_back(p->get_future());
    asio::co_spawn(rt.executor(), std::move(task), [p](std::exception_ptr e, bool ok) { p->set_value(!e && ok); });
  }
  const auto deadline = std::chrono::steady_clock::now() + kWaveBound;
  for (auto& f : done) {
    if (f.wait_until(deadline) != std::future_status::ready) die("a wave of sends did not end in time");
    if (!f.get()) die("a stream could not be opened, written or acknowledged");
  }
}

// `peers` peers at both their bounds (see the file's comment), each sending `size` bytes on
// each of its rows; one report line.
void bound_row(size_t peers, size_t conns, size_t rows, size_t size, size_t wave) {
  Node node;
  std::vector<BarePeer> bare;
  for (size_t i = 0; i < peers; ++i) bare.push_back(bare_peer_of(node.addr_line()));
  std::vector<std::vector<HeldConn>> held(peers);
  const NodeState before = node.settled(0);
  const std::vector<uint8_t> bytes(size, 0x5a);
  const size_t per_conn = (rows + conns - 1) / conns;
  std::vector<std::thread> threads;
  for (size_t i = 0; i < peers; ++i) {
    threads.emplace_back([&, i] {
      BarePeer& b = bare[i];
      for (size_t from = 0; from < conns; from += wave) {
        // Each wave's connections are dialled just before it, and their rows opened.
        for (size_t k = from; k < std::min(conns, from + wave); ++k) {
          auto c = b.rt->block_on(endpoint::dial_net(b.ep, b.node), std::chrono::milliseconds(20'000));
          if (!c || !*c) die("dial failed");
          held[i].push_back(HeldConn{std::move(**c), {}});
          const size_t n = std::min(per_conn, rows - std::min(rows, k * per_conn));
          std::vector<asio::awaitable<bool>> open;
          open.push_back(open_rows(held[i][k], n, bytes));
          run_wave(*b.rt, std::move(open));
        }
        std::vector<asio::awaitable<bool>> tasks;
        for (size_t k = from; k < std::min(conns, from + wave); ++k) tasks.push_back(fill(held[i][k], bytes));
        run_wave(*b.rt, std::move(tasks));
      }
    });
  }
  for (auto& t : threads) t.join();
  const NodeState after = node.settled(0);
  const double sent = static_cast<double>(peers * rows) * static_cast<double>(size) / (1 << 20);
  const double trimmed = node.ask(true).rss_mib;
  std::printf("bound %zu peer(s) x %zu conns x %zu rows, %7zu B a row, %8.1f MiB sent: node holds %5lu conns,"
              " %5lu rows; VmRSS %6.1f -> %6.1f MiB, grown %6.1f MiB, %6.1f MiB once the allocator gave back what it"
              " held free, peak grown %6.1f MiB; budget %3.0f MiB\n",
              peers, conns, rows, size, sent, static_cast<unsigned long>(after.conns),
              static_cast<unsigned long>(after.rows), before.rss_mib, after.rss_mib, after.rss_mib - before.rss_mib,
              trimmed - before.rss_mib, after.hwm_mib - before.rss_mib, budget_mib(peers * conns));
  std::fflush(stdout);
  for (auto& b : bare) endpoint::close(b.ep, 0, "");
  held.clear();
}

std::vector<size_t> list_arg(int argc, char** argv, int i, const char* dflt) {
  std::vector<size_t> out;
  const std::string text = argc > i ? argv[i] : dflt;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(std::strtoul(text.substr(at, end - at).c_str(), nullptr, 10));
    at = end + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  process::init();
  env::set_default("KOV_NTP_SERVER", "off");
  if (argc == 2 && std::string_view(argv[1]) == "--node") node_main();
  auto arg = [&](int i, size_t dflt) { return argc > i ? std::strtoul(argv[i], nullptr, 10) : dflt; };
  const size_t conns = arg(1, 2), streams = arg(2, 32), mib = arg(3, 6);
  const size_t tiny_conns = arg(4, 4), tiny_streams = arg(5, 128), tiny_bytes = arg(6, 4096);
  const size_t bound_conns = arg(7, QuicNetHost::kConnsPerPeer), bound_rows = arg(8, QuicNetHost::kOpenRowsPerPeer);
  const std::vector<size_t> bound_sizes = list_arg(argc, argv, 9, "1,16384,65536,262144,1048576,2097152");
  const std::vector<size_t> bound_peers = list_arg(argc, argv, 10, "1,4");
  const size_t bound_wave = std::max<size_t>(1, arg(11, 32));

  if (conns > 0) {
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
  if (tiny_conns > 0) {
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
  if (bound_conns > 0) {
    for (size_t peers : bound_peers) {
      for (size_t size : bound_sizes) bound_row(peers, bound_conns, bound_rows, size, bound_wave);
    }
  }
  std::_Exit(0);
}
