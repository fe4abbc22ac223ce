// Starting detached threads. A thread the system refuses to start (the task limit is
// reached, there is no memory for a stack) is an error for the caller to answer, never the
// end of the process: the request that needed the thread fails and everything else goes on.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "kov/base/result.hpp"

namespace kov::threads {

using Body = std::move_only_function<void()>;

// What a thread is called: `what` in the errors of its start (and of waits for it), and
// `system` where the system shows it (ps, /proc/PID/task/TID/comm): `what` itself unless
// given. The system keeps 15 bytes of a name: a longer one is cut there.
struct Name {
  // Not explicit: a plain text is a name that is the same in both places.
  Name(const char* what) : what(what), system(what) {}
  Name(std::string_view what) : what(what), system(what) {}
  Name(const std::string& what) : what(what), system(what) {}
  Name(std::string what, std::string system) : what(std::move(what)), system(std::move(system)) {}

  std::string what;
  std::string system;
};

// Runs body on a new thread that is never joined, which takes the name `name.system`
// before it runs body. When the thread cannot be started, body is destroyed without being
// run (what it holds is released by the time the call returns) and the error reads "could
// not start the {name.what} thread: {the system's reason}", of the kind ResourceExhausted
// when the system lacked the resources (see start_error).
Status try_spawn(const Name& name, Body body);

// Test seam: the next `count` starts of threads named `name` (their `what`) fail the way a start that the
// system refuses for want of resources (EAGAIN) fails. Process-wide; a count of 0 clears
// the name.
void fail_next_starts_for_testing(std::string_view name, size_t count);

}  // namespace kov::threads
