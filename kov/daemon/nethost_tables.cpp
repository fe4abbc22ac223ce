#include "kov/daemon/nethost_tables.hpp"

#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "kov/daemon/broker.hpp"

namespace kov {

namespace {

// A held chunk's bytes, shared by the buffer and the events queued for its subscriber.
struct Chunk {
  std::shared_ptr<const uint8_t[]> data;
  size_t size = 0;
  std::span<const uint8_t> bytes() const { return {data.get(), size}; }
};

// One write of the writer thread gathers at most this many events, or this many bytes of
// chunk data (about 5.4 MiB of frames).
constexpr size_t kBatchEvents = 64;
constexpr size_t kBatchBytes = size_t{4} << 20;

}  // namespace

struct StreamBuffer::Core {
  Core(uint64_t id, size_t cap) : stream_id(id), capacity(cap) {}

  // One event still to be written: "net-stream-data" for `seq` with `bytes`, or, with no
  // bytes, "net-stream-eof" whose next_seq is `seq`.
  struct Item {
    ConnWriterPtr to;
    uint64_t seq = 0;
    Chunk bytes;  // no data: the end
  };

  const uint64_t stream_id;
  const size_t capacity;
  std::mutex mu;
  std::deque<std::pair<uint64_t, Chunk>> chunks;
  uint64_t next_seq = 0;
  bool finished = false;
  ConnWriterPtr subscriber;

  std::deque<Item> queue;       // in the order the events were made
  bool writer_running = false;  // a thread (or a pusher, see kick) is draining `queue`
  bool closing = false;         // the buffer is gone
  std::condition_variable work; // queue grew, or the subscription ended
  WaitQueue room;               // pumps waiting for the queue to shrink below kQueueLimit
};

namespace {

FramePtr encode_item(uint64_t stream_id, const StreamBuffer::Core::Item& it) {
  if (it.bytes.data) return broker::data_event_frame("net-stream-data", "stream_id", stream_id, it.seq, it.bytes.bytes());
  auto frame = broker::encode_frame(msg::net_stream_eof_event(stream_id, it.seq));
  return frame ? *frame : nullptr;
}

// Writes what is queued, oldest first, a batch at a time, with no lock held while it
// encodes and writes. With `wait_for_more` it then waits for more while the stream has a
// subscriber; otherwise it returns once the queue is empty.
void write_queued(const std::shared_ptr<StreamBuffer::Core>& c, bool wait_for_more) {
  std::vector<StreamBuffer::Core::Item> batch;
  std::vector<FramePtr> frames;
  std::unique_lock lk(c->mu);
  for (;;) {
    if (c->queue.empty()) {
      if (!wait_for_more || c->closing || !c->subscriber) break;
      c->work.wait(lk);
      continue;
    }
    // One batch goes to one writer: events queued for a replaced subscriber come first.
    ConnWriterPtr to = c->queue.front().to;
    size_t bytes = 0;
    while (!c->queue.empty() && c->queue.front().to == to && batch.size() < kBatchEvents && bytes < kBatchBytes) {
      bytes += c->queue.front().bytes.size;
      batch.push_back(std::move(c->queue.front()));
      c->queue.pop_front();
    }
    if (!c->room.empty() && c->queue.size() < StreamBuffer::kQueueLimit) c->room.notify_all();
    lk.unlock();
    if (!to->broken()) {  // a broken writer would drop every frame anyway
      for (const auto& it : batch) {
        if (FramePtr f = encode_item(c->stream_id, it)) frames.push_back(std::move(f));
      }
      // Failures are ignored, as for every event: the writer is then broken and drops the rest.
      (void)to->write_encoded(frames);
    }
    frames.clear();
    batch.clear();  // the chunks are released outside the lock
    to.reset();
    lk.lock();
  }
  c->writer_running = false;
}

// Called with the lock held after queueing: hands the queue to the writer thread, starting
// one if none runs. Should no thread start, the caller writes the queue itself, as the
// stream's only writer until it is empty.
void kick(const std::shared_ptr<StreamBuffer::Core>& c, std::unique_lock<std::mutex>& lk) {
  if (c->writer_running) {
    c->work.notify_one();
    return;
  }
  c->writer_running = true;
  try {
    std::thread([c] {
      pthread_setname_np(pthread_self(), "kov-net-feed");
      write_queued(c, true);
    }).detach();
    return;
  } catch (const std::system_error&) {
  }
  lk.unlock();
  write_queued(c, false);
  lk.lock();
}

}  // namespace

StreamBuffer::StreamBuffer(uint64_t stream_id, size_t capacity)
    : core_(std::make_shared<Core>(stream_id, capacity)) {}

StreamBuffer::~StreamBuffer() {
  std::deque<Core::Item> dropped;  // released after the lock
  ConnWriterPtr gone;
  std::lock_guard lk(core_->mu);
  core_->closing = true;
  gone = std::move(core_->subscriber);
  dropped.swap(core_->queue);
  core_->work.notify_all();
  core_->room.notify_all();
}

void StreamBuffer::push(std::span<const uint8_t> bytes) {
  auto copy = std::make_shared_for_overwrite<uint8_t[]>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), copy.get());
  push(std::move(copy), bytes.size());
}

