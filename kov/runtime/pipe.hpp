// In-memory duplex byte pipes: two connected ends, each with a read half and a write
// half, each direction buffering at most `capacity` bytes (65,536 by default): a writer
// waits while that much is still unread at the other end.
//
// The halves follow the ByteReader / ByteWriter contract (kov/runtime/bytestream.hpp):
// finishing or dropping a write half is read as the end of the stream (a read of 0)
// once the buffered bytes have been read; writing into a direction whose read half was
// dropped fails with IoKind::Closed "broken pipe".
#pragma once

#include <memory>
#include <utility>

#include "kov/runtime/bytestream.hpp"

namespace kov {

inline constexpr size_t kPipeCapacity = 65536;

struct PipeEnd {
  std::unique_ptr<ByteReader> reader;
  std::unique_ptr<ByteWriter> writer;
};

namespace pipe {

// Two ends: what one end's writer writes, the other end's reader reads.
std::pair<PipeEnd, PipeEnd> duplex(size_t capacity = kPipeCapacity);

}  // namespace pipe
}  // namespace kov
