// What the benchmarks that run parts of themselves in child processes share: dying with a
// message, failing a run with its children killed, lines over pipes, and a process's
// memory figures from /proc.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kov/base/env.hpp"
#include "kov/base/fd.hpp"
#include "kov/base/lockmarks.hpp"
#include "kov/base/mutex.hpp"
#include "kov/base/tempdir.hpp"

namespace kov::bench {

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::_Exit(1);
}

namespace detail {

// The children spawned and not yet reaped, and what fail() says and removes.
struct Run {
  Mutex mu;
  std::vector<pid_t> pids KOV_GUARDED_BY(mu);
  std::string name = "bench";     // set before any thread starts
  std::filesystem::path scratch;  // likewise
  std::atomic_flag failing;
};

inline Run& run() {
  static auto* r = new Run;  // never destroyed: a failing thread may use it up to the end
  return *r;
}

inline void track(pid_t p) {
  Run& r = run();
  MutexLock l(r.mu);
  r.pids.push_back(p);
}

inline void untrack(pid_t p) {
  Run& r = run();
  MutexLock l(r.mu);
  std::erase(r.pids, p);
}

}  // namespace detail

// Names the run in fail()'s message ("NAME: what") and gives the scratch directory that
// fail() removes. Call before any thread starts.
inline void set_run(std::string name, std::filesystem::path scratch) {
  detail::run().name = std::move(name);
  detail::run().scratch = std::move(scratch);
}

// Kills and reaps every child spawned and not yet reaped, removes the scratch directory,
// writes "NAME: what" to standard error and ends the process with status 1. Safe from any
// thread: the first failure ends the process and any later one waits for it. The message
// is written straight to the descriptor, and what standard output still buffers gets at
// most a second to go out, so that a standard output nobody reads stops neither.
[[noreturn]] inline void fail(const std::string& what) {
  detail::Run& r = detail::run();
  if (r.failing.test_and_set()) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  {
    // Held throughout, so that no child is reaped elsewhere (and its pid handed on by the
    // system) between its kill and its reaping here.
    MutexLock l(r.mu);
    for (pid_t p : r.pids) ::kill(p, SIGKILL);
    for (pid_t p : r.pids) ::waitpid(p, nullptr, 0);
  }
  std::error_code ec;
  if (!r.scratch.empty()) std::filesystem::remove_all(r.scratch, ec);
  const std::string line = r.name + ": " + what + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  static std::atomic<bool> flushed{false};
  try {
    std::thread([] {
      std::fflush(stdout);
      flushed = true;
    }).detach();
  } catch (const std::system_error&) {
    flushed = true;  // no thread to flush on: what stdout buffers is lost
  }
  for (int i = 0; i < 100 && !flushed.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::_Exit(1);
}

// Calls `attempt` every 10 ms until it gives a value or `bound` has passed; its last
// result. For a connect to a socket that a starting process is yet to bind.
template <class Attempt>
auto retry_within(std::chrono::steady_clock::duration bound, Attempt attempt) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    auto r = attempt();
    if (r || std::chrono::steady_clock::now() > deadline) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// One line from a pipe, without its line feed; dies at the end of input.
inline std::string read_line(FILE* in) {
  std::string line;
  for (int c; (c = std::fgetc(in)) != '\n';) {
    if (c == EOF) die("the other process ended early");
    line.push_back(static_cast<char>(c));
  }
  return line;
}

inline void write_line(FILE* out, const std::string& line) {
  std::fputs((line + "\n").c_str(), out);
  std::fflush(out);
}

// A line from a child's standard output, without its line feed, read straight from the
// pipe (so that poll sees every byte not yet read), within `bound`. Fails the run ("what:
// no line within N s", "what: the process ended") otherwise.
inline std::string line_within(FILE* from, std::chrono::steady_clock::duration bound, const std::string& what) {
  using std::chrono::steady_clock;
  const int fd = ::fileno(from);
  const auto deadline = steady_clock::now() + bound;
  std::string line;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now()).count();
    if (left <= 0) fail(fmt::format("{}: no line within {} s", what, std::chrono::duration<double>(bound).count()));
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char c;
    const ssize_t got = ::read(fd, &c, 1);
    if (got <= 0) fail(what + ": the process ended");
    if (c == '\n') return line;
    line.push_back(c);
  }
}

// A "/proc/<pid>/status" figure given in kB ("VmRSS", "VmHWM"), in MiB; this process's
// when pid is 0. 0 when it cannot be read.
inline double status_mib(std::string_view field, pid_t pid = 0) {
  const std::string path = pid ? fmt::format("/proc/{}/status", pid) : std::string("/proc/self/status");
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return 0;
  char line[256];
  double kib = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, field.data(), field.size()) == 0 && line[field.size()] == ':')
      kib = std::strtod(line + field.size() + 1, nullptr);
  std::fclose(f);
  return kib / 1024.0;
}

// A child process that talks lines over its stdin and stdout, started with the default
// signal dispositions and an empty mask. fail() kills it until it has been reaped by end()
// or end_within().
struct Child {
  pid_t pid = -1;
  FILE* to = nullptr;
  FILE* from = nullptr;

  // `program` ("/proc/self/exe" for this program again) with `args`.
  static Child spawn(const std::string& program, const std::vector<std::string>& args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) die("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, dfl;
    sigemptyset(&none);
    sigemptyset(&dfl);
    sigaddset(&dfl, SIGPIPE);
    sigaddset(&dfl, SIGXFSZ);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &dfl);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> copy = args;
    std::string prog = program;
    std::vector<char*> argv{prog.data()};
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    Child c;
    const int rc = posix_spawn(&c.pid, prog.c_str(), &fa, &attr, argv.data(), ::environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) die(fmt::format("spawn {}: {}", program, std::strerror(rc)));
    detail::track(c.pid);
    c.to = ::fdopen(in[1], "w");
    c.from = ::fdopen(out[0], "r");
    return c;
  }

  // Whether it has not yet ended (it is not reaped here).
  bool running() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
  }

  // Closes its stdin, its cue to end (once; end() and end_within() then close nothing).
  void close_input() {
    if (to) std::fclose(to);
    to = nullptr;
  }

  // Closes its stdin (its cue to end), or kills it, and waits for it.
  void end(bool kill = false) {
    if (kill) ::kill(pid, SIGKILL);
    close_input();
    reap();
  }

  // Closes its stdin and waits for it to end, killing it once `bound` has passed.
  void end_within(std::chrono::steady_clock::duration bound) {
    close_input();
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (running()) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    reap();
  }

 private:
  // Waits for its end, then untracks it while it still stands as a zombie (its pid not yet
  // free for another process), so that fail() never kills a pid the system handed on, and
  // then reaps it.
  void reap() {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    detail::untrack(pid);
    ::waitpid(pid, nullptr, 0);
    if (from) std::fclose(from);
    from = nullptr;
  }
};

// A scratch directory of the run's own, for nodes in processes of their own: their sockets
// go to a runtime directory inside it (XDG_RUNTIME_DIR), and no clock server is asked.
// Dies when it cannot be made. Call before any thread starts (it sets the environment).
inline TempDir node_scratch(const char* name) {
  auto made = TempDir::make(name);
  if (!made) die(made.error().text);
  TempDir dir = std::move(*made);
  const auto runtime_dir = dir.path() / "run";
  if (auto d = fdio::make_private_dir(runtime_dir.string()); !d) die(d.error().text);
  env::set("XDG_RUNTIME_DIR", runtime_dir.string());
  env::set("KOV_NTP_SERVER", "off");
  return dir;
}

}  // namespace kov::bench
