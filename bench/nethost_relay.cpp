// The network host between nodes over loopback and over delayed links: kov-net-node
// processes, each reached only through broker clients of this process, and kov-udp-delay
// relays (kov/quic/tools/udp_delay.cpp) that hold every datagram a set time each way. A
// node is dialled through a relay by giving "net-dial" the peer's endpoint id with the
// relay's address as its only transport address. Every figure is taken by the clients, on
// this process's clock. Each mode runs alone:
//
//   bench-nethost-relay late  [--ms 0,10,20,40] [--d 5,11,14,30,55] [--conns 12]
//     Late answer. Node A's client dials B --conns times at once; on each connection it
//     opens a stream, sends a request that finishes its side, subscribes and waits. B's
//     client reads each request to its end and disconnects; D seconds later a new client
//     sends the answer on that stream and finishes it. One row per delay and D (each case
//     on a pair of nodes of its own, all cases at once): answers received and lost, what A
//     saw of the lost ones and what B's sends said.
//
//   bench-nethost-relay reuse [--ms 0,40] [--from 9] [--to 12] [--step 0.05] [--fillers 8]
//     Reuse at the quiet bound. For each offset T from --from to --to s, A dials B, uses
//     the connection (open, request, answer) and T s after the answer came reuses it (open
//     a stream, send a request, B answers). All offsets run at once on connections of
//     their own, dialled before --fillers more connections that are used once and then left
//     idle, so that the reused connections are never among a peer's newest idle ones. One
//     row per offset (its outcome at each delay), then per delay the reuses lost below and
//     past the quiet bound (10 s).
//
//   bench-nethost-relay burst [--ms 20] [--b-ms 20] [--pulls 8] [--pull-mib 64] [--mib 16]
//                             [--wait 15]
//     Transfer after a burst. A fresh node pulls --mib MiB from C through the --ms relay
//     (the fresh pace); then A makes --pulls pulls of --pull-mib MiB at once from B (one
//     connection and stream each, through a --b-ms relay of its own, 0: none), then pulls
//     --mib MiB from C right after and again --wait s after the burst, then makes the burst
//     again; last, another fresh node pulls from C. Rows: each pace and its ratio to the first
//     fresh one, and the second burst's summed MiB/s against the first's.
//
//   bench-nethost-relay stuck [--ms 10,40] [--mib 16] [--cap 40] [--flood-conns 4]
//                             [--streams 8] [--settle 5]
//     An honest stream beside a stuck reader. Per delay, on nodes of its own: C sends --mib
//     MiB on a stream to A through the relay, which A's client reads (C alone); then B
//     (over loopback) sends without end on --streams streams of each of --flood-conns
//     connections to A, whose client subscribes to every one and never reads; --settle s
//     later C sends again. A read stops after --cap s. Rows: C's pace alone and beside
//     the stuck reader, and their ratio.
//
//   bench-nethost-relay relay [--ms 10] [--mbit 1000] [--secs 3]
//     The relay alone: datagrams of 1200 bytes at --mbit Mbit/s in 1 ms bursts, echoed by
//     a socket behind it; how many came back, in order or not, the round trip over twice
//     --ms, what the kernel dropped on this process's own two sockets and the sends that
//     failed here, and the relay's own figures.
//
// As measured with the network host of 038d90d (a shared 15-core machine under other
// builds' load; kov-net-node of this tree):
//   late   at 10, 20, 40 ms and on loopback alike: 12 of 12 answered at D 5 s; 8 of 12
//          at D 11, 14, 30 and 55 s, the 4 lost seen by A as "net-stream-eof" with no
//          bytes and by B as "net-stream-send failed: closed".
//   reuse  none lost below 10 s on loopback in two runs; at 40 ms 0 and 2 of 20 (9.85 and
//          9.95 s: sent, then "eof with no bytes"); past 10 s 26-27 of 41 lost on loopback
//          (from 10.55 or 10.75 s on) and 35-41 of 41 at 40 ms.
//   burst  B through 20 ms: fresh 31.0 MiB/s; right after the burst 4.4 (0.14x), 15 s after
//          2.0 (0.06x); another fresh node 27.7; the second burst 12.2 MiB/s summed against
//          the first's 311.8 (0.04x). B on loopback: 31.3 and 30.3 against 31.0 fresh, the
//          second burst 303 against 332 (0.91x).
//   stuck  10 ms: C 56.9 MiB/s alone, 2.95 beside (0.052x); 40 ms: 15.3 alone, 0.76 beside
//          (0.049x); the flood at 0 MiB/s in its last second after some 300 MiB.
//   relay  1200-byte datagrams echoed at 1 Gbit/s (2 x 104k/s through one relay thread): none
//          lost or reordered, but held up to 2.8 s past their time; the nodes' own traffic
//          (coalesced segments) went through at 311 MiB/s with at most 6.8 ms late.
// --node runs another kov-net-node (one built from other sources, to compare). Each run
// is bounded in time as a whole; past its bound it fails. Exits 0 once the mode
// has run and printed its rows (lost answers are figures, not failures), 1 when the run
// could not be made.
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/sock_diag.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bench/net_nodes.hpp"
#include "bench/proc.hpp"
#include "kov/base/crypto.hpp"
#include "kov/base/json.hpp"
#include "kov/base/lockmarks.hpp"
#include "kov/base/mutex.hpp"
#include "kov/base/process.hpp"
#include "kov/base/tempdir.hpp"
#include "kov/proto/brain.hpp"
#include "kov/proto/msg.hpp"

namespace kov::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A node prints "ready" once it is bound and served; a loaded machine may take a while.
constexpr auto kReadyBound = 60s;
// How long a client retries connecting to a node's socket.
constexpr auto kConnectBound = 20s;
// Each awaited reply (a dial's handshake, a stream's opening, a "net-sent").
constexpr auto kReplyBound = 30s;
// How long a node or relay gets to end once its standard input has closed.
constexpr auto kEndBound = 10s;
// How often a serving node's streams are listed for new ones.
constexpr auto kPoll = 5ms;
// A request is read to its end within this.
constexpr auto kRequestBound = 30s;
// The quiet time after which a connection with nothing on it counts as idle (the network
// host's operation bound).
constexpr double kQuietSecs = 10.0;
constexpr size_t kChunk = 64 << 10;
// A bulk send awaits every this many chunks' "net-sent", so that its errors show at once.
constexpr int kAwaitEvery = 16;
constexpr uint64_t kMiB = uint64_t{1} << 20;

