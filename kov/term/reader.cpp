#include "kov/term/reader.hpp"

#include <cerrno>
#include <cstring>
#include <iterator>
#include <vector>

#include "kov/base/threads.hpp"

namespace kov::reader {
namespace {

constexpr uint8_t kQuery[4] = {0x1B, '[', '6', 'n'};
constexpr uint8_t kReply[6] = {0x1B, '[', '1', ';', '1', 'R'};

// Calls the idle callback when the loop ends, however it ends.
struct IdleAtEnd {
  const IdleCallback& idle;
  ~IdleAtEnd() {
    if (idle) idle();
  }
};

void reader_loop(std::unique_ptr<ConsoleOutput> stream, std::shared_ptr<ConsoleInput> input, Callback callback,
                 IdleCallback idle, ReaderHandle h) {
  const IdleAtEnd at_end{idle};
  std::vector<uint8_t> buf(kReadSize);
  uint8_t partial = 0;
  for (;;) {
    if (h.stop->load(std::memory_order_relaxed)) return;
    ssize_t n = stream->read(buf, input.get(), idle);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) return;
    std::span<const uint8_t> chunk(buf.data(), static_cast<size_t>(n));
    if (uint64_t d = count_cursor_queries(partial, chunk); d > 0) {
      // One answer for all replies of the read. It never waits for the input writer: a
      // writer stuck on a program that does not read its input must not stop this thread
      // from reading the program's output.
      std::vector<uint8_t> replies;
      replies.reserve(d * sizeof kReply);
      for (uint64_t i = 0; i < d; ++i) replies.insert(replies.end(), std::begin(kReply), std::end(kReply));
      input->answer(replies);
      h.cursor_queries->fetch_add(d, std::memory_order_relaxed);
    }
    callback(chunk);
    h.bytes_read->fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
  }
}

}  // namespace

uint64_t count_cursor_queries(uint8_t& partial, std::span<const uint8_t> bytes) {
  uint64_t count = 0;
  const uint8_t* p = bytes.data();
  const uint8_t* const end = p + bytes.size();
  while (p < end) {
    if (partial == 0) {
      // Outside a match only ESC can start one: skip to the next (most output has none).
      p = static_cast<const uint8_t*>(std::memchr(p, kQuery[0], static_cast<size_t>(end - p)));
      if (p == nullptr) break;
    }
    const uint8_t b = *p++;
    if (b == kQuery[partial]) {
      if (++partial == 4) {
        ++count;
        partial = 0;
      }
    } else {
      partial = b == 0x1B ? 1 : 0;
    }
  }
  return count;
}

SurfaceResult<ReaderHandle> spawn_reader_thread(std::unique_ptr<ConsoleOutput> stream,
                                                std::shared_ptr<ConsoleInput> input, Callback callback,
                                                IdleCallback idle) {
  ReaderHandle h{std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<uint64_t>>(0),
                 std::make_shared<std::atomic<uint64_t>>(0)};
  auto started = threads::try_spawn("output reader", [stream = std::move(stream), input = std::move(input),
                                                      callback = std::move(callback), idle = std::move(idle),
                                                      h]() mutable {
    reader_loop(std::move(stream), std::move(input), std::move(callback), std::move(idle), std::move(h));
  });
  if (!started) return std::unexpected(SurfaceError::io(std::move(started.error())));
  return h;
}

SurfaceResult<ReaderHandle> start(Surface& surface, Callback callback, IdleCallback idle) {
  auto stream = surface.take_reader();
  if (!stream) return std::unexpected(stream.error());
  return spawn_reader_thread(std::move(*stream), surface.writer(), std::move(callback), std::move(idle));
}

}  // namespace kov::reader
