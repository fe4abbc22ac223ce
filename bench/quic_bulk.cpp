// One bulk stream over loopback between two QUIC endpoints, each on a runtime of its own
// (as two nodes are), against plain TCP over loopback in the same run. Prints MiB/s of
// both, their ratio, the handshake time and the sender's congestion figures.
//
//   bench-quic-bulk [MiB, default 256]
// links: kov_quic
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bench/quic_pair.hpp"
#include "kov/base/process.hpp"

using namespace kov;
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

}  // namespace

int main(int argc, char** argv) {
  process::init();
  size_t mib = argc > 1 ? static_cast<size_t>(std::atoll(argv[1])) : 256;
  size_t total = mib << 20;
  auto pair = bench::start_quic_pair();
  if (!pair) return 1;

  // Handshake time: a few dials, the best one (the first also warms up the code paths).
  double best_hs = 1e9;
  for (int i = 0; i < 5; ++i) {
    auto t0 = Clock::now();
    auto c = bench::dial(*pair);
    double hs = secs(Clock::now() - t0);
    if (!c) {
      std::fprintf(stderr, "dial failed\n");
      return 1;
    }
    best_hs = std::min(best_hs, hs);
    c->close(0, "");
  }
  auto qc = bench::dial(*pair);
  if (!qc) return 1;

  std::vector<quic::ConnStats> stats;
  const auto use_a0 = bench::thread_use(pair->threads_a), use_b0 = bench::thread_use(pair->threads_b);
  auto t0 = Clock::now();
  bench::bulk_send(*pair, *qc, total, 1 << 20, &stats);
  double qt = secs(Clock::now() - t0);
  const auto use_a = bench::thread_use(pair->threads_a) - use_a0;
  const auto use_b = bench::thread_use(pair->threads_b) - use_b0;
  const uint64_t got = pair->drained->load();
  double quic_rate = static_cast<double>(got) / (1 << 20) / qt;
  double tcp_rate = tcp_mib_s(total);
  std::printf("quic: %zu MiB in %.3f s = %.0f MiB/s (received %llu bytes)\n", mib, qt, quic_rate,
              static_cast<unsigned long long>(got));
  std::printf("tcp:  %.0f MiB/s\n", tcp_rate);
  std::printf("ratio quic/tcp: %.3f\n", quic_rate / tcp_rate);
  std::printf("handshake (best of 5): %.2f ms\n", best_hs * 1000);
  // CPU and wake-ups per byte moved are steadier than MiB/s on a busy machine.
  const double gib = static_cast<double>(got) / (1 << 30);
  std::printf("cpu per GiB: sender %.3f s, receiver %.3f s (busy %.0f%% and %.0f%% of the run)\n",
              use_a.cpu_s / gib, use_b.cpu_s / gib, 100 * use_a.cpu_s / qt, 100 * use_b.cpu_s / qt);
  std::printf("wake-ups per GiB: sender %.0f, receiver %.0f\n", static_cast<double>(use_a.slices) / gib,
              static_cast<double>(use_b.slices) / gib);
  for (auto& s : stats) {
    std::printf("srtt %.3f ms  min_rtt %.3f ms  cwnd %llu  in_flight %llu\n", s.srtt.count() / 1e6,
                s.min_rtt.count() / 1e6, static_cast<unsigned long long>(s.cwnd),
                static_cast<unsigned long long>(s.bytes_in_flight));
  }
  qc->close(0, "");
  return 0;
}