// ------------------------------------------------------------------ the run's processes

std::filesystem::path g_scratch;  // set before any thread starts
std::string g_node_program;       // likewise

// Fails the run once `bound` has passed: the one bound over the waits that have none of
// their own (a client's write to a broker that has stopped reading).
void arm_watchdog(std::chrono::seconds bound) {
  std::thread([bound] {
    std::this_thread::sleep_for(bound);
    fail(fmt::format("the run did not end within {} s", bound.count()));
  }).detach();
}

// Polls `done` every 10 ms until it holds; fails the run after `bound`.
void wait_for(const std::function<bool()>& done, Clock::duration bound, const std::string& what) {
  const auto deadline = Clock::now() + bound;
  while (!done()) {
    if (Clock::now() > deadline) fail(what);
    std::this_thread::sleep_for(10ms);
  }
}

uint64_t next_op() {
  static std::atomic<uint64_t> n{1};
  return n++;
}

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double mib_s(uint64_t bytes, Clock::duration d) {
  const double s = secs(d);
  return s > 0 ? static_cast<double>(bytes) / kMiB / s : 0;
}

// ------------------------------------------------------------------ nodes and clients

struct Node {
  std::string label;
  std::string sock;
  Child child;
  std::string id;
  json::Value addr;
};
using NodePtr = std::shared_ptr<Node>;

// A client of the node's broker; with `reader`, a reader thread bounds its waits by
// kReplyBound. Retried while the broker starts.
Result<BrainClient> connect_client(const Node& n, bool reader = true) {
  return bench::connect_client(n.sock, kConnectBound,
                               reader ? std::optional<Clock::duration>(kReplyBound) : std::nullopt);
}

BrainClient client(const Node& n) {
  auto c = connect_client(n);
  if (!c) fail(fmt::format("a client of node {}: {}", n.label, c.error().text));
  return std::move(*c);
}

// Starts a kov-net-node for each label, all at once, and waits for each to be ready.
std::vector<NodePtr> start_nodes(const std::vector<std::string>& labels) {
  static std::atomic<int> count{0};
  std::vector<NodePtr> nodes;
  for (const auto& label : labels) {
    auto n = std::make_shared<Node>();
    const int k = count++;
    n->label = label;
    n->sock = fmt::format("n{}", k);
    n->child = spawn_node(g_node_program, g_scratch / fmt::format("home-{}", k), n->sock);
    nodes.push_back(std::move(n));
  }
  for (auto& n : nodes) {
    await_ready(n->child, kReadyBound, "node " + n->label);
    BrainClient c = client(*n);
    auto st = ask<NetStatusReply>(c, kNetStatusKind);
    if (!st) fail(fmt::format("net-status of node {}: {}", n->label, st.error()));
    if (st->addr.is_null() || !st->node_id_hex) fail(fmt::format("node {} has no network address", n->label));
    n->addr = st->addr;
    n->id = *st->node_id_hex;
  }
  return nodes;
}

void end_nodes(std::vector<NodePtr>& nodes) {
  for (auto& n : nodes) n->child.end_within(kEndBound);
  nodes.clear();
}

// The node's own loopback transport address, "127.0.0.1:PORT".
std::string loopback_of(const Node& n) {
  for (const auto& t : n.addr.value("addrs", json::Value::array()))
    if (t.is_object() && t.contains("Ip") && t["Ip"].is_string()) {
      const auto text = t["Ip"].get<std::string>();
      if (text.starts_with("127.0.0.1:")) return text;
    }
  fail(fmt::format("node {} has no 127.0.0.1 address: {}", n.label, json::dump(n.addr)));
}

// ------------------------------------------------------------------ relays

struct Relay {
  double ms = 0;
  Child child;
  uint16_t port = 0;  // it listens on 127.0.0.1:port
};
using RelayPtr = std::shared_ptr<Relay>;

// A relay in front of `target` ("127.0.0.1:PORT"), holding each datagram `ms` each way.
RelayPtr start_relay(const std::string& target, double ms) {
  auto r = std::make_shared<Relay>();
  r->ms = ms;
  r->child = Child::spawn(std::string(KOV_TOOLS_DIR) + "/kov-udp-delay", {"0", target, fmt::format("{}", ms)});
  const std::string line = line_within(r->child.from, kReadyBound, "a relay starting");
  const char* end = line.data() + line.size();
  if (std::from_chars(line.data(), end, r->port).ptr != end || line.empty() || r->port == 0)
    fail(fmt::format("a relay printed \"{}\" for its port", line));
  return r;
}

// Ends the relay (killed when it has not ended within kEndBound once its figures came);
// its figures line, which it prints as it ends.
std::string end_relay(Relay& r) {
  r.child.close_input();
  std::string figures = line_within(r.child.from, kEndBound, "a relay's figures");
  r.child.end_within(kEndBound);
  return figures;
}

// What A dials to reach `peer`: its own address, or its id with the relay's address alone.
json::Value addr_of(const Node& peer, const Relay* through) {
  if (!through) return peer.addr;
  json::Value a = json::Value::object();
  a["id"] = peer.id;
  json::Value t = json::Value::object();
  t["Ip"] = fmt::format("127.0.0.1:{}", through->port);
  a["addrs"] = json::Value::array({t});
  return a;
}

std::string delay_name(double ms) { return ms > 0 ? fmt::format("{} ms", ms) : std::string("loopback"); }

// ------------------------------------------------------------------ streams

// Writes `text` in one send awaited as "net-sent", finishing the stream when `finish`.
// The error's text, or empty.
std::string send_awaited(BrainClient& c, uint64_t stream, std::string_view text, bool finish) {
  auto r = c.net_stream_send(stream, crypto::as_bytes(text), next_op(), finish);
  return r ? std::string() : r.error().text;
}

// Sends `size` bytes in kChunk sends, every kAwaitEvery-th and the last (which finishes
// the stream) awaited; ends early, not finishing, once `stop` is set. Adds what each send
// wrote to `counted`. The first error's text, or empty.
std::string send_bulk(BrainClient& c, uint64_t stream, uint64_t size, const std::atomic<bool>* stop = nullptr,
                      std::atomic<uint64_t>* counted = nullptr) {
  static const std::vector<uint8_t> chunk(kChunk, 0x5a);
  uint64_t sent = 0;
  for (int i = 1; sent < size; ++i) {
    if (stop && stop->load()) return {};
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, size - sent));
    const bool last = sent + n >= size;
    const bool await = last || i % kAwaitEvery == 0;
    auto r = c.net_stream_send(stream, std::span(chunk.data(), n), await ? std::optional(next_op()) : std::nullopt,
                               last);
    if (!r) return r.error().text;
    sent += n;
    if (counted) *counted += n;
  }
  return {};
}

