// The byte-stream halves that QUIC streams and in-memory pipes share, so that code
// running over either (the network host, the pairing ceremonies) is written once.
//
// Contract:
//   - ByteReader::read_some reads at least one byte into `buf` (buf non-empty), or 0 at
//     the orderly end of the stream; an error when the stream was reset, the connection
//     ended or the wait was cancelled (IoKind::Closed when the stream or its connection
//     ended, on either side; IoKind::TimedOut for a connection that timed out;
//     IoKind::Other otherwise). After an end or an error every later read repeats it.
//   - ByteReader::readable waits until a read_some would not wait: bytes are held, or the
//     end or an error has come (the read then gives it), so that a reader may wait holding
//     no buffer for bytes that may never come. It fails only when the wait is cancelled
//     ("read cancelled"). A reader that cannot tell (an in-memory pipe) is ready at once:
//     its read_some then does the waiting.
//   - ByteWriter::write_all queues every byte (in order, after any earlier write) or fails;
//     a failed write may have delivered a prefix. finish() ends this direction: the reader
//     at the other end sees the end of the stream after the last byte. Writing after
//     finish() fails. reset(code) abandons this direction at once, whatever is still queued:
//     the reader at the other end sees the stream end (a QUIC stream is reset with `code`;
//     an in-memory pipe, which carries no codes, ends as when its writer is dropped), and
//     every later write fails.
//   - One read and one write may be outstanding at a time per half; halves may be used
//     from any thread of the runtime. Dropping a half releases it: a dropped reader tells
//     the writer at the other end to stop, a dropped writer finishes the stream.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <asio.hpp>

#include "kov/base/result.hpp"

namespace kov {

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual asio::awaitable<Result<size_t>> read_some(std::span<uint8_t> buf) = 0;
  virtual asio::awaitable<Status> readable() { co_return Status{}; }

  // Fills `buf` exactly. An end before that fails with IoKind::Closed and the text
  // "stream finished early ({} bytes read)".
  asio::awaitable<Status> read_exact(std::span<uint8_t> buf);
  // Everything up to the end of the stream. More than `limit` bytes fails with
  // IoKind::InvalidData "stream too long".
  asio::awaitable<Result<std::vector<uint8_t>>> read_to_end(size_t limit);
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual asio::awaitable<Status> write_all(std::span<const uint8_t> data) = 0;
  virtual asio::awaitable<Status> finish() = 0;
  virtual void reset(uint64_t code) = 0;

  asio::awaitable<Status> write_all(std::string_view s) {
    return write_all(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
};

}  // namespace kov
