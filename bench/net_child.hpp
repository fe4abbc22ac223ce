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
#include "kov/nethost/nethost.hpp"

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

}  // namespace kov::bench
