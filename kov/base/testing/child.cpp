/*
 * Runs test code in a forked child and collects what it writes to a pipe, along with its wait
 * status. run_child reads until end of file or the time bound, then reaps the child; in_child
 * builds on it and turns any failure into text. The other two functions limit a child's new tasks
 * and look up a process's state in /proc.
 */
#include "kov/base/testing/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <chrono>

#include <fmt/format.h>

#include "kov/base/fd.hpp"

namespace kov::testing {

ChildEnd run_child(const std::function<void(int fd)>& body, std::chrono::milliseconds bound) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return {"child failed: pipe", -1};
  UniqueFd from_child(ends[0]), to_parent(ends[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return {"child failed: fork", -1};
  if (pid == 0) {
    from_child.reset();
    body(to_parent.get());
    ::_exit(0);
  }
  // A pipe reports end of file only once every write end is closed, so with this one open the loop
  // would run until its bound.
  to_parent.reset();
  ChildEnd end;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  char buf[512];
  for (;;) {
    // Worked out afresh each round, so neither signals nor a child that keeps writing can stretch
    // the bound.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{from_child.get(), POLLIN, 0};
    const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      ::kill(pid, SIGKILL);
      end.said += "\n(killed: still running after its bound)";
      break;
    }
    const ssize_t n = ::read(from_child.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    end.said.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // Returning here leaves end.status at -1, which marks a child that was not reaped.
    if (errno != EINTR) return end;
  }
  end.status = status;
  return end;
}

std::string in_child(const std::function<std::string()>& body) {
  auto end = run_child([&](int fd) {
    (void)fdio::write_all(fd, body());
    ::_exit(0);
  });
  if (end.status < 0) return end.said.starts_with("child failed") ? end.said : "child failed: waitpid";
  if (!WIFEXITED(end.status) || WEXITSTATUS(end.status) != 0) return fmt::format("child failed: status {}", end.status);
  return end.said;
}

bool refuse_new_tasks() {
  constexpr uid_t kNobody = 65534;
  // The group changes first, because after setuid the process no longer has the right to change
  // it. Root is left because the kernel does not hold root to RLIMIT_NPROC.
  if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) return false;
  const rlimit none{0, 0};
  return ::setrlimit(RLIMIT_NPROC, &none) == 0;
}

bool process_ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name in parentheses may itself contain ')', so the last one counts: in "12 (a) b) Z" it is
  // at index 8 and the state letter at 10.
  const size_t close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z');
}

}  // namespace kov::testing
