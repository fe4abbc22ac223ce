// A network node (a network host alone) that a benchmark runs in a child process of its
// own (the benchmark's program again) and talks to in lines over the child's stdin and
// stdout. Shared by the benchmarks that measure what a node holds.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench/proc.hpp"
#include "kov/base/json.hpp"
#include "kov/endpoint/endpoint.hpp"
#include "kov/nethost/nethost.hpp"
#include "kov/runtime/runtime.hpp"

namespace kov::bench {

// A fresh network host on loopback addresses; dies when it cannot be bound.
inline std::shared_ptr<QuicNetHost> bind_loopback_host() {
  auto h = QuicNetHost::bind(NetHostConfig{Identity::generate(), RelaySetting::disabled(), BindMode::loopback(), true});
  if (!h) die("net host: " + h.error().text);
  return *h;
}

// The node's side: prints `host`'s address, then answers every line with `answer(line)`;
// ends the process at the end of its input.
template <class Answer>
[[noreturn]] void serve_lines(QuicNetHost& host, Answer answer) {
  write_line(stdout, json::dump(host.local_addr(), "addr"));
  for (;;) {
    std::string line;
    for (int c; (c = std::fgetc(stdin)) != '\n';) {
      if (c == EOF) std::_Exit(0);
      line.push_back(static_cast<char>(c));
    }
    write_line(stdout, answer(line));
  }
}

// The benchmark's side: a bare endpoint speaking the network protocol on a runtime of its
// own, and the address of the node it talks to (its child's first line); dies when either
// cannot be had.
struct BarePeer {
  std::unique_ptr<Runtime> rt;
  Endpoint ep;
  EndpointAddr node;
};

inline BarePeer bare_peer_of(const std::string& node_addr_line) {
  const json::Value addr_json = json::parse(node_addr_line).value();
  auto rt = Runtime::start(1, "kov-bench-peer");
  if (!rt) die("runtime: " + rt.error().text);
  BindSettings settings{Identity::generate(), RelaySetting::disabled(), true, {std::string(endpoint::kNetProtocol)},
                        BindMode::loopback(), nullptr};
  auto bound = (*rt)->block_on(endpoint::bind(std::move(settings)));
  if (!bound || !*bound) die("peer bind");
  auto to = EndpointAddr::json_decode(addr_json);
  if (!to) die("node address: " + to.error());
  return BarePeer{std::move(*rt), std::move(**bound), std::move(*to)};
}

}  // namespace kov::bench
