#include "kov/base/process.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kov/base/testing/child.hpp"

namespace kov {
namespace {

// VmRSS of this process in MiB.
double rss_mib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return -1;
}

double process_cpu_secs() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

constexpr int kThreads = 96;
// What the heaps may keep after the burst: four arenas, each up to its 16 MiB trim threshold.
constexpr double kKeptAtMost = 64;
constexpr size_t kChunk = 64 * 1024;
constexpr int kChunksPerThread = 32;  // 2 MiB a thread, 192 MiB in all

// In a fresh process set up by process::init: the RSS before, at the peak of and after a
// burst of threads that each hold 2 MiB in 64 KiB pieces (the size of frames and stream
// chunks) and work for half a second of CPU in all before they free it and end. "After"
// is the lowest RSS seen within 30 s of the burst, read until it is back near the start.
void burst_child(int out_fd) {
  process::init();
  const double before = rss_mib();
  double peak = 0;
  {
    std::barrier held(kThreads + 1);
    std::barrier done(kThreads + 1);
    const double cpu_start = process_cpu_secs();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        std::vector<char*> chunks;
        for (int i = 0; i < kChunksPerThread; ++i) {
          chunks.push_back(static_cast<char*>(std::malloc(kChunk)));
          std::memset(chunks.back(), 1, kChunk);
        }
        held.arrive_and_wait();
        for (int round = 2; process_cpu_secs() - cpu_start < 0.5; ++round)
          for (char* c : chunks) std::memset(c, round, kChunk);
        done.arrive_and_wait();
        for (char* c : chunks) std::free(c);
      });
    held.arrive_and_wait();
    peak = rss_mib();
    done.arrive_and_wait();
    for (auto& t : threads) t.join();
  }
  double after = rss_mib();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (after > before + kKeptAtMost && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = std::min(after, rss_mib());
  }
  const std::string line = std::to_string(before) + " " + std::to_string(peak) + " " + std::to_string(after) + "\n";
  (void)!::write(out_fd, line.data(), line.size());
  ::_exit(0);
}

// Memory that a burst of threads took goes back once the burst is over and the process
// idles: the process returns to within a small margin of where it started.
TEST(Process, MemoryOfABurstOfThreadsGoesBackOnceIdle) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator stands in for glibc's, whose settings this is about";
#endif
  auto [report, status] = testing::run_child([](int fd) { burst_child(fd); });
  ASSERT_GE(status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  double before = 0, peak = 0, after = 0;
  ASSERT_EQ(std::sscanf(report.c_str(), "%lf %lf %lf", &before, &peak, &after), 3) << report;
  // The burst itself held its 192 MiB; what is left after it is at most what the heaps may
  // keep (and thread bookkeeping), never the burst's memory.
  EXPECT_GE(peak, before + 180) << report;
  EXPECT_LE(after, before + kKeptAtMost) << "RSS before, at the peak and after the burst (MiB): " << report;
}

// A process that starts with the usual soft descriptor limit far below its hard one can
// use all of the hard one once it asks.
TEST(Process, TheSoftDescriptorLimitIsRaisedToTheHardOne) {
  const std::string report = testing::in_child([] {
    rlimit low{};
    if (::getrlimit(RLIMIT_NOFILE, &low) != 0 || low.rlim_max < 128) return std::string("no room to lower");
    low.rlim_cur = 64;
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return std::string("setrlimit failed");
    process::raise_open_file_limit();
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    return now.rlim_cur == low.rlim_max ? std::string("raised") : "soft " + std::to_string(now.rlim_cur);
  });
  EXPECT_EQ(report, "raised");
}

// A process whose trim thread the system refuses (a task limit of one: the process itself)
// ends at once with status 1 after one line saying why, as a failed start does; it never
// aborts.
TEST(Process, ARefusedTrimThreadEndsTheProcessWithOneLine) {
  auto [said, status] = testing::run_child([](int fd) {
    ::dup2(fd, 2);
    if (!testing::refuse_new_tasks()) ::_exit(3);
    // As at the top of a main: nothing may escape it.
    []() noexcept { process::init(); }();
    ::_exit(0);
  });
  ASSERT_GE(status, 0);
  ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << "could not limit the child";
  EXPECT_TRUE(WIFEXITED(status)) << "status " << status << "; it said: " << said;
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 1);
  EXPECT_EQ(said, "could not start the kov-trim thread: Resource temporarily unavailable\n");
}

}  // namespace
}  // namespace kov
