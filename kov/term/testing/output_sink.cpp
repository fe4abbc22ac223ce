/*
 * Gathers a reader's chunks under one mutex and wakes waiting tests through a condition variable,
 * so a test can block until expected text has arrived, even when it came split over several
 * chunks.
 */
#include "kov/term/testing/output_sink.hpp"

namespace kov::testing {

reader::Callback OutputSink::callback(const std::shared_ptr<OutputSink>& sink) {
  // The lambda holds a share of the sink, so the sink lives at least as long as the callback.
  return [sink](std::span<const uint8_t> bytes) {
    {
      std::lock_guard lock(sink->mu_);
      sink->text_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      ++sink->chunks_;
    }
    sink->cv_.notify_all();
  };
}

bool OutputSink::wait_for(const std::string& needle, std::chrono::milliseconds deadline) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, deadline, [&] { return text_.find(needle) != std::string::npos; });
}

std::string OutputSink::text() {
  std::lock_guard lock(mu_);
  return text_;
}

size_t OutputSink::chunks() {
  std::lock_guard lock(mu_);
  return chunks_;
}

}  // namespace kov::testing
