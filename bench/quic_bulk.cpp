// One bulk stream over loopback between two QUIC endpoints, each on a runtime of its own
// (as two nodes are), against plain TCP over loopback in the same run. Prints MiB/s of
// both, their ratio, the handshake time and the sender's congestion figures.
//
// With a list of stream counts, one row per count instead: the MiB moved over that many
// busy streams of one connection at once (an equal share each, in 1 MiB writes, every
// stream drained by the acceptor), in all and per second, the CPU both sides used per GiB,
// the peak growth of the resident memory while the connection moved them (both ends of it:
// each row runs in a process of its own) and the most the sender's streams held at once;
// then each row's figures as ratios of the first row's.
//
//   bench-quic-bulk [MiB, default 256] [streams, e.g. 1,16,100]
#include <netinet/in.h>
#include <sys/wait.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <latch>
#include <string>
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

// A field of /proc/self/status in MiB ("VmRSS", "VmHWM").
double status_mib(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(f, line)) {
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') {
      return static_cast<double>(std::atol(line.c_str() + n + 1)) / 1024;
    }
  }
  return 0;
}

// The connection's own count of the most its streams held at once, in MiB, where the
// engine keeps one (-1 where it does not).
template <class Stats>
double conn_held_mib(const Stats& st) {
  if constexpr (requires { st.send_held_peak; }) {
    return static_cast<double>(st.send_held_peak) / (1 << 20);
  } else {
    return -1;
  }
}

struct Row {
  unsigned streams = 0;
  double mib_s = 0, sender_cpu = 0, receiver_cpu = 0;  // CPU in s per GiB
  double peak_rss = 0, sender_held = 0, conn_held = -1;  // MiB
  uint64_t received = 0;
};

// `total` bytes over `streams` streams of one connection, all written at once.
bool streams_row(size_t total, unsigned streams, Row& row) {
  auto pair = bench::start_quic_pair();
  if (!pair) return false;
  auto qc = bench::dial(*pair);
  if (!qc) return false;
  // Warm the paths up on a connection of its own.
  bench::bulk_send(*pair, *qc, 16 << 20, 1 << 20);
  qc->close(0, "");
  qc = bench::dial(*pair);
  if (!qc) return false;
  const uint64_t drained0 = pair->drained->load();

  struct Shared {
    std::vector<uint8_t> data = std::vector<uint8_t>(1 << 20, 0x5a);
    std::atomic<int64_t> held{0};
    std::atomic<int64_t> held_peak{0};
    std::atomic<unsigned> failed{0};
  };
  auto sh = std::make_shared<Shared>();
  std::latch done(streams);
  std::ofstream("/proc/self/clear_refs") << "5";  // VmHWM starts again from VmRSS
  const double rss0 = status_mib("VmRSS");
  const auto use_a0 = bench::thread_use(pair->threads_a), use_b0 = bench::thread_use(pair->threads_b);
  const auto t0 = Clock::now();
  for (unsigned i = 0; i < streams; ++i) {
    const size_t share = total / streams + (i == 0 ? total % streams : 0);
    pair->rt_a->spawn([](quic::Connection qc, std::shared_ptr<Shared> sh, size_t share,
                         std::latch* done) -> asio::awaitable<void> {
      auto st = co_await qc.open_bi();
      int64_t mine = 0;  // what this stream last added to sh->held
      bool ok = static_cast<bool>(st);
      for (size_t sent = 0; ok && sent < share;) {
        const size_t n = std::min(sh->data.size(), share - sent);
        ok = static_cast<bool>(co_await st->send->write_all(std::span<const uint8_t>(sh->data.data(), n)));
        sent += n;
        const auto now = static_cast<int64_t>(st->send->held_bytes());
        const int64_t all = sh->held.fetch_add(now - mine) + now - mine;
        mine = now;
        for (int64_t p = sh->held_peak.load(); all > p && !sh->held_peak.compare_exchange_weak(p, all);) {
        }
      }
      if (ok) ok = static_cast<bool>(co_await st->send->finish());
      if (ok) ok = static_cast<bool>(co_await st->recv->read_to_end(10));
      if (st) sh->held.fetch_sub(mine);
      if (!ok) ++sh->failed;
      done->count_down();
    }(*qc, sh, share, &done));
  }
  done.wait();
  const double t = secs(Clock::now() - t0);
  const auto use_a = bench::thread_use(pair->threads_a) - use_a0;
  const auto use_b = bench::thread_use(pair->threads_b) - use_b0;
  row.streams = streams;
  row.received = pair->drained->load() - drained0;
  const double gib = static_cast<double>(row.received) / (1 << 30);
  row.mib_s = static_cast<double>(row.received) / (1 << 20) / t;
  row.sender_cpu = use_a.cpu_s / gib;
  row.receiver_cpu = use_b.cpu_s / gib;
  row.peak_rss = status_mib("VmHWM") - rss0;
  row.sender_held = static_cast<double>(sh->held_peak.load()) / (1 << 20);
  row.conn_held = conn_held_mib(qc->stats());
  qc->close(0, "");
  if (sh->failed) std::fprintf(stderr, "%u streams failed\n", sh->failed.load());
  return sh->failed == 0 && row.received == total;
}

// One row per count, each in a child process of its own (forked before any thread starts).
int streams_rows(size_t mib, const std::string& list) {
  std::vector<unsigned> counts;
  for (size_t at = 0; at < list.size();) {
    size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    const int n = std::atoi(list.substr(at, end - at).c_str());
    if (n <= 0) {
      std::fprintf(stderr, "bad stream count in '%s'\n", list.c_str());
      return 2;
    }
    counts.push_back(static_cast<unsigned>(n));
    at = end + 1;
  }
  std::vector<Row> rows;
  for (unsigned n : counts) {
    int fds[2];
    if (::pipe(fds) != 0) return 1;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      process::init();
      Row row;
      const bool ok = streams_row(mib << 20, n, row);
      if (ok) (void)!::write(fds[1], &row, sizeof row);
      ::_exit(ok ? 0 : 1);
    }
    ::close(fds[1]);
    Row row;
    const bool got = ::read(fds[0], &row, sizeof row) == static_cast<ssize_t>(sizeof row);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!got) {
      std::fprintf(stderr, "the run with %u streams failed\n", n);
      return 1;
    }
    rows.push_back(row);
  }
  std::printf("%zu MiB over one connection\n", mib);
  // "streams held": the sum of what each stream held after its latest write (an upper
  // bound); "conn held": the connection's own peak, where the engine counts one.
  std::printf("streams   MiB/s  sender s/GiB  receiver s/GiB  peak RSS growth MiB  streams held MiB  conn held MiB\n");
  for (auto& r : rows) {
    std::printf("%7u  %6.0f  %12.3f  %14.3f  %19.1f  %16.1f  %13.1f\n", r.streams, r.mib_s, r.sender_cpu,
                r.receiver_cpu, r.peak_rss, r.sender_held, r.conn_held);
  }
  const Row& base = rows.front();
  for (auto& r : rows) {
    std::printf("%u streams / %u: throughput %.2fx, sender cpu %.2fx, receiver cpu %.2fx\n", r.streams,
                base.streams, r.mib_s / base.mib_s, r.sender_cpu / base.sender_cpu,
                r.receiver_cpu / base.receiver_cpu);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? static_cast<size_t>(std::atoll(argv[1])) : 256;
  if (argc > 2) return streams_rows(mib, argv[2]);
  process::init();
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
