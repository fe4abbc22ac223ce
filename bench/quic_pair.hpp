// Two bare QUIC endpoints on loopback, each on a runtime of its own (as two nodes are),
// the second one accepting and draining every stream of each connection, and a bulk send from
// the first. Shared by the benchmarks that compare against the bare endpoint layer.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kov/quic/quic.hpp"
#include "kov/runtime/runtime.hpp"

namespace kov::bench {

struct QuicPair {
  std::unique_ptr<Runtime> rt_a, rt_b;
  std::vector<pid_t> threads_a, threads_b;  // each runtime's worker threads
  quic::Endpoint a, b;
  std::shared_ptr<std::atomic<uint64_t>> drained = std::make_shared<std::atomic<uint64_t>>(0);
};

namespace quic_pair_detail {

inline std::vector<pid_t> task_ids() {
  std::vector<pid_t> out;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') out.push_back(static_cast<pid_t>(std::atol(e->d_name)));
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline std::vector<pid_t> new_tasks(const std::vector<pid_t>& before) {
  std::vector<pid_t> now = task_ids(), out;
  std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(out));
  return out;
}

inline asio::awaitable<void> sink_stream(quic::BiStream st, std::shared_ptr<std::atomic<uint64_t>> got) {
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    auto n = co_await st.recv->read_some(buf);
    if (!n || *n == 0) break;
    *got += *n;
  }
  // The sender learns that everything arrived from this answer.
  co_await st.send->write_all(std::string_view("k"));
  co_await st.send->finish();
}

// Drains every stream of the connection, each on a task of its own, until it closes.
inline asio::awaitable<void> sink_conn(quic::Incoming inc, std::shared_ptr<std::atomic<uint64_t>> got) {
  auto conn = co_await inc.accept();
  if (!conn) co_return;
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto st = co_await conn->accept_bi();
    if (!st) break;
    asio::co_spawn(ex, sink_stream(std::move(*st), got), asio::detached);
  }
  co_await conn->closed();
}

inline asio::awaitable<void> sink(quic::Endpoint ep, std::shared_ptr<std::atomic<uint64_t>> got) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto inc = co_await ep.accept();
    if (!inc) co_return;
    asio::co_spawn(ex, sink_conn(std::move(*inc), got), asio::detached);
  }
}

}  // namespace quic_pair_detail

// Both endpoints bound on 127.0.0.1 with the protocol "bench/0", b draining; nothing
// when a runtime or a bind fails.
inline std::optional<QuicPair> start_quic_pair() {
  QuicPair p;
  auto before = quic_pair_detail::task_ids();
  auto rt_a = Runtime::start(2, "kov-broker-net");
  p.threads_a = quic_pair_detail::new_tasks(before);
  before = quic_pair_detail::task_ids();
  auto rt_b = Runtime::start(2, "kov-broker-net");
  p.threads_b = quic_pair_detail::new_tasks(before);
  if (!rt_a || !rt_b) return std::nullopt;
  p.rt_a = std::move(*rt_a);
  p.rt_b = std::move(*rt_b);
  quic::EndpointConfig ca, cb;
  ca.secret.fill(1);
  cb.secret.fill(2);
  ca.alpns = cb.alpns = {"bench/0"};
  ca.bind = cb.bind = {quic::Addr(asio::ip::make_address("127.0.0.1"), 0)};
  auto a = quic::Endpoint::bind(p.rt_a->executor(), ca);
  auto b = quic::Endpoint::bind(p.rt_b->executor(), cb);
  if (!a || !b) return std::nullopt;
  p.a = *a;
  p.b = *b;
  p.rt_b->spawn(quic_pair_detail::sink(p.b, p.drained));
  return p;
}

// What the threads have used so far: CPU time, and how often they were put on a CPU
// (about once per wake-up). Threads that cannot be read count nothing.
struct ThreadUse {
  double cpu_s = 0;
  uint64_t slices = 0;
  ThreadUse operator-(const ThreadUse& o) const { return {cpu_s - o.cpu_s, slices - o.slices}; }
};
inline ThreadUse thread_use(const std::vector<pid_t>& threads) {
  ThreadUse u;
  for (pid_t t : threads) {
    const std::string path = "/proc/self/task/" + std::to_string(t) + "/schedstat";
    if (FILE* f = std::fopen(path.c_str(), "r")) {
      unsigned long long run = 0, wait = 0, slices = 0;
      if (std::fscanf(f, "%llu %llu %llu", &run, &wait, &slices) == 3) {
        u.cpu_s += static_cast<double>(run) / 1e9;
        u.slices += slices;
      }
      std::fclose(f);
    }
  }
  return u;
}

// a dials b; nothing when the dial fails.
inline std::optional<quic::Connection> dial(QuicPair& p) {
  auto c = p.rt_a->block_on([](quic::Endpoint a, quic::KeyBytes id, quic::Addr to)
                                -> asio::awaitable<Result<quic::Connection>> {
    std::vector<quic::Addr> addrs{to};
    co_return co_await a.connect(id, addrs, "bench/0");
  }(p.a, p.b.id(), p.b.local_addrs()[0]));
  if (!c || !*c) return std::nullopt;
  return **c;
}

// Sends `total` bytes on one new stream of `qc` in writes of `block` bytes, finishes it
// and waits for b's answer (so every byte has been drained). With `samples`, the
// congestion figures every 32 MiB and at the end.
inline void bulk_send(QuicPair& p, quic::Connection qc, size_t total, size_t block,
                      std::vector<quic::ConnStats>* samples = nullptr) {
  std::vector<uint8_t> data(block, 0x5a);
  p.rt_a->block_on_void([](quic::Connection qc, std::vector<uint8_t>* data, size_t total,
                           std::vector<quic::ConnStats>* samples) -> asio::awaitable<void> {
    auto st = co_await qc.open_bi();
    if (!st) co_return;
    const size_t mark = size_t{32} << 20;
    for (size_t sent = 0; sent < total;) {
      const size_t n = std::min(data->size(), total - sent);
      if (!co_await st->send->write_all(std::span<const uint8_t>(data->data(), n))) break;
      if (samples && sent % mark + n >= mark) samples->push_back(qc.stats());
      sent += n;
    }
    co_await st->send->finish();
    co_await st->recv->read_to_end(10);
    if (samples) samples->push_back(qc.stats());
  }(qc, &data, total, samples));
}

}  // namespace kov::bench
