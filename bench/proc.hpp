// What the benchmarks that run parts of themselves in child processes share: dying with a
// message, lines over pipes, and a process's memory figures from /proc.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kov/base/env.hpp"
#include "kov/base/fd.hpp"
#include "kov/base/tempdir.hpp"

namespace kov::bench {

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::_Exit(1);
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
// signal dispositions and an empty mask.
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
    c.to = ::fdopen(in[1], "w");
    c.from = ::fdopen(out[0], "r");
    return c;
  }
  // Closes its stdin (its cue to end), or kills it, and waits for it.
  void end(bool kill = false) {
    if (kill) ::kill(pid, SIGKILL);
    std::fclose(to);
    ::waitpid(pid, nullptr, 0);
    std::fclose(from);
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