// What a client read of one stream.
struct Got {
  uint64_t bytes = 0;
  bool eof = false;
  std::string error;  // why the read ended before the stream's end
  std::string head;   // its first bytes, as many as were asked for
  Clock::time_point end;
};

// Subscribes to the stream from its start and reads it to its end, or until `deadline`.
Got read_to_end(BrainClient& c, uint64_t stream, Clock::time_point deadline, size_t keep = 0) {
  Got g;
  if (auto s = c.net_stream_subscribe(stream, 0); !s) {
    g.error = "net-stream-subscribe: " + s.error().text;
  } else {
    for (;;) {
      auto ev = c.next_event_within(deadline);
      if (!ev) {
        g.error = ev.error().text;
        break;
      }
      if (auto* d = ev->get_if<BrokerEvent::NetStreamData>(); d && d->stream_id == stream) {
        g.bytes += d->data.size();
        if (g.head.size() < keep)
          g.head.append(d->data.begin(), d->data.begin() + std::min(keep - g.head.size(), d->data.size()));
      } else if (auto* e = ev->get_if<BrokerEvent::NetStreamEof>(); e && e->stream_id == stream) {
        g.eof = true;
        break;
      } else if (auto* err = ev->get_if<BrokerEvent::Error>()) {
        g.error = err->message;
        break;
      }
    }
  }
  g.end = Clock::now();
  return g;
}

// A stream A's client opened on a new connection to a peer.
struct Opened {
  std::optional<BrainClient> client;
  uint64_t conn = 0;
  uint64_t stream = 0;
  std::string error;  // "net-dial: ..." or "net-stream-open: ..."
};

Opened dial_and_open(const Node& from, const json::Value& to) {
  Opened o;
  auto c = connect_client(from);
  if (!c) {
    o.error = "client: " + c.error().text;
    return o;
  }
  o.client.emplace(std::move(*c));
  auto dialed = o.client->net_dial(to, std::nullopt);
  if (!dialed) {
    o.error = "net-dial: " + dialed.error().text;
    return o;
  }
  o.conn = dialed->conn_id;
  auto opened = o.client->net_stream_open(o.conn, std::nullopt);
  if (!opened) {
    o.error = "net-stream-open: " + opened.error().text;
    return o;
  }
  o.stream = opened->stream_id;
  return o;
}

// A request ("echo", "late MS", "pull BYTES") sent on the stream, finishing it, and the
// answer read to its end within `bound`.
struct Asked {
  Clock::time_point start;  // when the request went out
  Got got;
  std::string error;  // the send's
};

Asked ask_stream(BrainClient& c, uint64_t stream, std::string_view request, Clock::duration bound) {
  Asked a;
  a.start = Clock::now();
  a.error = send_awaited(c, stream, request, /*finish=*/true);
  if (a.error.empty()) a.got = read_to_end(c, stream, Clock::now() + bound);
  return a;
}

// Hands each stream that a peer opens on `node` to `handle`, on a thread of its own,
// from a thread that lists the node's streams every kPoll.
class Responder {
 public:
  using Handle = std::function<void(NodePtr, NetStreamInfo)>;
  Responder(NodePtr node, Handle handle) : stop_(std::make_shared<std::atomic<bool>>(false)) {
    BrainClient c = client(*node);
    thread_ = std::thread([stop = stop_, node, handle = std::move(handle), c = std::move(c)]() mutable {
      ::pthread_setname_np(::pthread_self(), "responder");
      std::set<uint64_t> seen;
      while (!stop->load()) {
        auto list = ask<NetStreamsReply>(c, kNetStreamsKind);
        if (!list) {
          if (stop->load()) break;
          fail(fmt::format("net-streams of node {}: {}", node->label, list.error()));
        }
        for (const auto& s : list->streams)
          if (!s.initiated_locally && seen.insert(s.stream_id).second) std::thread(handle, node, s).detach();
        std::this_thread::sleep_for(kPoll);
      }
    });
  }
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder() { stop(); }
  void stop() {
    stop_->store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread thread_;
};

// What a serving node's handlers did.
struct ServeLog {
  Mutex mu;
  std::vector<std::string> late_sends KOV_GUARDED_BY(mu);  // per late answer: "" sent, else the error
  std::vector<std::string> errors KOV_GUARDED_BY(mu);

  void late(std::string outcome) {
    MutexLock l(mu);
    late_sends.push_back(std::move(outcome));
  }
  void error(std::string e) {
    MutexLock l(mu);
    errors.push_back(std::move(e));
  }
};

// The serving side: reads a request to its end, then answers it.
//   "echo"        "answer" at once, finishing the stream;
//   "late MS"     the reading client disconnects; MS ms later a new client sends
//                 "answer" and finishes the stream (its outcome goes to the log);
//   "pull BYTES"  BYTES bytes, then the end.
Responder::Handle serve(std::shared_ptr<ServeLog> log) {
  return [log](NodePtr node, NetStreamInfo info) {
    auto c = connect_client(*node);
    if (!c) return log->error("client: " + c.error().text);
    std::optional<BrainClient> reader(std::move(*c));
    const Got req = read_to_end(*reader, info.stream_id, Clock::now() + kRequestBound, 64);
    if (!req.eof) return log->error("request: " + req.error);
    const auto space = req.head.find(' ');
    const std::string word = req.head.substr(0, space);
    const uint64_t n = space == std::string::npos ? 0 : std::strtoull(req.head.c_str() + space + 1, nullptr, 10);
    if (word == "echo") {
      if (auto e = send_awaited(*reader, info.stream_id, "answer", true); !e.empty()) log->error("answer: " + e);
    } else if (word == "late") {
      reader.reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(n));
      auto late = connect_client(*node);
      log->late(late ? send_awaited(*late, info.stream_id, "answer", true) : "client: " + late.error().text);
    } else if (word == "pull") {
      if (auto e = send_bulk(*reader, info.stream_id, n); !e.empty()) log->error("pull: " + e);
    } else {
      log->error("unknown request \"" + req.head + "\"");
    }
  };
}

