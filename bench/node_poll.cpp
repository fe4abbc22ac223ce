// Two nodes, each in a process of its own (kov-net-node), and one operation after another
// from the "child" node's client against the "parent" node: a "net-dial" of the parent's
// address, a "net-stream-open" on the new connection and one "net-stream-send" of "query"
// that finishes the stream, awaited as "net-sent". Every dial and every send carries an
// operation id of its own (the effect journal keys by it). Every 500 operations one row:
// operations done, elapsed time, rate, both nodes' connection counts ("net-status") and
// resident memory. Then, once both nodes hold at most 9 connections and 3 s more have
// passed, a last row and each node's RSS growth over the row after the first 500.
// Exits 0 when every operation succeeded, 1 otherwise.
//
//   bench-node-poll [operations]        (default 5000)
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "bench/net_nodes.hpp"
#include "bench/proc.hpp"
#include "kov/base/crypto.hpp"
#include "kov/base/process.hpp"
#include "kov/base/tempdir.hpp"
#include "kov/proto/brain.hpp"
#include "kov/proto/msg.hpp"

namespace kov::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRowEvery = 500;
// A node prints "ready" once it is bound and served; a loaded machine may take a while.
constexpr auto kReadyBound = 30s;
// How long a client retries connecting to a node's socket.
constexpr auto kConnectBound = 10s;
// Each awaited reply: the dial's handshake, the stream's opening, the send's "net-sent",
// "net-status".
constexpr auto kReplyBound = 30s;
// After the last operation, until both nodes hold at most kSettledConns connections.
constexpr auto kSettleBound = 60s;
constexpr uint64_t kSettledConns = 9;
constexpr auto kSettlePoll = 200ms;
// Then this long more before the last row.
constexpr auto kAfterSettle = 3s;
// How long a node gets to end once its standard input has closed, before it is killed.
constexpr auto kEndBound = 10s;
// Operations failing one after another that end the run early (a node that no longer
// answers would otherwise cost kReplyBound per operation).
constexpr int kMaxFailuresInARow = 10;

// One kov-net-node and a client of its broker.
struct Node {
  std::string name;
  Child child;
  std::optional<BrainClient> client;
};

Node start_node(const std::filesystem::path& dir, const std::string& name) {
  Node n{name, spawn_node(std::string(KOV_TOOLS_DIR) + "/kov-net-node", dir / name, name), std::nullopt};
  await_ready(n.child, kReadyBound, fmt::format("the {} node", name));
  auto c = connect_client(name, kConnectBound, kReplyBound);
  if (!c) fail(fmt::format("connect to the {} node: {}", name, c.error().text));
  n.client = std::move(*c);
  return n;
}

// "net-status", its reply awaited at most kReplyBound (BrainClient::net_status has no
// bound of its own).
NetStatusReply status(Node& n) {
  auto r = ask<NetStatusReply>(*n.client, kNetStatusKind);
  if (!r) fail(fmt::format("net-status of the {} node: {}", n.name, r.error()));
  return std::move(*r);
}

// Ends the node: its standard input closes (its cue to end); killed when it has not ended
// within kEndBound.
void stop(Node& n) {
  n.client.reset();
  n.child.end_within(kEndBound);
}

struct Row {
  uint64_t parent_conns = 0, child_conns = 0;
  double parent_mib = 0, child_mib = 0;
};

Row take_row(Node& parent, Node& child) {
  Row r;
  r.parent_conns = status(parent).conn_count;
  r.child_conns = status(child).conn_count;
  r.parent_mib = status_mib("VmRSS", parent.child.pid);
  r.child_mib = status_mib("VmRSS", child.child.pid);
  return r;
}

void print_row(const std::string& ops, double secs, const std::string& rate, const std::string& rate_all,
               const Row& r) {
  std::printf("%8s %9.1f %12s %12s %12llu %12llu %11.1f %11.1f\n", ops.c_str(), secs, rate.c_str(), rate_all.c_str(),
              static_cast<unsigned long long>(r.parent_conns), static_cast<unsigned long long>(r.child_conns),
              r.parent_mib, r.child_mib);
  std::fflush(stdout);
}

