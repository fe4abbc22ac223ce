// One bulk stream over loopback between two QUIC endpoints, each on a runtime of its own
// (as two nodes are), against plain TCP over loopback in the same run. Prints MiB/s of
// both, their ratio, the handshake time and the sender's congestion figures.
//
//   bench-quic-bulk [MiB, default 256]
// links: kov_net
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "kov/net/quic/quic.hpp"
#include "kov/net/runtime.hpp"

using namespace kov;
using asio::awaitable;
using Clock = std::chrono::steady_clock;

namespace {

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double tcp_mib_s(size_t total) {
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  ::listen(ls, 1);
  std::thread rx([ls] {
    int c = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    std::vector<char> buf(1 << 16);
    while (::read(c, buf.data(), buf.size()) > 0) {
    }
    ::close(c);
  });
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  std::vector<char> buf(1 << 16, 'x');
  auto t0 = Clock::now();
  for (size_t sent = 0; sent < total;) {
    ssize_t n = ::send(s, buf.data(), buf.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(s, SHUT_WR);
  rx.join();
  auto t = secs(Clock::now() - t0);
  ::close(s);
  ::close(ls);
  return static_cast<double>(total) / (1 << 20) / t;
}

awaitable<void> sink_conn(quic::Incoming inc, std::atomic<uint64_t>* got) {
  auto conn = co_await inc.accept();
  if (!conn) co_return;
  auto st = co_await conn->accept_bi();
  if (!st) co_return;
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    auto n = co_await st->recv->read_some(buf);
    if (!n || *n == 0) break;
    *got += *n;
  }
  co_await st->send->write_all(std::string_view("k"));
  co_await st->send->finish();
  co_await conn->closed();
}

awaitable<void> sink(quic::Endpoint ep, std::atomic<uint64_t>* got) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto inc = co_await ep.accept();
    if (!inc) co_return;
    asio::co_spawn(ex, sink_conn(std::move(*inc), got), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? static_cast<size_t>(std::atoll(argv[1])) : 256;
  size_t total = mib << 20;
  auto rt_a = Runtime::start(2, "kov-broker-net");
  auto rt_b = Runtime::start(2, "kov-broker-net");
  if (!rt_a || !rt_b) return 1;
  quic::EndpointConfig ca, cb;
  ca.secret.fill(1);
  cb.secret.fill(2);
  ca.alpns = cb.alpns = {"bench/0"};
  ca.bind = cb.bind = {quic::Addr(asio::ip::make_address("127.0.0.1"), 0)};
  auto a = quic::Endpoint::bind((*rt_a)->executor(), ca);
  auto b = quic::Endpoint::bind((*rt_b)->executor(), cb);
  if (!a || !b) return 1;
  std::atomic<uint64_t> got{0};
  (*rt_b)->spawn(sink(*b, &got));

  // Handshake time: a few dials, the best one (the first also warms up the code paths).
  double best_hs = 1e9;
  for (int i = 0; i < 5; ++i) {
    auto t0 = Clock::now();
    auto c = (*rt_a)->block_on([](quic::Endpoint a, quic::KeyBytes id, quic::Addr to)
                                   -> awaitable<Result<quic::Connection>> {
      std::vector<quic::Addr> addrs{to};
      co_return co_await a.connect(id, addrs, "bench/0");
    }(*a, b->id(), b->local_addrs()[0]));
    double hs = secs(Clock::now() - t0);
    if (!c || !*c) {
      std::fprintf(stderr, "dial failed\n");
      return 1;
    }
    best_hs = std::min(best_hs, hs);
    c->value().close(0, "");
  }
  auto c = (*rt_a)->block_on([](quic::Endpoint a, quic::KeyBytes id, quic::Addr to)
                                 -> awaitable<Result<quic::Connection>> {
    std::vector<quic::Addr> addrs{to};
    co_return co_await a.connect(id, addrs, "bench/0");
  }(*a, b->id(), b->local_addrs()[0]));
  if (!c || !*c) return 1;
  quic::Connection qc = **c;

  std::vector<uint8_t> block(1 << 20, 0x5a);
  auto t0 = Clock::now();
  auto stats = (*rt_a)->block_on([](quic::Connection qc, std::vector<uint8_t>* block, size_t total)
                                     -> awaitable<std::vector<quic::ConnStats>> {
    std::vector<quic::ConnStats> samples;
    auto st = co_await qc.open_bi();
    if (!st) co_return samples;
    for (size_t sent = 0; sent < total; sent += block->size()) {
      if (!co_await st->send->write_all(std::span<const uint8_t>(*block))) break;
      if ((sent >> 20) % 32 == 16) samples.push_back(qc.stats());
    }
    co_await st->send->finish();
    co_await st->recv->read_to_end(10);
    samples.push_back(qc.stats());
    co_return samples;
  }(qc, &block, total));
  double qt = secs(Clock::now() - t0);
  double quic_rate = static_cast<double>(got.load()) / (1 << 20) / qt;
  double tcp_rate = tcp_mib_s(total);
  std::printf("quic: %zu MiB in %.3f s = %.0f MiB/s (received %llu bytes)\n", mib, qt, quic_rate,
              static_cast<unsigned long long>(got.load()));
  std::printf("tcp:  %.0f MiB/s\n", tcp_rate);
  std::printf("ratio quic/tcp: %.3f\n", quic_rate / tcp_rate);
  std::printf("handshake (best of 5): %.2f ms\n", best_hs * 1000);
  if (stats) {
    for (auto& s : *stats) {
      std::printf("srtt %.3f ms  min_rtt %.3f ms  cwnd %llu  in_flight %llu\n",
                  s.srtt.count() / 1e6, s.min_rtt.count() / 1e6,
                  static_cast<unsigned long long>(s.cwnd),
                  static_cast<unsigned long long>(s.bytes_in_flight));
    }
  }
  qc.close(0, "");
  return 0;
}