std::vector<double> parse_list(const std::string& text) {
  std::vector<double> out;
  size_t at = 0;
  while (at <= text.size()) {
    const size_t comma = std::min(text.find(',', at), text.size());
    const std::string item = text.substr(at, comma - at);
    char* end = nullptr;
    const double v = std::strtod(item.c_str(), &end);
    if (item.empty() || *end != '\0' || !(v >= 0)) fail("not a list of numbers: " + text);
    out.push_back(v);
    at = comma + 1;
  }
  return out;
}

// The options of a mode: --name value pairs, each read by the mode as a number or list.
class Options {
 public:
  Options(int argc, char** argv, std::map<std::string, std::string> defaults) : values_(std::move(defaults)) {
    values_.emplace("node", std::string(KOV_TOOLS_DIR) + "/kov-net-node");
    for (int i = 2; i < argc; i += 2) {
      const std::string key = argv[i];
      if (!key.starts_with("--") || !values_.contains(key.substr(2)) || i + 1 >= argc)
        die(fmt::format("unknown option or missing value: {}", key));
      values_[key.substr(2)] = argv[i + 1];
    }
  }
  std::vector<double> list(const std::string& k) const { return parse_list(values_.at(k)); }
  double num(const std::string& k) const {
    const auto l = list(k);
    if (l.size() != 1) fail("--" + k + " takes one number");
    return l[0];
  }
  int count(const std::string& k) const {
    const double v = num(k);
    if (v < 1 || v != std::floor(v)) fail("--" + k + " takes a whole number of at least 1");
    return static_cast<int>(v);
  }
  const std::string& text(const std::string& k) const { return values_.at(k); }

 private:
  std::map<std::string, std::string> values_;
};

// ------------------------------------------------------------------ late answer

struct LateCase {
  double ms = 0;
  double d = 0;
  std::vector<std::string> a_outcomes;  // "answered", "eof with no bytes", or the error
  std::vector<std::string> b_sends;     // per late send: "" or its error
  std::vector<std::string> b_errors;
  std::string relay_figures;
};

void late_case(std::vector<NodePtr> pair, double ms, double d, int conns, LateCase& out) {
  auto log = std::make_shared<ServeLog>();
  RelayPtr relay = ms > 0 ? start_relay(loopback_of(*pair[1]), ms) : nullptr;
  const json::Value to = addr_of(*pair[1], relay.get());
  out.ms = ms;
  out.d = d;
  {
    Responder responder(pair[1], serve(log));
    std::vector<std::string> outcomes(conns);
    std::vector<std::thread> threads;
    const auto d_ms = static_cast<uint64_t>(d * 1000);
    for (int i = 0; i < conns; ++i)
      threads.emplace_back([&, i] {
        Opened o = dial_and_open(*pair[0], to);
        if (!o.error.empty()) {
          outcomes[i] = o.error;
          return;
        }
        const Asked a = ask_stream(*o.client, o.stream, fmt::format("late {}", d_ms),
                                   std::chrono::milliseconds(d_ms) + 40s);
        outcomes[i] = !a.error.empty()        ? "net-stream-send: " + a.error
                      : a.got.eof && a.got.bytes ? "answered"
                      : a.got.eof             ? "eof with no bytes"
                                              : a.got.error;
      });
    for (auto& t : threads) t.join();
    out.a_outcomes = std::move(outcomes);
    // Every late send has ended before its answer was read or its stream closed; what is
    // still under way ends within its reply bound.
    wait_for(
        [&] {
          MutexLock l(log->mu);
          return log->late_sends.size() + log->errors.size() >= static_cast<size_t>(conns);
        },
        kReplyBound + kConnectBound, "late answers unfinished");
  }
  {
    MutexLock l(log->mu);
    out.b_sends = log->late_sends;
    out.b_errors = log->errors;
  }
  if (relay) out.relay_figures = end_relay(*relay);
  end_nodes(pair);
}

// "N× text; M× other" of the outcomes that are not `good`.
std::string tally(const std::vector<std::string>& outcomes, const std::string& good) {
  std::map<std::string, int> counts;
  for (const auto& o : outcomes)
    if (o != good) ++counts[o];
  std::string out;
  for (const auto& [text, n] : counts) out += fmt::format("{}{}x \"{}\"", out.empty() ? "" : "; ", n, text);
  return out.empty() ? "-" : out;
}

int run_late(const Options& o) {
  const auto delays = o.list("ms");
  const auto ds = o.list("d");
  const int conns = o.count("conns");
  arm_watchdog(std::chrono::seconds(static_cast<int>(*std::max_element(ds.begin(), ds.end())) + 240));
  std::printf("late answer: %d connections at once from A to B, each a request answered D s after B's reader left\n",
              conns);
  std::vector<std::string> labels;
  for (double ms : delays)
    for (double d : ds) {
      labels.push_back(fmt::format("A@{}ms/{}s", ms, d));
      labels.push_back(fmt::format("B@{}ms/{}s", ms, d));
    }
  std::vector<NodePtr> nodes = start_nodes(labels);
  std::vector<LateCase> cases(delays.size() * ds.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < cases.size(); ++i) {
    const double ms = delays[i / ds.size()], d = ds[i % ds.size()];
    threads.emplace_back([&, i, ms, d] { late_case({nodes[2 * i], nodes[2 * i + 1]}, ms, d, conns, cases[i]); });
  }
  for (auto& t : threads) t.join();
  std::printf("%-9s %5s %9s %5s  %-40s %s\n", "delay", "D s", "answered", "lost", "A saw of the lost",
              "B's late sends that failed");
  for (const auto& c : cases) {
    const auto answered = std::count(c.a_outcomes.begin(), c.a_outcomes.end(), "answered");
    std::printf("%-9s %5g %6td/%-2d %5td  %-40s %s%s\n", delay_name(c.ms).c_str(), c.d, answered, conns,
                static_cast<std::ptrdiff_t>(conns) - answered, tally(c.a_outcomes, "answered").c_str(),
                tally(c.b_sends, "").c_str(),
                c.b_errors.empty() ? "" : fmt::format(" (B errors: {})", tally(c.b_errors, "")).c_str());
  }
  for (const auto& c : cases)
    if (!c.relay_figures.empty())
      std::printf("relay %s, D %g s: %s\n", delay_name(c.ms).c_str(), c.d, c.relay_figures.c_str());
  return 0;
}

// ------------------------------------------------------------------ reuse at the quiet bound

struct Reuse {
  double t = 0;           // the offset asked for
  double waited = 0;      // the offset as kept: from the first answer's end to the reuse
  std::string outcome;    // "ok", or how it was lost
};

