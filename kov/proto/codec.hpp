// The frame codec: one Envelope over a byte stream as one length-prefixed frame.
//
// A frame is the body's length as 4 bytes, unsigned big-endian, then the body: the
// compact JSON text of one Envelope. Nothing else: no header, trailer or padding. The
// codec keeps no state and knows nothing of kinds or payloads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kov/base/result.hpp"
#include "kov/proto/frame.hpp"

namespace kov {

// A blocking byte stream that can fill a buffer completely or fail. An end of stream
// before the buffer is full is an IoKind::Closed error. (The asynchronous streams of the
// network layer are kov::ByteReader / kov::ByteWriter.)
class BlockingReader {
 public:
  virtual ~BlockingReader() = default;
  virtual Status read_exact(std::span<uint8_t> buf) = 0;
};

// A blocking byte stream that can write a whole buffer or fail, and flush.
class BlockingWriter {
 public:
  virtual ~BlockingWriter() = default;
  virtual Status write_all(std::span<const uint8_t> buf) = 0;
  virtual Status flush() = 0;
};

}  // namespace kov

namespace kov::codec {

// The largest body read or written, inclusive.
inline constexpr uint32_t MAX_FRAME_LEN = 16'777'216;

// Reads exactly one frame. A length above MAX_FRAME_LEN fails with invalid data "frame
// too large: {} bytes" before any body byte is read or any buffer allocated (the stream
// is then mid-frame: give it up). The body's buffer grows as its bytes arrive (to about
// twice what has arrived), so an announced length alone commits no memory. A failed read
// is returned unchanged. A body that is not
// exactly one JSON Envelope (bad JSON, trailing bytes, missing or mistyped keys, a key
// repeated in the envelope object itself) fails with invalid data and the reader's text;
// keys repeated inside the payload count once, with their last value.
Result<Envelope> read_frame(BlockingReader& r);

// read_frame in two steps, for a reader that looks at a body before it is parsed: reads
// one frame's body into `body` (replacing what it held, keeping its capacity) with the
// same length check and errors, leaving `body` empty on failure; then parses a body as
// read_frame does.
Status read_frame_body(BlockingReader& r, std::string& body);
Result<Envelope> parse_frame(std::string_view body);

// Writes exactly one frame and flushes: the length and the body as one whole write.
// A body above MAX_FRAME_LEN fails with invalid data "frame too large: {} bytes" and
// nothing written; a string that is not UTF-8 fails with invalid data and nothing
// written. Write and flush errors come back unchanged; a write that fails part way
// leaves a partial frame.
// Writers sharing a stream hold one lock across the whole call.
Status write_frame(BlockingWriter& w, const Envelope& env);

// Writes a frame assembled by hand in `frame` (a buffer the caller's thread reuses) behind
// 4 bytes left for its length, as write_frame does with its own: fills in the length,
// writes the frame whole and flushes; a body above MAX_FRAME_LEN fails as above, nothing
// written. A buffer grown past what a thread keeps between frames is given back.
Status write_assembled(BlockingWriter& w, std::string& frame);

}  // namespace kov::codec
