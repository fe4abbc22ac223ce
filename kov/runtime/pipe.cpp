/*
 * Moves bytes between two in-memory ends through a pair of mutex-guarded channels, one per
 * direction. A write appends what fits and wakes readers; a read takes what is held and wakes
 * writers; either one suspends on the channel's wait queue when it cannot go on. Closing works
 * through two flags: the writer's side sets write_closed, which a reader acts on once the buffer
 * is empty, and the reader's destructor sets read_closed, which makes waiting writes fail.
 */
#include "kov/runtime/pipe.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

#include "kov/base/lockmarks.hpp"
#include "kov/base/mutex.hpp"
#include "kov/runtime/runtime.hpp"

namespace kov {
namespace {

// One direction of a pipe, shared by its writer and its reader.
struct Channel {
  explicit Channel(size_t cap) : capacity(cap) {}
  Mutex mu;
  std::deque<uint8_t> bytes KOV_GUARDED_BY(mu);
  size_t capacity;
  bool write_closed KOV_GUARDED_BY(mu) = false;  // finished or dropped: the reader sees the end
  bool read_closed KOV_GUARDED_BY(mu) = false;   // reader dropped: writes fail
  WaitQueue readers KOV_GUARDED_BY(mu);          // wait for bytes or the end
  WaitQueue writers KOV_GUARDED_BY(mu);          // wait for room or a dropped reader
};

class PipeReader final : public ByteReader {
 public:
  explicit PipeReader(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
  ~PipeReader() override {
    MutexLock lk(ch_->mu);
    ch_->read_closed = true;
    // A writer woken here finds read_closed on its next turn and fails with "broken pipe".
    ch_->bytes.clear();
    ch_->writers.notify_all();
  }
  asio::awaitable<Result<size_t>> read_some(std::span<uint8_t> buf) override {
    // The coroutine's own reference keeps the channel and its mutex alive if this half is
    // destroyed while the read is suspended.
    auto ch = ch_;
    UniqueLock lk(ch->mu);
    while (ch->bytes.empty()) {
      // Reached only with nothing buffered, so bytes written before the close are delivered ahead
      // of the 0.
      if (ch->write_closed || buf.empty()) co_return size_t{0};
      if (co_await ch->readers.wait(lk)) co_return io_error(IoKind::Other, "read cancelled");
      lk.lock();
    }
    size_t n = std::min(buf.size(), ch->bytes.size());
    std::copy_n(ch->bytes.begin(), n, buf.begin());
    ch->bytes.erase(ch->bytes.begin(), ch->bytes.begin() + static_cast<ptrdiff_t>(n));
    ch->writers.notify_all();
    co_return n;
  }

 private:
  std::shared_ptr<Channel> ch_;
};

class PipeWriter final : public ByteWriter {
 public:
  explicit PipeWriter(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
  ~PipeWriter() override { close(); }
  using ByteWriter::write_all;
  asio::awaitable<Status> write_all(std::span<const uint8_t> data) override {
    auto ch = ch_;
    UniqueLock lk(ch->mu);
    while (!data.empty()) {
      if (ch->read_closed) co_return io_error(IoKind::Closed, "broken pipe");
      if (ch->write_closed) co_return io_error(IoKind::Other, "write after finish");
      // With capacity 4 and 3 bytes held, room is 1: a 3-byte write stores one byte, then waits
      // for a read before storing more.
      size_t room = ch->capacity - std::min(ch->capacity, ch->bytes.size());
      if (room == 0) {
        if (co_await ch->writers.wait(lk)) co_return io_error(IoKind::Other, "write cancelled");
        lk.lock();
        continue;
      }
      size_t n = std::min(room, data.size());
      ch->bytes.insert(ch->bytes.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
      data = data.subspan(n);
      ch->readers.notify_all();
    }
    co_return Status{};
  }
  asio::awaitable<Status> finish() override {
    close();
    co_return Status{};
  }
  void reset(uint64_t /*code*/) override { close(); }

 private:
  void close() {
    MutexLock lk(ch_->mu);
    ch_->write_closed = true;
    ch_->readers.notify_all();
  }
  std::shared_ptr<Channel> ch_;
};

}  // namespace

namespace pipe {

std::pair<PipeEnd, PipeEnd> duplex(size_t capacity) {
  auto a_to_b = std::make_shared<Channel>(capacity);
  auto b_to_a = std::make_shared<Channel>(capacity);
  PipeEnd a{std::make_unique<PipeReader>(b_to_a), std::make_unique<PipeWriter>(a_to_b)};
  PipeEnd b{std::make_unique<PipeReader>(a_to_b), std::make_unique<PipeWriter>(b_to_a)};
  return {std::move(a), std::move(b)};
}

}  // namespace pipe
}  // namespace kov
