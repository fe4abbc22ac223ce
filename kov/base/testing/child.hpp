// Test support: running a piece of a test in a forked child, for what must not touch the
// test process itself (a user change, a resource limit).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

namespace kov::testing {

// How a child of run_child ended: what it wrote to its pipe, and its wait status (-1 when
// it could not be started or reaped).
struct ChildEnd {
  std::string said;
  int status = -1;
};

// Forks; the child runs `body` with the write end of a pipe, and must end itself
// (_exit). Returns what it wrote once the pipe has closed and the child is reaped. A child
// that has not closed its pipe within `bound` is killed. The same thread rule as in_child.
ChildEnd run_child(const std::function<void(int fd)>& body, std::chrono::milliseconds bound = std::chrono::seconds(60));

// Forks; the child runs `body` and writes what it returns back, then exits. Returns that
// text once the child has exited, or "child failed: …" when it could not run or ended
// otherwise. Call it only where no other thread runs (a forked child has only the calling
// thread, so a lock another thread held stays held in it).
std::string in_child(const std::function<std::string()>& body);

// In a child only: leaves root for the user "nobody" and sets the process limit to 0, so
// that the system refuses every further thread or process start of this child with
// EAGAIN. False when it cannot.
bool refuse_new_tasks();

// Whether process `pid` has ended: it is gone, or a zombie left for its parent to reap.
bool process_ended(pid_t pid);

}  // namespace kov::testing
