// Terminal-session throughput and echo latency through a bound broker, each against the
// raw pty in the same run:
//   raw       the program on a pty read directly in 8 KiB reads (the terminal layer only);
//   control   the same program's output to one controller over the local socket;
//   viewers   the same output to 8, then 32 viewers at once (per-viewer rate, evictions);
//   echo      one keystroke to its echo: written to the pty and read back, against an
//             "input" command through the broker and its "output" event (p50, p99).
// The program writes `head -c <MiB>M /dev/zero` (256 MiB unless given as argv[1]). With
// argv[2] only one figure is measured (for profiling that path): "control", "viewers"
// (argv[3] viewers, 8 unless given) or "echo".
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kov/base/base64.hpp"
#include "kov/base/env.hpp"
#include "kov/base/json.hpp"
#include "kov/base/process.hpp"
#include "kov/base/tempdir.hpp"
#include "kov/broker/served_broker.hpp"
#include "kov/proto/codec.hpp"
#include "kov/proto/msg.hpp"
#include "kov/proto/transport.hpp"
#include "kov/term/pty.hpp"

namespace {

using namespace kov;
using Clock = std::chrono::steady_clock;

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double gib(uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1048576.0); }

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Minor page faults of this process so far (fresh memory is costly to fault in).
long process_faults() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// CPU time of the reaped children (the programs the figures run), user + system.
double children_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return tv(u.ru_utime) + tv(u.ru_stime);
}

// Bytes an output event carries, from its base64 length (no decode on the client).
uint64_t output_bytes(const Envelope& env) {
  const std::string& b = env.payload["data_b64"].get_ref<const std::string&>();
  uint64_t n = b.size() / 4 * 3;
  if (!b.empty() && b.back() == '=') --n;
  if (b.size() > 1 && b[b.size() - 2] == '=') --n;
  return n;
}

json::Value spawn_req(const std::string& script) {
  return {{"program", "/bin/sh"}, {"args", {"-c", script}}, {"rows", 24}, {"cols", 80}};
}