// The go for the reused connections comes once the last of them is dialled and then every
// filler used, each within its bounds: the dialling wait, then a filler's connect, dial,
// open, request and answer.
constexpr auto kGoBound = (kReplyBound + kConnectBound) + (kConnectBound + 4 * kReplyBound);

std::vector<Reuse> reuse_delay(double ms, const std::vector<double>& offsets, int fillers) {
  std::vector<NodePtr> pair = start_nodes({fmt::format("A@{}ms", ms), fmt::format("B@{}ms", ms)});
  auto log = std::make_shared<ServeLog>();
  RelayPtr relay = ms > 0 ? start_relay(loopback_of(*pair[1]), ms) : nullptr;
  const json::Value to = addr_of(*pair[1], relay.get());
  std::vector<Reuse> out(offsets.size());
  {
    Responder responder(pair[1], serve(log));
    std::atomic<size_t> dialed{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < offsets.size(); ++i)
      threads.emplace_back([&, i] {
        Reuse& r = out[i];
        r.t = offsets[i];
        Opened o = dial_and_open(*pair[0], to);
        ++dialed;
        if (!o.error.empty()) {
          r.outcome = "first use: " + o.error;
          return;
        }
        // The fillers are dialled after every reused connection, so that those are older.
        wait_for([&] { return go.load(); }, kGoBound, "the reused connections never got their go");
        const Asked first = ask_stream(*o.client, o.stream, "echo", kReplyBound);
        if (!first.error.empty() || !first.got.eof || !first.got.bytes) {
          r.outcome = "first use: " + (first.error.empty() ? first.got.error : first.error);
          return;
        }
        const auto at = first.got.end + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(r.t));
        std::this_thread::sleep_until(at);
        r.waited = secs(Clock::now() - first.got.end);
        auto opened = o.client->net_stream_open(o.conn, std::nullopt);
        if (!opened) {
          r.outcome = "net-stream-open: " + opened.error().text;
          return;
        }
        const Asked second = ask_stream(*o.client, opened->stream_id, "echo", kReplyBound);
        r.outcome = !second.error.empty()                 ? "net-stream-send: " + second.error
                    : second.got.eof && second.got.bytes ? "ok"
                    : second.got.eof                      ? "eof with no bytes"
                                                          : second.got.error;
      });
    wait_for([&] { return dialed.load() == offsets.size(); }, kReplyBound + kConnectBound, "reused connections dialled");
    std::vector<std::thread> filling;
    std::atomic<int> filled{0};
    for (int i = 0; i < fillers; ++i)
      filling.emplace_back([&] {
        Opened o = dial_and_open(*pair[0], to);
        if (o.error.empty()) {
          const Asked a = ask_stream(*o.client, o.stream, "echo", kReplyBound);
          if (a.error.empty() && a.got.eof && a.got.bytes) ++filled;
        }
      });
    for (auto& t : filling) t.join();
    if (filled.load() != fillers) fail(fmt::format("only {} of {} fillers were used", filled.load(), fillers));
    go = true;
    for (auto& t : threads) t.join();
  }
  if (relay) {
    const std::string figures = end_relay(*relay);
    std::printf("relay %s: %s\n", delay_name(ms).c_str(), figures.c_str());
  }
  end_nodes(pair);
  return out;
}

int run_reuse(const Options& o) {
  const auto delays = o.list("ms");
  const double from = o.num("from"), to = o.num("to"), step = o.num("step");
  const int fillers = o.count("fillers");
  if (step <= 0 || to < from) fail("--step must be positive and --to not below --from");
  std::vector<double> offsets;
  for (int k = 0; from + k * step <= to + 1e-9; ++k) offsets.push_back(from + k * step);
  arm_watchdog(std::chrono::seconds(static_cast<int>(to) + 240));
  std::printf("reuse at the quiet bound: %zu connections from A to B each used, then reused T s later; "
              "%d more used once and left idle\n",
              offsets.size(), fillers);
  std::vector<std::vector<Reuse>> results(delays.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < delays.size(); ++i)
    threads.emplace_back([&, i] { results[i] = reuse_delay(delays[i], offsets, fillers); });
  for (auto& t : threads) t.join();
  std::printf("%7s", "T s");
  for (double ms : delays) std::printf("  %-40s", fmt::format("{} (kept s)", delay_name(ms)).c_str());
  std::printf("\n");
  for (size_t k = 0; k < offsets.size(); ++k) {
    std::printf("%7.2f", offsets[k]);
    for (const auto& r : results)
      std::printf("  %-40s", fmt::format("{} ({:.3f})", r[k].outcome, r[k].waited).c_str());
    std::printf("\n");
  }
  for (size_t i = 0; i < delays.size(); ++i) {
    int below = 0, lost_below = 0, past = 0, lost_past = 0;
    for (const auto& r : results[i]) {
      const bool lost = r.outcome != "ok";
      if (r.t < kQuietSecs) {
        ++below;
        lost_below += lost;
      } else {
        ++past;
        lost_past += lost;
      }
    }
    std::printf("reuse %s: lost %d of %d below %g s, %d of %d at or past it\n", delay_name(delays[i]).c_str(),
                lost_below, below, kQuietSecs, lost_past, past);
  }
  return 0;
}

// ------------------------------------------------------------------ transfer after a burst

struct PullResult {
  uint64_t bytes = 0;
  Clock::time_point start, end;
  std::string error;
  double pace() const { return mib_s(bytes, end - start); }
};

PullResult pull(const Node& from_node, const json::Value& to, uint64_t bytes) {
  PullResult p;
  Opened o = dial_and_open(from_node, to);
  p.start = p.end = Clock::now();
  if (!o.error.empty()) {
    p.error = o.error;
    return p;
  }
  // A pull has a minute for each 16 MiB, however slow the link.
  const auto bound = 60s * static_cast<int64_t>(1 + bytes / (16 * kMiB));
  const Asked a = ask_stream(*o.client, o.stream, fmt::format("pull {}", bytes), bound);
  p.start = a.start;
  p.end = a.got.end;
  p.bytes = a.got.bytes;
  if (!a.error.empty()) p.error = "net-stream-send: " + a.error;
  else if (!a.got.eof) p.error = a.got.error;
  else if (a.got.bytes != bytes) p.error = fmt::format("{} of {} bytes", a.got.bytes, bytes);
  return p;
}

struct Burst {
  uint64_t bytes = 0;
  double sum = 0;  // all bytes over the time from the first start to the last end
  double slowest = 0, fastest = 0;
  std::string errors;
};

