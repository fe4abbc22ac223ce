// Nodes in processes of their own (kov-net-node), each reached through clients of its
// broker: what the benchmarks that run them share. Failures end the run through fail()
// (bench/proc.hpp), which kills the nodes.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "bench/proc.hpp"
#include "kov/base/fd.hpp"
#include "kov/base/result.hpp"
#include "kov/proto/brain.hpp"

namespace kov::bench {

// Starts `program` (a kov-net-node) on the home `home`, made here (0700) when missing, with
// its broker served at the socket name `sock`. It is ready once await_ready has returned.
inline Child spawn_node(const std::string& program, const std::filesystem::path& home, const std::string& sock) {
  if (auto made = fdio::make_private_dir(home.string()); !made) fail("node home: " + made.error().text);
  return Child::spawn(program, {home.string(), sock});
}

// Reads the node's first line, which says "ready" once it is bound and served, within
// `bound`; fails the run otherwise, naming the node `label`.
inline void await_ready(Child& node, std::chrono::steady_clock::duration bound, const std::string& label) {
  const std::string line = line_within(node.from, bound, label + " starting");
  if (line != "ready") fail(fmt::format("{} printed \"{}\"", label, line));
}

// A client of the broker at `sock`, its connect retried for `connect_bound` while the
// broker starts; with `reply_bound`, a reader thread bounds each of its waits by it
// (BrainClient::set_read_timeout). The last connect's error, or the reader's.
inline Result<BrainClient> connect_client(const std::string& sock, std::chrono::steady_clock::duration connect_bound,
                                          std::optional<std::chrono::steady_clock::duration> reply_bound) {
  auto c = retry_within(connect_bound, [&] { return BrainClient::connect(sock, 1); });
  if (c && reply_bound) {
    if (auto s = c->start_reader_thread(); !s) return std::unexpected(std::move(s.error()));
    c->set_read_timeout(*reply_bound);
  }
  return c;
}

// One request whose reply has no bound of its own in BrainClient ("net-status",
// "net-streams"), awaited until the client's read deadline; its error's text otherwise
// (an "error" reply's message included).
template <class Reply>
std::expected<Reply, std::string> ask(BrainClient& c, std::string_view kind) {
  if (auto s = c.send(kind, nullptr); !s) return std::unexpected(s.error().text);
  const auto deadline = c.read_deadline();
  for (;;) {
    auto ev = c.next_event_within(deadline);
    if (!ev) return std::unexpected(ev.error().text);
    if (auto* e = ev->get_if<BrokerEvent::Error>()) return std::unexpected(e->message);
    if (auto* r = ev->get_if<Reply>()) return std::move(*r);
  }
}

}  // namespace kov::bench
