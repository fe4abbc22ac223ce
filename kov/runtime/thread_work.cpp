#include "kov/runtime/thread_work.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "kov/base/diag.hpp"

namespace kov::runtime {

IoError thread_wait_timed_out(std::string_view name, std::chrono::milliseconds bound) {
  return IoError{IoKind::TimedOut, fmt::format("{}: no result within {} ms", name, bound.count())};
}

IoError thread_wait_cancelled(std::string_view name) {
  return IoError{IoKind::Other, fmt::format("waiting for the {} thread: cancelled", name)};
}

void refuse_thread_wait_on_worker() {
  if (!Runtime::on_any_worker_thread()) return;
  diag::line("fatal: a blocking network operation was called on a runtime thread");
  std::abort();
}

}  // namespace kov::runtime