Burst burst(const Node& a, const json::Value& to, int pulls, uint64_t bytes) {
  std::vector<PullResult> results(pulls);
  std::vector<std::thread> threads;
  for (int i = 0; i < pulls; ++i) threads.emplace_back([&, i] { results[i] = pull(a, to, bytes); });
  for (auto& t : threads) t.join();
  Burst b;
  auto start = results[0].start, end = results[0].end;
  b.slowest = b.fastest = results[0].pace();
  for (const auto& r : results) {
    b.bytes += r.bytes;
    start = std::min(start, r.start);
    end = std::max(end, r.end);
    b.slowest = std::min(b.slowest, r.pace());
    b.fastest = std::max(b.fastest, r.pace());
    if (!r.error.empty()) b.errors += (b.errors.empty() ? "" : "; ") + r.error;
  }
  b.sum = mib_s(b.bytes, end - start);
  return b;
}

int run_burst(const Options& o) {
  const double ms = o.num("ms"), b_ms = o.num("b-ms");
  const int pulls = o.count("pulls");
  const uint64_t pull_bytes = static_cast<uint64_t>(o.num("pull-mib") * kMiB);
  const uint64_t bytes = static_cast<uint64_t>(o.num("mib") * kMiB);
  const double wait = o.num("wait");
  arm_watchdog(std::chrono::seconds(900 + static_cast<int>(wait)));
  std::printf("transfer after a burst: %g MiB from C through %s, beside %d pulls of %g MiB from B (%s)\n",
              o.num("mib"), delay_name(ms).c_str(), pulls, o.num("pull-mib"), delay_name(b_ms).c_str());
  std::vector<NodePtr> nodes = start_nodes({"A", "B", "C", "fresh1", "fresh2"});
  const NodePtr a = nodes[0], b = nodes[1], c = nodes[2];
  auto log = std::make_shared<ServeLog>();
  RelayPtr to_c = ms > 0 ? start_relay(loopback_of(*c), ms) : nullptr;
  RelayPtr to_b = b_ms > 0 ? start_relay(loopback_of(*b), b_ms) : nullptr;
  const json::Value c_addr = addr_of(*c, to_c.get()), b_addr = addr_of(*b, to_b.get());
  struct Row {
    std::string what;
    double pace;
    std::string error;
  };
  std::vector<Row> rows;
  {
    Responder serve_b(b, serve(log)), serve_c(c, serve(log));
    const auto one = [&](const std::string& what, const Node& from) {
      const PullResult p = pull(from, c_addr, bytes);
      rows.push_back({what, p.pace(), p.error});
      std::printf("  %-44s %8.2f MiB/s%s\n", what.c_str(), p.pace(), p.error.empty() ? "" : (" " + p.error).c_str());
      std::fflush(stdout);
    };
    one("fresh node, from C", *nodes[3]);
    const Burst first = burst(*a, b_addr, pulls, pull_bytes);
    std::printf("  %-44s %8.2f MiB/s summed (each %.2f to %.2f)%s\n", "first burst, from B", first.sum, first.slowest,
                first.fastest, first.errors.empty() ? "" : (" " + first.errors).c_str());
    const auto burst_end = Clock::now();
    one("A right after the burst, from C", *a);
    std::this_thread::sleep_until(burst_end + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait)));
    one(fmt::format("A {} s after the burst, from C", wait), *a);
    const Burst second = burst(*a, b_addr, pulls, pull_bytes);
    std::printf("  %-44s %8.2f MiB/s summed (each %.2f to %.2f)%s\n", "second burst, from B", second.sum,
                second.slowest, second.fastest, second.errors.empty() ? "" : (" " + second.errors).c_str());
    one("another fresh node, from C", *nodes[4]);
    std::printf("%-46s %8s %10s\n", "case", "MiB/s", "vs fresh");
    for (const auto& r : rows)
      std::printf("%-46s %8.2f %9.2fx%s\n", r.what.c_str(), r.pace, rows[0].pace > 0 ? r.pace / rows[0].pace : 0,
                  r.error.empty() ? "" : (" (" + r.error + ")").c_str());
    std::printf("%-46s %8.2f %9.2fx (summed MiB/s against the first burst's %.2f)\n",
                fmt::format("{} pulls after {} pulls", pulls, pulls).c_str(), second.sum,
                first.sum > 0 ? second.sum / first.sum : 0, first.sum);
  }
  {
    MutexLock l(log->mu);
    if (!log->errors.empty()) std::printf("serving errors: %s\n", tally(log->errors, "").c_str());
  }
  for (const auto& r : {to_c, to_b})
    if (r) std::printf("relay %s: %s\n", delay_name(r->ms).c_str(), end_relay(*r).c_str());
  end_nodes(nodes);
  return 0;
}

// ------------------------------------------------------------------ a stuck reader

// The node that receives: streams of the stuck peer are subscribed by clients that never
// read; every other stream is read to its end (at most `cap` after it was found).
struct Sink {
  std::string stuck_id;
  Clock::duration cap{};
  Mutex mu;
  std::vector<BrainClient> parked KOV_GUARDED_BY(mu);
  // Each stream read, with the id of the node that sent it.
  std::vector<std::pair<std::string, Got>> read KOV_GUARDED_BY(mu);
  std::vector<std::string> errors KOV_GUARDED_BY(mu);
  std::atomic<int> stuck_streams{0};
};

Responder::Handle sink(std::shared_ptr<Sink> s) {
  return [s](NodePtr node, NetStreamInfo info) {
    const bool stuck = info.remote_id_hex == s->stuck_id;
    auto c = connect_client(*node, /*reader=*/!stuck);
    if (!c) {
      MutexLock l(s->mu);
      s->errors.push_back("client: " + c.error().text);
      return;
    }
    if (stuck) {
      // Subscribed and never read: the broker writes until this client's socket is full.
      const auto sub = c->net_stream_subscribe(info.stream_id, 0);
      MutexLock l(s->mu);
      if (!sub) s->errors.push_back("net-stream-subscribe: " + sub.error().text);
      s->parked.push_back(std::move(*c));
      ++s->stuck_streams;
      return;
    }
    Got g = read_to_end(*c, info.stream_id, Clock::now() + s->cap);
    MutexLock l(s->mu);
    s->read.emplace_back(info.remote_id_hex, std::move(g));
  };
}

