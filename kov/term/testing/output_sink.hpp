// Test support: collects a reader's chunks and waits, with a deadline, for what a test
// expects to see.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "kov/term/reader.hpp"

namespace kov::testing {

class OutputSink {
 public:
  // A callback that appends every chunk to this sink (which must outlive the reader: keep
  // it in a shared_ptr).
  static reader::Callback callback(const std::shared_ptr<OutputSink>& sink);

  // Waits until the collected text contains needle; returns whether it did in time.
  bool wait_for(const std::string& needle, std::chrono::milliseconds deadline = std::chrono::seconds(10));
  std::string text();
  size_t chunks();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  size_t chunks_ = 0;
};

}  // namespace kov::testing
