/*
 * Formats the errors of ThreadWork's waits outside its template; their kinds differ, so a caller
 * can tell a passed bound from a cancellation.
 */
#include "kov/runtime/thread_work.hpp"

#include <fmt/format.h>

namespace kov::runtime {

IoError thread_wait_timed_out(std::string_view name, std::chrono::milliseconds bound) {
  return IoError{IoKind::TimedOut, fmt::format("{}: no result within {} ms", name, bound.count())};
}

IoError thread_wait_cancelled(std::string_view name) {
  return IoError{IoKind::Other, fmt::format("waiting for the {} thread: cancelled", name)};
}

}  // namespace kov::runtime
