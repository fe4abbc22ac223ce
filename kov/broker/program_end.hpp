// The end of programs the broker started and has asked to end (closed a translation
// program's input, hung up a session's program): each is given until a deadline to end,
// looked at now and then meanwhile, and what is still running then is killed.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

namespace kov::program_end {

// One program as the wait sees it.
struct Program {
  // Whether it has ended, without waiting. What an ended program still needs (its reaping,
  // the end of its process group) is done here, while its pid is known to be its own.
  std::function<bool()> ended;
  // Kills it; called once, for a program still running at the deadline.
  std::function<void()> kill;
};

// Looks at every program each `poll` until all have ended or `deadline` has passed, kills
// those still running, and then looks at those again each `poll` until they have ended or
// `kill_wait` has passed (once at least, also for a kill_wait of 0). Returns as soon as
// every program has ended: the number of those still running then (0 when all ended).
size_t end_all(std::vector<Program> programs, std::chrono::steady_clock::time_point deadline,
               std::chrono::milliseconds kill_wait, std::chrono::milliseconds poll);

}  // namespace kov::program_end
