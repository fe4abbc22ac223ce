// Byte streams for tests of frame readers and writers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "kov/proto/codec.hpp"
#include "kov/proto/transport.hpp"

namespace kov::testing {

// Reads from a fixed byte string; the end of the string is an end of stream (Closed).
class MemReader final : public BlockingReader {
 public:
  explicit MemReader(std::string bytes) : bytes_(std::move(bytes)) {}
  Status read_exact(std::span<uint8_t> out) override;
  // How many bytes have been consumed (a failed read consumes what was there).
  size_t consumed() const { return pos_; }

 private:
  std::string bytes_;
  size_t pos_ = 0;
};

// Collects what is written; counts flushes.
class MemWriter final : public BlockingWriter {
 public:
  Status write_all(std::span<const uint8_t> buf) override;
  Status flush() override {
    ++flushes;
    return {};
  }
  std::string bytes;
  int flushes = 0;
};

// Two connected local streams (a socketpair), close-on-exec.
std::pair<LocalStream, LocalStream> stream_pair();

// The frame bytes of `body`: 4-byte big-endian length, then the body.
std::string frame_bytes(std::string_view body);

}  // namespace kov::testing