// Senders that write to a node without end until stopped.
struct Flood {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sent{0};
  std::atomic<int> streams{0};
  Mutex mu;
  std::vector<std::string> errors KOV_GUARDED_BY(mu);
};

void start_flood(std::shared_ptr<Flood> f, NodePtr from, json::Value to, int conns, int streams) {
  for (int i = 0; i < conns; ++i)
    std::thread([f, from, to, streams] {
      auto opener = connect_client(*from);
      const auto err = [f](std::string e) {
        MutexLock l(f->mu);
        f->errors.push_back(std::move(e));
      };
      if (!opener) return err("client: " + opener.error().text);
      auto dialed = opener->net_dial(to, std::nullopt);
      if (!dialed) return err("net-dial: " + dialed.error().text);
      for (int k = 0; k < streams; ++k) {
        auto opened = opener->net_stream_open(dialed->conn_id, std::nullopt);
        if (!opened) return err("net-stream-open: " + opened.error().text);
        std::thread([f, from, err, id = opened->stream_id] {
          auto c = connect_client(*from);
          if (!c) return err("client: " + c.error().text);
          ++f->streams;
          if (auto e = send_bulk(*c, id, UINT64_MAX / 2, &f->stop, &f->sent); !e.empty() && !f->stop.load())
            err("send: " + e);
        }).detach();
      }
    }).detach();
}

struct Push {
  double pace = 0;
  uint64_t bytes = 0;
  std::string note;
};

// `from` sends `bytes` on a new stream to the sink node `to`; the sink's read of it (the
// first stream from `from` read after the push began). Fails the run when the stream could
// not be opened.
Push push(std::shared_ptr<Sink> s, NodePtr from, const json::Value& to, uint64_t bytes) {
  size_t before;
  {
    MutexLock l(s->mu);
    before = s->read.size();
  }
  struct Sender {
    std::atomic<bool> stop{false};
    // When the sender began, set before its first send (which the read cannot precede).
    std::atomic<Clock::rep> start{0};
    Mutex mu;
    std::string error KOV_GUARDED_BY(mu);  // why the stream could not be opened
  };
  auto sender = std::make_shared<Sender>();
  std::thread([=] {
    Opened o = dial_and_open(*from, to);
    sender->start.store(Clock::now().time_since_epoch().count());
    if (o.error.empty()) {
      (void)send_bulk(*o.client, o.stream, bytes, &sender->stop);
    } else {
      MutexLock l(sender->mu);
      sender->error = o.error;
    }
  }).detach();
  std::optional<Got> got;
  std::string error;
  wait_for(
      [&] {
        {
          MutexLock l(sender->mu);
          error = sender->error;
        }
        MutexLock l(s->mu);
        for (size_t i = before; i < s->read.size() && !got; ++i)
          if (s->read[i].first == from->id) got = s->read[i].second;
        return got || !error.empty();
      },
      s->cap + kReplyBound + kConnectBound, "the pushed stream was never read");
  if (!got) fail(fmt::format("the push from node {}: {}", from->label, error));
  const Got& g = *got;
  sender->stop.store(true);
  Push p;
  p.bytes = g.bytes;
  const Clock::time_point began{Clock::duration(sender->start.load())};
  p.pace = mib_s(g.bytes, g.end - began);
  if (!g.eof) p.note = fmt::format("cut after {:.1f} s: {}", secs(g.end - began), g.error);
  return p;
}

int run_stuck(const Options& o) {
  const auto delays = o.list("ms");
  const uint64_t bytes = static_cast<uint64_t>(o.num("mib") * kMiB);
  const double cap = o.num("cap"), settle = o.num("settle");
  const int conns = o.count("flood-conns"), streams = o.count("streams");
  arm_watchdog(std::chrono::seconds(static_cast<int>(delays.size() * (2 * cap + settle + 120))));
  std::printf("an honest stream beside a stuck reader: C sends %g MiB to A through the relay; B sends without end on "
              "%d streams of %d connections to A, whose client never reads them\n",
              o.num("mib"), streams, conns);
  std::printf("%-9s %12s %16s %8s %14s  %s\n", "delay", "alone MiB/s", "beside MiB/s", "ratio", "flood MiB", "notes");
  for (double ms : delays) {
    std::vector<NodePtr> nodes =
        start_nodes({fmt::format("A@{}ms", ms), fmt::format("B@{}ms", ms), fmt::format("C@{}ms", ms)});
    const NodePtr a = nodes[0], b = nodes[1], c = nodes[2];
    auto s = std::make_shared<Sink>();
    s->stuck_id = b->id;
    s->cap = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(cap));
    RelayPtr relay = ms > 0 ? start_relay(loopback_of(*a), ms) : nullptr;
    const json::Value via = addr_of(*a, relay.get());
    auto flood = std::make_shared<Flood>();
    Push alone, beside;
    uint64_t flooded = 0;
    double flood_pace = 0;
    {
      Responder responder(a, sink(s));
      alone = push(s, c, via, bytes);
      start_flood(flood, b, a->addr, conns, streams);
      // The flood's pace over the last second before C sends again: near 0 once A holds
      // all it will of the stuck streams.
      std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, settle - 1)));
      const uint64_t second_last = flood->sent.load();
      std::this_thread::sleep_for(1s);
      flooded = flood->sent.load();
      flood_pace = static_cast<double>(flooded - second_last) / kMiB;
      beside = push(s, c, via, bytes);
      flood->stop = true;
    }
    std::string notes;
    if (!alone.note.empty()) notes += "alone " + alone.note + "; ";
    if (!beside.note.empty()) notes += "beside " + beside.note + "; ";
    notes += fmt::format("{} stuck streams subscribed; the flood's last second {:.1f} MiB/s", s->stuck_streams.load(),
                         flood_pace);
    {
      MutexLock l(flood->mu);
      if (!flood->errors.empty()) notes += "; flood: " + tally(flood->errors, "");
    }
    {
      MutexLock l(s->mu);
      if (!s->errors.empty()) notes += "; sink: " + tally(s->errors, "");
    }
    std::printf("%-9s %12.2f %16.2f %7.3fx %14.1f  %s\n", delay_name(ms).c_str(), alone.pace, beside.pace,
                alone.pace > 0 ? beside.pace / alone.pace : 0, static_cast<double>(flooded) / kMiB, notes.c_str());
    if (relay) std::printf("  relay %s: %s\n", delay_name(ms).c_str(), end_relay(*relay).c_str());
    std::fflush(stdout);
    end_nodes(nodes);
  }
  return 0;
}

