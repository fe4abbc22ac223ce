// Two loopback nodes (QUIC network host + broker each) in the benchmark's process, reached
// only through broker clients, and the raw stream between them. Shared by the benchmarks
// that measure the brokers' network path.
#pragma once

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/proc.hpp"
#include "kov/base/result.hpp"
#include "kov/node/node.hpp"
#include "kov/proto/brain.hpp"
#include "kov/proto/transport.hpp"

namespace kov::bench {

using Clock = std::chrono::steady_clock;

template <class T>
T ok(Result<T> r, const char* what) {
  if (!r) die(fmt::format("{}: {}", what, r.error().text));
  return std::move(*r);
}

inline double mib_per_s(size_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0) / std::chrono::duration<double>(d).count();
}

// The socket files of the brokers started here. A benchmark ends without tearing its nodes
// down (their threads still run), so no listener removes its own file.
inline std::vector<std::filesystem::path>& bound_sockets() {
  static auto* paths = new std::vector<std::filesystem::path>;  // never destroyed: used up to the end
  return *paths;
}

// Ends the benchmark with `code` once its brokers' socket files and its `scratch`
// directory (when given) are removed.
[[noreturn]] inline void leave(int code, const std::filesystem::path& scratch = {}) {
  std::fflush(stdout);
  for (const auto& p : bound_sockets()) (void)::unlink(p.c_str());
  std::error_code ec;
  if (!scratch.empty()) std::filesystem::remove_all(scratch, ec);
  std::_Exit(code);
}

// A loopback node under `dir` (kov/node/node.hpp): a fresh network host under a broker
// served on a detached thread. Its broker's socket name.
inline std::string start_broker(const std::filesystem::path& dir) {
  static int n = 0;
  std::string sock = fmt::format("kov-bench-{}-{}.sock", ::getpid(), n++);
  std::filesystem::create_directories(dir);
  auto served = node::start(sock, dir, /*publish=*/false);
  if (!served) die(fmt::format("{}: {}", served.error().step_name(), served.error().error.text));
  if (const auto& path = served->socket_path()) bound_sockets().push_back(*path);
  (void)served->keep_serving();
  return sock;
}

// A client of the broker at `sock`, retried while the broker starts.
inline BrainClient connect(const std::string& sock) {
  for (int i = 0; i < 300; ++i) {
    if (auto c = BrainClient::connect(sock, 1)) return std::move(*c);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  die("connect");
}

// The first stream in "net-streams" not in `seen` (then added to it), polled for 20 s.
inline uint64_t new_stream(BrainClient& c, std::vector<uint64_t>& seen) {
  for (int i = 0; i < 4000; ++i) {
    auto streams = ok(c.net_streams(), "net-streams");
    for (const auto& s : streams.streams)
      if (std::find(seen.begin(), seen.end(), s.stream_id) == seen.end()) {
        seen.push_back(s.stream_id);
        return s.stream_id;
      }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  die("no stream");
}

// The streams `c`'s node holds now.
inline std::vector<uint64_t> stream_ids(BrainClient& c) {
  std::vector<uint64_t> ids;
  for (const auto& s : ok(c.net_streams(), "net-streams").streams) ids.push_back(s.stream_id);
  return ids;
}

// CPU seconds (user + system) each thread of this process has used so far, summed by the
// thread's name; threads that have ended count no more.
inline std::map<std::string, double> cpu_by_thread_name() {
  std::map<std::string, double> out;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    FILE* f = std::fopen((e.path() / "stat").c_str(), "r");
    if (!f) continue;
    char buf[1024];
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // "tid (name) state ..." with utime and stime the 14th and 15th fields.
    char* open = std::strchr(buf, '(');
    char* close = std::strrchr(buf, ')');
    if (!open || !close) continue;
    const std::string name(open + 1, close);
    unsigned long utime = 0, stime = 0;
    if (std::sscanf(close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) continue;
    out[name] += static_cast<double>(utime + stime) / tick;
  }
  return out;
}

// Subscribes to the stream from seq 0 and counts its bytes up to its end.
inline size_t receive_stream(BrainClient& receiver, uint64_t stream) {
  if (auto st = receiver.net_stream_subscribe(stream, 0); !st) die("subscribe: " + st.error().text);
  size_t got = 0;
  for (;;) {
    auto ev = ok(receiver.next_event(), "event");
    if (auto* d = ev.get_if<BrokerEvent::NetStreamData>()) got += d->data.size();
    if (ev.get_if<BrokerEvent::NetStreamEof>()) return got;
  }
}

// Moves `size` bytes in 64 KiB "net-stream-send"s from `sender`'s client over its
// connection `conn` on a new stream to `receiver`'s client, which subscribes to the
// stream from its start and counts bytes until its end. MiB/s from the first send to
// the end; dies unless every byte arrived.
inline double stream_through_brokers(BrainClient& sender, uint64_t conn, BrainClient& receiver,
                                     std::vector<uint64_t>& seen, size_t size) {
  const uint64_t s = ok(sender.net_stream_open(conn, std::nullopt), "net-stream-open").stream_id;
  std::vector<uint8_t> chunk(65536, 0x5a);
  const auto start = Clock::now();
  std::thread pump([&] {
    ::pthread_setname_np(::pthread_self(), "bench-sender");
    for (size_t sent = 0; sent < size; sent += chunk.size()) {
      const size_t n = std::min(chunk.size(), size - sent);
      if (!sender.net_stream_send(s, std::span(chunk.data(), n), std::nullopt, sent + n >= size)) die("net-stream-send");
    }
  });
  const size_t got = receive_stream(receiver, new_stream(receiver, seen));
  const double rate = mib_per_s(got, Clock::now() - start);
  pump.join();
  if (got != size) die(fmt::format("stream through the brokers moved {} of {} bytes", got, size));
  return rate;
}

}  // namespace kov::bench
