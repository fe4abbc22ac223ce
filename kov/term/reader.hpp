// The output reader: drains one surface's output on a thread of its own and hands every
// chunk, in order and unchanged, to a callback. Every cursor-position query ESC [ 6 n in
// the output is answered on the console's input with ESC [ 1 ; 1 R; the replies of one
// read form one answer (ConsoleInput::answer), given before that read reaches the
// callback, and a query split across reads is answered in the read that completes it.
// The answer goes out at once when the input is free and has room; otherwise it waits in
// the console, and the reader goes on reading output meanwhile.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "kov/term/pty.hpp"

namespace kov {

// What starting a reader returns. The thread is never joined; it ends when the stream ends
// or fails, or when it finds `stop` set before a read.
struct ReaderHandle {
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<uint64_t>> cursor_queries;
  std::shared_ptr<std::atomic<uint64_t>> bytes_read;
};

}  // namespace kov

namespace kov::reader {

constexpr size_t kReadSize = 8192;
// Called on the reader thread once per read with its 1 to 8192 bytes (borrowed: copy what
// must be kept). The reader releases the callback when its thread ends.
using Callback = std::function<void(std::span<const uint8_t>)>;
// Called on the reader thread when every chunk read so far has reached the callback and
// the reader is about to wait for more output, and once more when the thread ends.
using IdleCallback = std::function<void()>;

// Takes the surface's output stream and a share of its input and starts the thread.
// Fails with the ReaderTaken error when the output was taken before (no thread starts),
// and with an Io error when the thread ("output reader") cannot be started: the stream
// is then closed, and the surface has no reader to hand out any more.
SurfaceResult<ReaderHandle> start(Surface& surface, Callback callback, IdleCallback idle = {});

// Starts the thread over a given stream and input; fails as start does when the thread
// cannot be started (the stream, the input's share and the callbacks are released).
SurfaceResult<ReaderHandle> spawn_reader_thread(std::unique_ptr<ConsoleOutput> stream,
                                                std::shared_ptr<ConsoleInput> input, Callback callback,
                                                IdleCallback idle = {});

// Counts the complete queries in bytes; partial (0 to 3, how much of the pattern the
// previous bytes ended with) carries over from one call to the next.
uint64_t count_cursor_queries(uint8_t& partial, std::span<const uint8_t> bytes);

}  // namespace kov::reader