void StreamBuffer::push(std::shared_ptr<const uint8_t[]> bytes, size_t size) {
  Chunk chunk{std::move(bytes), size};
  std::unique_lock lk(core_->mu);
  const uint64_t seq = core_->next_seq++;
  core_->chunks.emplace_back(seq, chunk);
  while (core_->chunks.size() > core_->capacity) core_->chunks.pop_front();
  if (!core_->subscriber) return;
  core_->queue.push_back({core_->subscriber, seq, std::move(chunk)});
  kick(core_, lk);
}

void StreamBuffer::finish() {
  std::unique_lock lk(core_->mu);
  if (core_->finished) return;
  core_->finished = true;
  if (!core_->subscriber) return;
  core_->queue.push_back({core_->subscriber, core_->next_seq, {}});
  kick(core_, lk);
}

void StreamBuffer::subscribe(ConnWriterPtr writer, uint64_t from_seq) {
  ConnWriterPtr replaced;  // released after the lock
  std::unique_lock lk(core_->mu);
  replaced = std::exchange(core_->subscriber, std::move(writer));
  if (!core_->subscriber) {
    core_->work.notify_all();
    return;
  }
  for (const auto& [seq, bytes] : core_->chunks) {
    if (seq >= from_seq) core_->queue.push_back({core_->subscriber, seq, bytes});
  }
  if (core_->finished) core_->queue.push_back({core_->subscriber, core_->next_seq, {}});
  if (!core_->queue.empty()) kick(core_, lk);
}

void StreamBuffer::unsubscribe(const ConnWriterPtr& writer) {
  ConnWriterPtr gone;           // released after the lock
  std::deque<Core::Item> old;  // likewise
  std::lock_guard lk(core_->mu);
  if (!writer || core_->subscriber != writer) return;
  gone = std::move(core_->subscriber);
  old.swap(core_->queue);
  for (auto& it : old) {
    if (it.to != writer) core_->queue.push_back(std::move(it));
  }
  core_->work.notify_all();
  if (!core_->room.empty()) core_->room.notify_all();
}

bool StreamBuffer::has_room() const {
  std::lock_guard lk(core_->mu);
  return core_->queue.size() < kQueueLimit;
}

asio::awaitable<void> StreamBuffer::wait_for_room() {
  std::shared_ptr<Core> core = core_;
  std::unique_lock lk(core->mu);
  while (core->queue.size() >= kQueueLimit && !core->closing) {
    if (co_await core->room.wait(lk)) co_return;
    lk.lock();
  }
}

StreamBuffer::Snapshot StreamBuffer::snapshot() const {
  std::lock_guard lk(core_->mu);
  return {core_->next_seq, core_->finished};
}

std::vector<uint64_t> StreamBuffer::held_seqs() const {
  std::lock_guard lk(core_->mu);
  std::vector<uint64_t> out;
  out.reserve(core_->chunks.size());
  for (const auto& c : core_->chunks) out.push_back(c.first);
  return out;
}

void PresenceLog::push(std::string_view kind, uint64_t conn_id, std::string_view remote_id_hex) {
  std::lock_guard lk(mu_);
  NetPresenceEvent ev{next_seq_++, std::string(kind), conn_id, std::string(remote_id_hex)};
  events_.push_back(ev);
  while (events_.size() > capacity_) events_.pop_front();
  if (subscriber_) broker::send_event(*subscriber_, msg::net_presence_event(ev));
}

void PresenceLog::subscribe(ConnWriterPtr writer, uint64_t from_seq) {
  ConnWriterPtr replaced;
  std::lock_guard lk(mu_);
  replaced = std::exchange(subscriber_, std::move(writer));
  if (!subscriber_) return;
  for (const auto& ev : events_) {
    if (ev.seq >= from_seq) broker::send_event(*subscriber_, msg::net_presence_event(ev));
  }
}

void PresenceLog::unsubscribe(const ConnWriterPtr& writer) {
  ConnWriterPtr gone;
  std::lock_guard lk(mu_);
  if (subscriber_ == writer) gone = std::move(subscriber_);
}

uint64_t PresenceLog::next_seq() const {
  std::lock_guard lk(mu_);
  return next_seq_;
}

}  // namespace kov