// A raw read of the program's output: MiB/s (printed, with the bytes per read).
double raw_rate(const std::string& script) {
  auto s = pty::spawn_surface("/bin/sh", {"-c", script}, pty::pty_size(24, 80), std::nullopt, {});
  if (!s) return 0;
  auto out = (*s)->take_reader();
  std::vector<uint8_t> buf(8192);
  uint64_t total = 0, reads = 0;
  rusage u0{};
  ::getrusage(RUSAGE_THREAD, &u0);
  const double cpu0 = thread_cpu_seconds();
  const double program0 = children_cpu_seconds();
  auto t0 = Clock::now();
  for (;;) {
    ssize_t n = (*out)->read(buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<uint64_t>(n);
    ++reads;
  }
  double t = secs(Clock::now() - t0);
  const double cpu = thread_cpu_seconds() - cpu0;
  rusage u1{};
  ::getrusage(RUSAGE_THREAD, &u1);
  (void)(*s)->wait();
  const double program = children_cpu_seconds() - program0;
  double rate = total / 1048576.0 / t;
  std::printf("raw pty read:       %8.1f MiB/s  (%.0f bytes per read)\n", rate,
              reads ? static_cast<double>(total) / reads : 0.0);
  const double mib = static_cast<double>(total) / 1048576.0;
  std::printf("  cpu s/GiB: reader %.2f; program %.2f; reader switches per MiB %.1f/%.1f\n", cpu / gib(total),
              program / gib(total), static_cast<double>(u1.ru_nvcsw - u0.ru_nvcsw) / mib,
              static_cast<double>(u1.ru_nivcsw - u0.ru_nivcsw) / mib);
  return rate;
}

// CPU time of this process's threads while a figure runs: a sampler looks at every thread
// every 10 ms and keeps each one's newest user + system time, so that threads which end
// before the figure does (a session's reader, its subscribers' writers) are counted too.
// Context switches are read every 250 ms: a thread's "status" file takes the process's
// memory map lock, which at 100 reads a second per thread slowed the figure.
class ThreadCpu {
 public:
  ThreadCpu() : self_(static_cast<int>(::gettid())), program0_(children_cpu_seconds()), faults0_(process_faults()) {
    for (const auto& [tid, t] : read_all(true)) before_[tid] = t;
    thread_ = std::thread([this] {
      for (unsigned n = 1; !stop_.load(); ++n) {
        const bool switches = n % 25 == 0;
        auto now = read_all(switches);
        {
          std::lock_guard lock(mu_);
          for (const auto& [tid, t] : now) {
            Usage& u = last_[tid];
            u.cpu = t.cpu;
            if (switches) u.voluntary = t.voluntary, u.involuntary = t.involuntary;
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  // Prints the busiest threads' CPU seconds per GiB of `bytes`, and the context switches
  // (voluntary + involuntary) per MiB of the two busiest.
  void report(uint64_t bytes) {
    stop_.store(true);
    thread_.join();
    for (const auto& [tid, t] : read_all(true)) last_[tid] = t;
    std::vector<std::pair<Usage, int>> busy;
    double client = 0;
    for (const auto& [tid, t] : last_) {
      auto it = before_.find(tid);
      Usage used = it == before_.end() ? t : t - it->second;
      if (tid == self_) client = used.cpu;
      else if (used.cpu > 0) busy.emplace_back(used, tid);
    }
    std::sort(busy.begin(), busy.end(), [](const auto& a, const auto& b) { return a.first.cpu > b.first.cpu; });
    const double g = gib(bytes);
    std::printf("  cpu s/GiB: this thread (client) %.2f; program %.2f; busiest others:", client / g,
                (children_cpu_seconds() - program0_) / g);
    for (size_t i = 0; i < busy.size() && i < 4; ++i) std::printf(" %.2f", busy[i].first.cpu / g);
    std::printf("\n  switches per MiB (voluntary/involuntary) of the busiest two:");
    for (size_t i = 0; i < busy.size() && i < 2; ++i)
      std::printf(" %.1f/%.1f", busy[i].first.voluntary / (g * 1024.0), busy[i].first.involuntary / (g * 1024.0));
    std::printf("; page faults per MiB %.1f\n", static_cast<double>(process_faults() - faults0_) / (g * 1024.0));
  }

 private:
  struct Usage {
    double cpu = 0, voluntary = 0, involuntary = 0;
    Usage operator-(const Usage& o) const { return {cpu - o.cpu, voluntary - o.voluntary, involuntary - o.involuntary}; }
  };
  static std::map<int, Usage> read_all(bool switches) {
    std::map<int, Usage> out;
    static const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
      std::ifstream f(e.path() / "stat");
      std::string line;
      if (!std::getline(f, line)) continue;
      auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream in(line.substr(close + 2));
      std::string field;
      unsigned long long utime = 0, stime = 0;
      for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
      }
      Usage u{static_cast<double>(utime + stime) / tick};
      std::ifstream status;
      if (switches) status.open(e.path() / "status");
      while (switches && std::getline(status, line)) {
        if (line.starts_with("voluntary_ctxt_switches:")) u.voluntary = std::stod(line.substr(24));
        if (line.starts_with("nonvoluntary_ctxt_switches:")) u.involuntary = std::stod(line.substr(27));
      }
      out[std::stoi(e.path().filename().string())] = u;
    }
    return out;
  }
  const int self_;
  const double program0_;
  const long faults0_;
  std::map<int, Usage> before_, last_;
  std::mutex mu_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Conn {
  LocalStream s;
  bool send(std::string_view kind, json::Value payload) {
    return codec::write_frame(s, Envelope(kind, std::move(payload))).has_value();
  }
};

std::optional<Conn> connect(const std::string& name) {
  auto c = transport::connect(name);
  if (!c || !transport::send_hello(*c, Role::Brain)) return std::nullopt;
  return Conn{std::move(*c)};
}

// Reads until "exit": output bytes and the time from the first output to the exit.
struct Received {
  uint64_t bytes = 0;
  uint64_t events = 0;
  double seconds = 0;
  bool evicted = false;
};
Received drain(Conn& c) {
  Received r;
  Clock::time_point first{};
  for (;;) {
    auto env = codec::read_frame(c.s);
    if (!env) break;
    if (env->kind == "output") {
      if (r.bytes == 0) first = Clock::now();
      r.bytes += output_bytes(*env);
      ++r.events;
    } else if (env->kind == "viewer_evicted") {
      r.evicted = true;  // no "exit" follows for an evicted viewer
      break;
    } else if (env->kind == "exit") {
      break;
    }
  }
  r.seconds = secs(Clock::now() - first);
  return r;
}

uint64_t spawned_id(Conn& c) {
  for (;;) {
    auto env = codec::read_frame(c.s);
    if (!env) return 0;
    if (env->kind == "spawned") return env->payload["session_id"].get<uint64_t>();
  }
}

void percentiles(std::vector<double>& us, double& p50, double& p99) {
  std::sort(us.begin(), us.end());
  p50 = us[us.size() / 2];
  p99 = us[us.size() * 99 / 100];
}

void raw_echo(int n, double& p50, double& p99) {
  auto s = pty::spawn_surface("/bin/cat", {}, pty::pty_size(24, 80), std::nullopt, {});
  auto out = (*s)->take_reader();
  std::vector<uint8_t> buf(8192);
  std::vector<double> us;
  const uint8_t key[1] = {'k'};
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    (void)(*s)->write_input(key);
    for (bool seen = false; !seen;) {
      ssize_t got = (*out)->read(buf);
      if (got <= 0) return;
      seen = std::find(buf.begin(), buf.begin() + got, 'k') != buf.begin() + got;
    }
    us.push_back(secs(Clock::now() - t0) * 1e6);
  }
  (*s)->kill();
  percentiles(us, p50, p99);
}

void broker_echo(const std::string& name, int n, double& p50, double& p99) {
  auto c = connect(name);
  c->send("spawn", {{"program", "/bin/cat"}, {"rows", 24}, {"cols", 80}});
  uint64_t id = spawned_id(*c);
  const std::string key = base64::encode(std::string_view("k"));
  std::vector<double> us;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    c->send("input", {{"session_id", id}, {"data_b64", key}});
    for (bool seen = false; !seen;) {
      auto env = codec::read_frame(c->s);
      if (!env) return;
      seen = env->kind == "output" && env->payload["data_b64"].get<std::string>().find("aw") != std::string::npos;
    }
    us.push_back(secs(Clock::now() - t0) * 1e6);
  }
  c->send("kill", {{"session_id", id}});
  percentiles(us, p50, p99);
}

// The raw pty's echo (2000 keystrokes) against `keys` through the broker bound as "bench".
void echo_figures(int keys) {
  double rp50, rp99, bp50, bp99;
  raw_echo(2000, rp50, rp99);
  broker_echo("bench", keys, bp50, bp99);
  std::printf("echo raw pty:       p50 %6.1f us  p99 %6.1f us\n", rp50, rp99);
  std::printf("echo via broker:    p50 %6.1f us  p99 %6.1f us  (%.2fx / %.2fx raw)\n", bp50, bp99, bp50 / rp50,
              bp99 / rp99);
}

// The program's output to one controller, against the raw rate `raw`.
void controller_figure(const std::string& script, int mib, double raw) {
  auto c = connect("bench");
  ThreadCpu cpu;
  c->send("spawn", spawn_req(script));
  Received r = drain(*c);
  double rate = r.bytes / 1048576.0 / r.seconds;
  std::printf("one controller:     %8.1f MiB/s  (%.2fx raw, %llu of %d MiB delivered, %.0f bytes per event)\n", rate,
              rate / raw, static_cast<unsigned long long>(r.bytes >> 20), mib,
              r.events ? static_cast<double>(r.bytes) / r.events : 0.0);
  cpu.report(r.bytes);
}

// The program's output to `n` viewers at once (beside its controller), against the raw
// rate: the average, slowest and fastest viewer's rate and how many were evicted.
void viewers_figure(const std::string& script, int n, double raw) {
  // The program waits for a line, so that every viewer is attached before it writes.
  auto ctl = std::make_shared<Conn>(*connect("bench"));
  ctl->send("spawn", spawn_req("read go; " + script));
  uint64_t id = spawned_id(*ctl);
  std::vector<Conn> viewers;
  for (int i = 0; i < n; ++i) {
    viewers.push_back(*connect("bench"));
    viewers.back().send("subscribe", {{"session_id", id}, {"from_seq", 0}, {"intent", "viewer"}});
  }
  std::vector<Received> got(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) threads.emplace_back([&, i] { got[i] = drain(viewers[i]); });
  // Detached: a controller detached for stalling would wait for ever.
  std::thread([ctl] { (void)drain(*ctl); }).detach();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ThreadCpu cpu;
  ctl->send("input", {{"session_id", id}, {"data_b64", base64::encode(std::string_view("\n"))}});
  for (auto& t : threads) t.join();
  double sum = 0, lo = 1e18, hi = 0;
  int evicted = 0;
  for (const auto& r : got) {
    double rate = r.bytes / 1048576.0 / r.seconds;
    sum += rate;
    lo = std::min(lo, rate);
    hi = std::max(hi, rate);
    evicted += r.evicted;
  }
  std::printf("%2d viewers:         %8.1f MiB/s per viewer on average (min %.1f, max %.1f; %.2fx raw); %d evicted\n",
              n, sum / n, lo, hi, sum / n / raw, evicted);
  cpu.report(got.empty() ? 0 : got[0].bytes);
}

}  // namespace

int main(int argc, char** argv) {
  process::init();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int mib = argc > 1 ? std::atoi(argv[1]) : 256;
  const std::string_view only = argc > 2 ? argv[2] : "";
  const std::string script = "head -c " + std::to_string(mib) + "M /dev/zero";
  TempDir dir("bench-session");
  auto run = dir.path() / "run";
  std::filesystem::create_directory(run);
  std::filesystem::permissions(run, std::filesystem::perms::owner_all);
  env::set("XDG_RUNTIME_DIR", run.string());
  auto served = ServedBroker::bind("bench", journal_path(dir.path() / "home"), nullptr);
  if (!served) {
    std::fprintf(stderr, "bind: %s\n", served.error().text.c_str());
    return 1;
  }
  if (auto serving = served->serve(); !serving) {
    std::fprintf(stderr, "serve: %s\n", serving.error().text.c_str());
    return 1;
  }
  (void)served->keep_serving();

  if (only == "echo") {
    echo_figures(20000);
    return 0;
  }
  if (only == "control") {
    controller_figure(script, mib, raw_rate(script));
    return 0;
  }
  if (only == "viewers") {
    const int n = argc > 3 ? std::atoi(argv[3]) : 8;
    viewers_figure(script, n, raw_rate(script));
    return 0;
  }

  // Each figure against a raw read just before it: the machine's pace drifts.
  controller_figure(script, mib, raw_rate(script));
  viewers_figure(script, 8, raw_rate(script));
  viewers_figure(script, 32, raw_rate(script));
  echo_figures(2000);
  return 0;
}
