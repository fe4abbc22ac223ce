// Starting detached threads. A thread the system refuses to start (the task limit is
// reached, there is no memory for a stack) is an error for the caller to answer, never the
// end of the process: the request that needed the thread fails and everything else goes on.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "kov/base/result.hpp"

namespace kov::threads {

using Body = std::move_only_function<void()>;

// Runs body on a new thread that is never joined. When the thread cannot be started, body
// is destroyed without being run (what it holds is released by the time the call returns)
// and the error reads "could not start the {name} thread: {the system's reason}", of the
// kind ResourceExhausted when the system lacked the resources (see start_error).
Status try_spawn(std::string_view name, Body body);

// Test seam: the next `count` starts of threads named `name` fail the way a start that the
// system refuses for want of resources (EAGAIN) fails. Process-wide; a count of 0 clears
// the name.
void fail_next_starts_for_testing(std::string_view name, size_t count);

}  // namespace kov::threads
