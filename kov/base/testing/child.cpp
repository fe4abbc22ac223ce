#include "kov/base/testing/child.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "kov/base/fd.hpp"

namespace kov::testing {

std::string in_child(const std::function<std::string()>& body) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return "child failed: pipe";
  UniqueFd from_child(ends[0]), to_parent(ends[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return "child failed: fork";
  if (pid == 0) {
    from_child.reset();
    (void)fdio::write_all(to_parent.get(), body());
    ::_exit(0);
  }
  to_parent.reset();
  std::string got;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(from_child.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return "child failed: waitpid";
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fmt::format("child failed: status {}", status);
  return got;
}

bool refuse_new_tasks() {
  constexpr uid_t kNobody = 65534;
  if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) return false;
  const rlimit none{0, 0};
  return ::setrlimit(RLIMIT_NPROC, &none) == 0;
}

}  // namespace kov::testing
