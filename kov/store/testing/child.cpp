/*
 * Runs a helper program with posix_spawn and talks to it over two pipes, with a time limit on each
 * read and on wait. Output passes through one buffer: fill appends what arrives, read_line cuts
 * lines off its front and read_to_end takes whatever is left. kill and wait both reap the child
 * and set pid_ to -1, which turns later calls into no-ops. A failed start aborts the test process.
 */
#include "kov/store/testing/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <utility>

extern char** environ;

namespace kov::testing {

namespace {

// This process's environment with `overrides` ("NAME=value") set over it.
std::vector<std::string> environment_with(const std::vector<std::string>& overrides) {
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry = *e;
    bool overridden = false;
    // Entries are compared by the part before the first '='. An overridden one is dropped, so the
    // child does not see the old value beside the new.
    for (const auto& o : overrides) overridden = overridden || name_of(o) == name_of(entry);
    if (!overridden) out.emplace_back(entry);
  }
  out.insert(out.end(), overrides.begin(), overrides.end());
  return out;
}

// The result only borrows: `strings` must stay alive and unchanged until the spawn is done. The
// closing null ends the array for posix_spawn.
std::vector<char*> pointers(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const ChildOptions& options) {
  int in[2], out[2];
  // Close-on-exec keeps the parent's pipe ends out of the child; the dup2 copies on 0 and 1 do not
  // inherit the flag. A child holding in[1] would never see its own stdin end.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  const std::string stderr_file = options.stderr_file ? options.stderr_file->string() : "";
  if (options.stderr_file) {
    posix_spawn_file_actions_addopen(&fa, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  } else if (options.stderr_to_stdout) {
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  }
  std::vector<char*> args = pointers(argv);
  const std::vector<std::string> env = environment_with(options.env);
  std::vector<char*> envp = pointers(env);
  int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
  // The child's ends are closed here next: while this process held out[1], reading out[0] could
  // never reach end of file.
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  in_.reset(in[1]);
  out_.reset(out[0]);
  if (rc != 0) {
    std::fprintf(stderr, "cannot start %s\n", args[0]);
    std::abort();
  }
}

Child::~Child() { kill(); }

bool Child::fill(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // The cast rounds down, so under a millisecond left counts as passed, and poll never gets a
  // negative time-out, which would wait forever.
  if (left.count() <= 0 || !out_) return false;
  pollfd p{out_.get(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return true;  // the deadline decides
  char tmp[256];
  ssize_t n = ::read(out_.get(), tmp, sizeof tmp);
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

std::string Child::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    // An unfinished last line stays in buf_: after "a\nb" and end of file, the calls give "a",
    // then "", and read_to_end still returns "b".
    if (!fill(deadline)) return "";
  }
}

std::string Child::read_to_end(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fill(deadline)) {
  }
  return std::exchange(buf_, {});
}

void Child::kill() {
  // Besides making a second call harmless, this keeps -1 from ::kill, where it would mean every
  // process that may be signalled.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int st;
  ::waitpid(pid_, &st, 0);
  pid_ = -1;
}

int Child::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      // Death by signal maps as in a shell: SIGKILL, 9, gives 137.
      return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    // Tested after waitpid, so even a zero time-out reports a child that has already exited.
    if (std::chrono::steady_clock::now() >= deadline) {
      kill();
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace kov::testing