int run(int operations) {
  TempDir dir = node_scratch("bench-node-poll");
  set_run("bench-node-poll", dir.path());

  Node parent = start_node(dir.path(), "parent");
  Node child = start_node(dir.path(), "child");
  const json::Value parent_addr = status(parent).addr;
  if (parent_addr.is_null()) fail("the parent node has no network address");

  std::printf("%d operations (net-dial, net-stream-open, net-stream-send of \"query\" awaited) from the child node "
              "to the parent node\n",
              operations);
  std::printf("%8s %9s %12s %12s %12s %12s %11s %11s\n", "ops", "secs", "ops/s(last)", "ops/s(all)", "parent-conns",
              "child-conns", "parent-MiB", "child-MiB");
  std::fflush(stdout);

  const auto query = crypto::as_bytes("query");
  BrainClient& c = *child.client;
  int failed = 0, in_a_row = 0, done = 0;
  std::string first_failure;
  std::optional<Row> first_row;
  const auto start = Clock::now();
  auto last = start;
  const auto failure = [&](int i, std::string_view step, const std::string& text) {
    ++failed;
    ++in_a_row;
    if (first_failure.empty()) first_failure = fmt::format("operation {}: {}: {}", i, step, text);
  };
  for (int i = 0; i < operations; ++i) {
    const uint64_t dial_op = 2 * static_cast<uint64_t>(i), send_op = dial_op + 1;
    if (auto dialed = c.net_dial(parent_addr, dial_op); !dialed) {
      failure(i, "net-dial", dialed.error().text);
    } else if (auto opened = c.net_stream_open(dialed->conn_id, std::nullopt); !opened) {
      failure(i, "net-stream-open", opened.error().text);
    } else if (auto sent = c.net_stream_send(opened->stream_id, query, send_op, /*finish=*/true); !sent) {
      failure(i, "net-stream-send", sent.error().text);
    } else {
      in_a_row = 0;
    }
    done = i + 1;
    if (in_a_row >= kMaxFailuresInARow || !parent.child.running() || !child.child.running()) {
      std::printf("stopped after %d operations: %s\n", done,
                  in_a_row >= kMaxFailuresInARow ? "operations failing one after another" : "a node has ended");
      if (!parent.child.running() || !child.child.running())
        fail(fmt::format("a node has ended; {} operations failed, the first {}", failed,
                         first_failure.empty() ? "none" : first_failure));
      break;
    }
    if (done % kRowEvery == 0) {
      const auto now = Clock::now();
      const double secs = std::chrono::duration<double>(now - start).count();
      const double interval = std::chrono::duration<double>(now - last).count();
      last = now;
      const Row r = take_row(parent, child);
      if (!first_row) first_row = r;
      print_row(std::to_string(done), secs, fmt::format("{:.0f}", kRowEvery / interval),
                fmt::format("{:.0f}", done / secs), r);
    }
  }
  const double op_secs = std::chrono::duration<double>(Clock::now() - start).count();

  // The idle connections close in their own time: wait for both nodes to let them go.
  const auto settle_start = Clock::now();
  Row r = take_row(parent, child);
  while ((r.parent_conns > kSettledConns || r.child_conns > kSettledConns) &&
         Clock::now() - settle_start < kSettleBound) {
    std::this_thread::sleep_for(kSettlePoll);
    r = take_row(parent, child);
  }
  const double settle_secs = std::chrono::duration<double>(Clock::now() - settle_start).count();
  const bool settled = r.parent_conns <= kSettledConns && r.child_conns <= kSettledConns;
  std::this_thread::sleep_for(kAfterSettle);
  r = take_row(parent, child);
  print_row("final", std::chrono::duration<double>(Clock::now() - start).count(), "-", "-", r);
  std::printf("operations took %.1f s; %s after %.1f s, then %lld s more\n", op_secs,
              settled ? fmt::format("both nodes held at most {} connections", kSettledConns).c_str()
                      : fmt::format("a node still held more than {} connections", kSettledConns).c_str(),
              settle_secs, static_cast<long long>(std::chrono::seconds(kAfterSettle).count()));
  if (first_row)
    std::printf("RSS growth since the row after %d operations: parent %+.1f MiB, child %+.1f MiB\n", kRowEvery,
                r.parent_mib - first_row->parent_mib, r.child_mib - first_row->child_mib);
  std::printf("failed operations: %d of %d%s%s\n", failed, done, failed ? "; the first: " : "", first_failure.c_str());
  std::fflush(stdout);

  stop(child);
  stop(parent);
  return failed == 0 && done == operations ? 0 : 1;
}

}  // namespace
}  // namespace kov::bench

int main(int argc, char** argv) {
  kov::process::init();
  const int operations = argc > 1 ? std::atoi(argv[1]) : 5000;
  if (operations <= 0) kov::bench::die("the number of operations must be a positive number");
  return kov::bench::run(operations);
}
