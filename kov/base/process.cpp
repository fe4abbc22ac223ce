#include "kov/base/process.hpp"

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "kov/base/diag.hpp"
#include "kov/base/result.hpp"
#include "kov/base/threads.hpp"

namespace kov::process {
namespace {

// A second in which the process used less CPU than this is an idle one.
constexpr int64_t kIdleCpuPerSecondNs = 10'000'000;
// CPU used since the last trim after which an idle second gives memory back.
constexpr int64_t kWorkBeforeTrimNs = 50'000'000;

int64_t process_cpu_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Once a second: when the process has worked since the last trim and the second that
// passed was idle, the heap's free pages go back to the system (malloc_trim). A busy
// process is never trimmed, an idle one once, and the trim's own CPU counts as no work.
[[noreturn]] void trim_when_idle() {
  int64_t last = process_cpu_ns();
  int64_t worked = 0;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const int64_t now = process_cpu_ns();
    const int64_t used = now - last;
    last = now;
    worked += used;
    if (used < kIdleCpuPerSecondNs && worked >= kWorkBeforeTrimNs) {
      (void)malloc_trim(0);
      worked = 0;
      last = process_cpu_ns();
    }
  }
}

}  // namespace

void raise_open_file_limit() {
  if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &files);
  }
}

void init() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  mallopt(M_TOP_PAD, 16 << 20);
  mallopt(M_ARENA_MAX, 4);
  // The trim thread starts with every signal blocked, so that no signal meant for the
  // program (one it waits for with sigwait in a thread of its own) is delivered to it.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  Status started = threads::try_spawn("kov-trim", [] { trim_when_idle(); });
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!started) {
    // Nothing else runs yet: the process ends as any executable of ours whose start
    // fails, with the reason in one line (written whole by diag::line). It ends without
    // exit handlers, which have nothing to do yet and may want a thread themselves (a leak
    // checker's), which the same limit would refuse.
    diag::line(started.error().text);
    std::_Exit(1);
  }
}

}  // namespace kov::process
