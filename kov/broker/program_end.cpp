/*
 * Waits in two rounds over one shrinking list: what outlasts the first is killed, then waited for
 * again.
 */
#include "kov/broker/program_end.hpp"

#include <thread>
#include <utility>

namespace kov::program_end {
namespace {

// Keeps in `programs` those that have not ended by `until`, looking each `poll`.
void wait_until(std::vector<Program>& programs, std::chrono::steady_clock::time_point until,
                std::chrono::milliseconds poll) {
  for (;;) {
    // Looks before checking the clock, so a past deadline still gets one look; an ended program is
    // dropped and not asked again.
    std::erase_if(programs, [](Program& p) { return p.ended(); });
    if (programs.empty() || std::chrono::steady_clock::now() >= until) return;
    // Not cut to the time left: 25ms with a 10ms poll ends near 30ms.
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace

size_t end_all(std::vector<Program> programs, std::chrono::steady_clock::time_point deadline,
               std::chrono::milliseconds kill_wait, std::chrono::milliseconds poll) {
  wait_until(programs, deadline, poll);
  if (programs.empty()) return 0;
  for (Program& p : programs) p.kill();
  // Counted from after the kills, not from the deadline.
  wait_until(programs, std::chrono::steady_clock::now() + kill_wait, poll);
  return programs.size();
}

}  // namespace kov::program_end