// ------------------------------------------------------------------ the relay alone

// A blocking UDP socket on 127.0.0.1 with 32 MiB buffers (forced past the system's
// maximum when the process may).
int udp_socket_here() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  const int size = 32 << 20;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  timeval tv{0, 100'000};  // every receive wakes at least this often, to see the end
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) fail("bind");
  return fd;
}

uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// What the kernel has thrown away on the socket for want of room in its receive buffer
// (SK_MEMINFO_DROPS); 0 when it cannot be read.
uint64_t drops_of(int fd) {
  uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &len) != 0 || len < (SK_MEMINFO_DROPS + 1) * sizeof(uint32_t))
    return 0;
  return info[SK_MEMINFO_DROPS];
}

int64_t mono_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

int run_relay(const Options& o) {
  const double ms = o.num("ms"), mbit = o.num("mbit"), run_secs = o.num("secs");
  arm_watchdog(std::chrono::seconds(static_cast<int>(run_secs) + 60));
  constexpr size_t kSize = 1200;
  const int per_ms = std::max(1, static_cast<int>(mbit * 1e6 / 8 / 1000 / kSize));
  // The echo socket stands where a node would, the relay in front of it.
  const int echo = udp_socket_here(), ours = udp_socket_here();
  RelayPtr relay = start_relay(fmt::format("127.0.0.1:{}", port_of(echo)), ms);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(relay->port);
  std::printf("the relay alone: %d datagrams of %zu bytes each ms (%.0f Mbit/s) for %g s through %s each way, echoed\n",
              per_ms, kSize, per_ms * kSize * 8 * 1000 / 1e6, run_secs, delay_name(ms).c_str());

  std::atomic<bool> done{false};
  std::atomic<uint64_t> send_failures{0};  // the echo's and ours: each such datagram is lost
  std::thread echoer([&] {
    char buf[2048];
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(echo, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) {
        if (done.load()) return;
        continue;
      }
      if (::sendto(echo, buf, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&from), len) < 0)
        ++send_failures;
    }
  });
  uint64_t received = 0, out_of_order = 0;
  std::vector<int64_t> rtts;
  std::thread receiver([&] {
    char buf[2048];
    uint64_t last = 0;
    bool any = false;
    for (;;) {
      const ssize_t n = ::recv(ours, buf, sizeof buf, 0);
      if (n < 0) {
        if (done.load()) return;
        continue;
      }
      uint64_t seq;
      int64_t sent;
      std::memcpy(&seq, buf, sizeof seq);
      std::memcpy(&sent, buf + 8, sizeof sent);
      ++received;
      if (any && seq < last) ++out_of_order;
      last = std::max(last, seq);
      any = true;
      rtts.push_back(mono_ns() - sent);
    }
  });
  std::vector<char> dgram(kSize, 0x5a);
  uint64_t seq = 0;
  const auto start = Clock::now();
  for (auto tick = start; tick < start + std::chrono::duration<double>(run_secs); tick += 1ms) {
    std::this_thread::sleep_until(tick);
    for (int i = 0; i < per_ms; ++i, ++seq) {
      const int64_t now = mono_ns();
      std::memcpy(dgram.data(), &seq, sizeof seq);
      std::memcpy(dgram.data() + 8, &now, sizeof now);
      // A blocking socket waits for room, so a send that fails is not tried again.
      if (::sendto(ours, dgram.data(), kSize, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0)
        ++send_failures;
    }
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(2 * ms / 1000 + 1.0));
  done = true;
  echoer.join();
  receiver.join();
  std::sort(rtts.begin(), rtts.end());
  const auto at = [&](double q) {
    return rtts.empty() ? 0.0 : (static_cast<double>(rtts[static_cast<size_t>(q * (rtts.size() - 1))]) / 1e6 - 2 * ms);
  };
  std::printf("sent %llu, back %llu, lost %llu, out of order %llu; round trip over %g ms: min %.3f, median %.3f, "
              "p99 %.3f, max %.3f ms; dropped here %llu, send failures %llu\n",
              static_cast<unsigned long long>(seq), static_cast<unsigned long long>(received),
              static_cast<unsigned long long>(seq - received), static_cast<unsigned long long>(out_of_order), 2 * ms,
              at(0), at(0.5), at(0.99), at(1), static_cast<unsigned long long>(drops_of(echo) + drops_of(ours)),
              static_cast<unsigned long long>(send_failures.load()));
  std::printf("relay: %s\n", end_relay(*relay).c_str());
  ::close(echo);
  ::close(ours);
  return 0;
}

int run(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  std::map<std::string, std::string> defaults;
  int (*body)(const Options&) = nullptr;
  if (mode == "late") {
    defaults = {{"ms", "0,10,20,40"}, {"d", "5,11,14,30,55"}, {"conns", "12"}};
    body = run_late;
  } else if (mode == "reuse") {
    defaults = {{"ms", "0,40"}, {"from", "9"}, {"to", "12"}, {"step", "0.05"}, {"fillers", "8"}};
    body = run_reuse;
  } else if (mode == "burst") {
    defaults = {{"ms", "20"}, {"b-ms", "20"}, {"pulls", "8"}, {"pull-mib", "64"}, {"mib", "16"}, {"wait", "15"}};
    body = run_burst;
  } else if (mode == "stuck") {
    defaults = {{"ms", "10,40"}, {"mib", "16"}, {"cap", "40"}, {"flood-conns", "4"}, {"streams", "8"}, {"settle", "5"}};
    body = run_stuck;
  } else if (mode == "relay") {
    defaults = {{"ms", "10"}, {"mbit", "1000"}, {"secs", "3"}};
    body = run_relay;
  } else {
    die("usage: bench-nethost-relay late|reuse|burst|stuck|relay [--option value ...] [--node PATH]");
  }
  const Options o(argc, argv, std::move(defaults));
  g_node_program = o.text("node");
  TempDir dir = node_scratch("bench-nethost-relay");
  g_scratch = dir.path();
  set_run("bench-nethost-relay", g_scratch);
  const int code = body(o);
  std::fflush(stdout);
  // Threads of handlers may still hold clients; the nodes have ended, so nothing is left to
  // tear down but the scratch directory.
  std::error_code ec;
  std::filesystem::remove_all(g_scratch, ec);
  std::_Exit(code);
}

}  // namespace
}  // namespace kov::bench

int main(int argc, char** argv) {
  kov::process::init();
  return kov::bench::run(argc, argv);
}
