#include "kov/nethost/nethost_tables.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <deque>
#include <limits>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include "kov/base/batch.hpp"
#include "kov/base/chunk_arena.hpp"
#include "kov/base/lockmarks.hpp"
#include "kov/base/mutex.hpp"
#include "kov/base/seqlog.hpp"
#include "kov/base/threads.hpp"
#include "kov/proto/connwriter.hpp"

namespace kov {

namespace nethost_feed {

// A held chunk's bytes, shared by the buffer and the events queued for its subscriber, and
// where they live.
struct Chunk {
  std::shared_ptr<const uint8_t[]> data;
  size_t size = 0;
  StreamBuffer::ChunkMemory memory;
  std::span<const uint8_t> bytes() const { return {data.get(), size}; }
};

// A first-in first-out queue that takes memory only while it holds values. A std::deque
// keeps its map and a 512-byte block from its construction on, and every stream row has a
// queue of its own for the row's whole life, though it holds values only while a
// subscriber is being fed.
template <class T>
class Queue {
 public:
  bool empty() const { return !d_ || d_->empty(); }
  size_t size() const { return d_ ? d_->size() : 0; }
  T& front() { return d_->front(); }
  const T& front() const { return d_->front(); }
  const T& back() const { return d_->back(); }
  void push_back(T v) {
    if (!d_) d_ = std::make_unique<std::deque<T>>();
    d_->push_back(std::move(v));
  }
  void pop_front() {
    d_->pop_front();
    if (d_->empty()) d_.reset();
  }
  template <class Pred>
  void erase_if(Pred pred) {
    if (!d_) return;
    std::erase_if(*d_, pred);
    if (d_->empty()) d_.reset();
  }
  template <class F>
  void for_each(F&& f) {
    if (d_) for (T& v : *d_) f(v);
  }
  void swap(Queue& o) noexcept { d_.swap(o.d_); }

 private:
  std::unique_ptr<std::deque<T>> d_;
};

// The chunks a stream buffer holds for replay, numbered from 0 in arrival order, the last
// `capacity` of them (as a SeqLog): first_seq() to next_seq() - 1. They sit in one vector,
// the oldest at `front_`, whose spent front is cut off once it is half of it; once the
// stream has ended (seal) the vector keeps exactly the held chunks, and none once the last
// has left. Most ended streams hold a few small chunks, which a deque's smallest form would
// outweigh many times over for the row's whole life.
class HeldChunks {
 public:
  explicit HeldChunks(size_t capacity) : capacity_(capacity) {}

  uint64_t next_seq() const { return next_seq_; }
  size_t size() const { return v_.size() - front_; }
  bool empty() const { return size() == 0; }
  uint64_t first_seq() const { return next_seq_ - size(); }

  // Keeps `c` as the newest chunk and returns its number; those beyond the capacity then
  // leave, oldest first, each handed to leave(Chunk&&).
  template <class Leave>
  uint64_t push(Chunk c, Leave&& leave) {
    const uint64_t seq = next_seq_++;
    v_.push_back(std::move(c));
    while (size() > capacity_) leave(pop_oldest());
    return seq;
  }
  // Takes the oldest chunk out; one must be held.
  Chunk pop_oldest() {
    Chunk c = std::move(v_[front_++]);
    if (front_ == v_.size()) {
      front_ = 0;
      if (sealed_) {
        v_ = {};
      } else {
        v_.clear();
      }
    } else if (front_ >= kCutAt && front_ * 2 >= v_.size()) {
      v_.erase(v_.begin(), v_.begin() + static_cast<std::ptrdiff_t>(front_));
      front_ = 0;
      if (sealed_) v_.shrink_to_fit();
    }
    return c;
  }
  // No chunk is to come any more: the vector gives back the room it kept for more.
  void seal() {
    sealed_ = true;
    if (front_ > 0) v_.erase(v_.begin(), v_.begin() + static_cast<std::ptrdiff_t>(front_));
    front_ = 0;
    v_.shrink_to_fit();
  }
  // Calls f(seq, chunk) for every held chunk numbered from_seq or later, oldest first.
  template <class F>
  void for_each_from(uint64_t from_seq, F&& f) const {
    const uint64_t first = first_seq();
    uint64_t seq = std::max(from_seq, first);
    for (size_t i = front_ + static_cast<size_t>(seq - first); i < v_.size(); ++i, ++seq) f(seq, v_[i]);
  }

 private:
  // The spent front is cut off once it is this long and at least half of the vector, so
  // that cutting costs at most one move per chunk pushed.
  static constexpr size_t kCutAt = 32;

  const size_t capacity_;
  std::vector<Chunk> v_;
  size_t front_ = 0;
  uint64_t next_seq_ = 0;
  bool sealed_ = false;
};

// One write of a writer thread gathers at most this many events, or this many bytes of
// chunk data (about 5.4 MiB of frames).
constexpr BatchLimit kBatch{64, size_t{4} << 20};

// What both tables share: the subscriber, the events queued for it and the state of the
// writer thread that drains the queue. A table's core derives from it, so that `mu` guards
// the table and its queue alike, and supplies:
//   FramePtr encode(const Event&) const   the event's frame (null: nothing to write);
//   static size_t weight(const Event&)     its bulk bytes, which limit a batch;
//   size_t room_below() const              the queue length below which `room` is woken;
//   bool ended() const                     nothing more will be queued but on a new
//                                          subscription, which starts a writer of its own.
//
// The writer's state, and what every change of it under `mu` keeps true (check_invariant
// asserts the part that takes constant time):
//
// Writer threads. Each writer thread holds a generation and the client its batch in flight
// goes to (`last_to`, null between batches). The one whose generation equals writer_gen is
// the current writer; writer_running says that one exists (started, or about to start), or
// that the queue is promised to a writer left behind (`adopt`). Every other live writer was
// left behind: it ends once it sees writer_gen moved, unless it is the one `adopt` names.
// writer_gen only grows, and it grows exactly when the current writer stops being current
// while it is not ending by itself (replace_subscriber, or a take_subscriber that finds the
// last subscriber gone while the writer is still writing to it).
//
// The combinations that occur:
//   idle        !writer_running, !adopt, !writing_to: no current writer; nothing is queued,
//               and a subscriber, if any, is one of an ended stream whose end was written.
//   serving     writer_running, !adopt: a current writer runs, mid-batch exactly when
//               writing_to is set, and then writing to the subscriber (or to the one that
//               just unsubscribed, the subscriber being null).
//   handed back writer_running, adopt == subscriber (or the table is closing), !writing_to:
//               the subscriber is a client a writer left behind is still writing to; no
//               current writer runs, and that writer takes the queue up (clears adopt and
//               takes the generation) once its write returns. `adopt` is in `behind`.
// In every state:
//   - writing_to => writer_running, and adopt => writer_running, !writing_to;
//   - writing_to => writing_to is the subscriber, or the subscriber is null: a new
//     subscriber never waits behind a write to another client (the writer is left behind
//     first);
//   - adopt => adopt is the subscriber, or the table is closing;
//   - every queued event is for the subscriber (a replaced or removed subscriber's events
//     are dropped at once), so a non-empty queue has a subscriber, and writer_running: a
//     queued event always has a writer coming for it;
//   - `behind` holds, once each, the clients that writers left behind are writing to; an
//     entry goes when its writer's write returns.
// Transitions: take_subscriber (running a new writer, or handing the queue back, and
// leaving a writer behind), replace_subscriber, remove_subscriber (which ends a hand-back
// that has nothing left to hand), close_feed, the pushes that queue events (each followed
// by kick), and the writer's own steps in write_queued (a batch begun and done, an
// adoption, its end).
template <class Event>
struct Feed {
  struct Item {
    ConnWriterPtr to;
    Event ev;
  };

  Mutex mu;
  ConnWriterPtr subscriber KOV_GUARDED_BY(mu);
  Queue<Item> queue KOV_GUARDED_BY(mu);  // in the order the events were made
  // A writer thread (a new one, or one left behind that adopts the queue) is draining
  // `queue`.
  bool writer_running KOV_GUARDED_BY(mu) = false;
  // Raised when a writer is left behind (replace_subscriber).
  uint64_t writer_gen KOV_GUARDED_BY(mu) = 0;
  // Writers are compared by identity only here; these pointers own nothing and are never
  // followed (a writer that is mid-write holds its client's writer alive).
  const ConnWriter* writing_to KOV_GUARDED_BY(mu) = nullptr;  // whom the running writer is writing a batch to
  // The clients that writers left behind are still writing to, one entry per such writer.
  // A client that stopped reading keeps its writer blocked; should it subscribe again, that
  // writer takes the queue up again (`adopt`) once its write returns, rather than a new
  // thread queueing up behind it on the same client: so two stalled clients taking a stream
  // from each other leave one blocked writer each, not one per turn.
  std::vector<const ConnWriter*> behind KOV_GUARDED_BY(mu);
  // writer_running is set for the left-behind writer to it.
  const ConnWriter* adopt KOV_GUARDED_BY(mu) = nullptr;
  bool closing KOV_GUARDED_BY(mu) = false;  // the table is gone
  CondVar work;             // queue grew, or the subscription ended
  WaitQueue room KOV_GUARDED_BY(mu);        // tasks waiting for the queue to shrink

  // Asserts the writer's state as stated above the type, in constant time.
  void check_invariant() const KOV_REQUIRES(mu) {
    assert(!writing_to || writer_running);
    assert(!adopt || (writer_running && !writing_to));
    assert(!writing_to || !subscriber || writing_to == subscriber.get());
    assert(!adopt || adopt == subscriber.get() || closing);
    assert(queue.empty() || (writer_running && subscriber && queue.front().to == subscriber &&
                             queue.back().to == subscriber));
  }
};

// Writes what is queued, oldest first, a batch at a time, with no lock held while it
// encodes and writes, then waits for more while the table has a subscriber and more may
// come (a stream that has ended gives its thread back once its end is written). `gen` is
// the writer_gen the queue was handed over in: a thread that starts only after it was left
// behind must not take the generation of the writer that replaced it, or two would drain
// one queue.
template <class Core>
void write_queued(const std::shared_ptr<Core>& c, uint64_t gen) KOV_EXCLUDES(c->mu) {
  using Item = typename Core::Item;
  std::vector<Item> batch;
  std::vector<FramePtr> frames;
  UniqueLock lk(c->mu);
  const ConnWriter* last_to = nullptr;  // whom this writer's batch in flight goes to
  for (;;) {
    c->check_invariant();
    // While this writer is current, it alone sets writing_to: to its batch's client.
    assert(c->writer_gen != gen || c->writing_to == last_to);
    if (c->writer_gen != gen) {
      // Left behind while writing to `last_to`: take the queue up again if it was handed
      // back to this writer, otherwise another writer drains it now.
      if (auto it = std::find(c->behind.begin(), c->behind.end(), last_to); it != c->behind.end()) c->behind.erase(it);
      if (!last_to || c->adopt != last_to) {
        c->check_invariant();
        return;
      }
      c->adopt = last_to = nullptr;
      gen = c->writer_gen;
      continue;
    }
    if (c->queue.empty()) {
      if (c->closing || !c->subscriber || c->ended()) break;
      c->work.wait(lk);
      continue;
    }
    // One batch goes to one writer (every queued event is the subscriber's; see Feed).
    ConnWriterPtr to = c->queue.front().to;
    take_batch(
        c->queue, batch, kBatch, [](const Item& it) { return Core::weight(it.ev); },
        [&](const Item& it) { return it.to == to; });
    if (!c->room.empty() && c->queue.size() < c->room_below()) c->room.notify_all();
    c->writing_to = last_to = to.get();
    c->check_invariant();
    lk.unlock();
    if (!to->broken()) {  // a broken writer would drop every frame anyway
      // Failures are ignored, as for every event: the writer is then broken and drops the rest.
      (void)connwriter::write_batch(*to, batch, [&](const Item& it) { return c->encode(it.ev); }, frames,
                                    connwriter::EmptyBatch::Write);
    }
    batch.clear();  // the events' bytes are released outside the lock
    to.reset();
    lk.lock();
    if (c->writer_gen == gen) c->writing_to = last_to = nullptr;
  }
  c->writer_running = false;
  c->check_invariant();
}

// Called with the lock held after queueing: wakes the subscription's writer. Pushes come
// from runtime threads, which never start a thread nor write to a client: the writer was
// made when the subscription was (take_subscriber), and a stream whose writer has ended
// (its end was written) gets no more events but on a new subscription.
template <class Core>
void kick(Core& c) KOV_REQUIRES(c.mu) {
  c.check_invariant();
  if (c.writer_running) c.work.notify_one();
}

// With the lock held: `writer` becomes the subscriber. Returns the one it replaced, for the
// caller to release after the lock.
template <class Core>
ConnWriterPtr replace_subscriber(Core& c, ConnWriterPtr writer) KOV_REQUIRES(c.mu) {
  ConnWriterPtr replaced = std::exchange(c.subscriber, std::move(writer));
  if (!c.subscriber) c.work.notify_all();
  // A replaced subscriber may have stopped reading, its writer blocked on it: what is still
  // queued for it is dropped, and the writer is left to finish (or fail) that write alone,
  // so that the new subscriber's events get a writer of their own.
  if (replaced && replaced != c.subscriber) {
    c.queue.erase_if([&](const auto& it) { return it.to == replaced; });
    if (c.writer_running) {
      if (c.adopt) {
        c.adopt = nullptr;  // the queue was waiting for a left-behind writer: none runs
      } else if (c.writing_to) {
        c.behind.push_back(c.writing_to);
      }
      c.writing_to = nullptr;
      ++c.writer_gen;
      c.writer_running = false;
      c.work.notify_all();
    }
    if (!c.room.empty()) c.room.notify_all();
  }
  return replaced;
}

// With the lock held, on the subscribing thread: `writer` becomes the subscriber, served by
// a writer of the table: the one already serving it, its writer left behind (which takes
// the queue up again once its write returns), or a new thread. Should the thread not
// start, nothing changes (the earlier subscriber stays, and `writer` is left to the caller
// to release after the lock) and the error is returned. Returns the subscriber replaced,
// for the caller to release after the lock. The caller queues the replay and then kicks
// the writer.
template <class Core>
Result<ConnWriterPtr> take_subscriber(const std::shared_ptr<Core>& c, ConnWriterPtr& writer) KOV_REQUIRES(c->mu) {
  if (!writer) {
    ConnWriterPtr replaced = replace_subscriber(*c, nullptr);
    c->check_invariant();
    return replaced;
  }
  if (c->writer_running && !c->subscriber && !c->adopt) {
    // The last subscriber went (unsubscribe) and the writer has not yet seen it. One that
    // is still writing to it may be blocked on a client that stopped reading: it is left
    // to finish alone, as for a replaced subscriber, and the new one gets a writer of its
    // own. One that is not writing serves the new subscriber itself.
    if (c->writing_to) {
      c->behind.push_back(c->writing_to);
      c->writing_to = nullptr;
      ++c->writer_gen;
      c->writer_running = false;
      c->work.notify_all();
    }
  }
  const bool served = c->writer_running && (c->subscriber == writer || !c->subscriber);
  const bool left_behind = std::find(c->behind.begin(), c->behind.end(), writer.get()) != c->behind.end();
  // The generation the new thread drains in, known once the subscriber is replaced; the
  // thread reads it under the lock, which this thread holds until then.
  auto gen = std::make_shared<uint64_t>(std::numeric_limits<uint64_t>::max());
  if (!served && !left_behind) {
    Status started = threads::try_spawn("feed writer", [c, gen] {
      pthread_setname_np(pthread_self(), "kov-net-feed");
      uint64_t g = 0;
      {
        MutexLock lk(c->mu);
        g = *gen;
      }
      write_queued(c, g);
    });
    if (!started) return std::unexpected(std::move(started.error()));
  }
  ConnWriterPtr replaced = replace_subscriber(*c, std::move(writer));
  if (!c->writer_running) {
    c->writer_running = true;
    if (left_behind) c->adopt = c->subscriber.get();
    *gen = c->writer_gen;
  }
  c->check_invariant();
  return replaced;
}

// Clears the subscriber if it is this very writer and drops the events queued for it;
// both are released after the lock.
template <class Core>
void remove_subscriber(Core& c, const ConnWriterPtr& writer) KOV_EXCLUDES(c.mu) {
  ConnWriterPtr gone;
  nethost_feed::Queue<typename Core::Item> dropped;
  MutexLock lk(c.mu);
  if (!writer || c.subscriber != writer) return;
  gone = std::move(c.subscriber);
  dropped.swap(c.queue);
  dropped.for_each([&](auto& it) {
    c.mu.assert_held();  // called in place, under the lock above
    if (it.to != writer) c.queue.push_back(std::move(it));
  });
  if (c.adopt == writer.get() && c.queue.empty()) {  // nothing left for a left-behind writer
    c.adopt = nullptr;
    c.writer_running = false;
  }
  c.check_invariant();
  c.work.notify_all();
  if (!c.room.empty()) c.room.notify_all();
}

// The table is gone: its writer thread stops and waiting tasks resume. The subscriber and
// what was queued for it are released after the lock.
template <class Core>
void close_feed(Core& c) KOV_EXCLUDES(c.mu) {
  nethost_feed::Queue<typename Core::Item> dropped;
  ConnWriterPtr gone;
  MutexLock lk(c.mu);
  c.closing = true;
  gone = std::move(c.subscriber);
  dropped.swap(c.queue);
  c.check_invariant();
  c.work.notify_all();
  c.room.notify_all();
}

// One event of a stream: "net-stream-data" for `seq` with `bytes`, or, with no bytes,
// "net-stream-eof" whose next_seq is `seq`.
struct StreamEvent {
  uint64_t seq = 0;
  Chunk bytes;  // no data: the end
};

// Where a buffer's held data stands in the order of release (see StreamBudget).
enum Standing : size_t { kEndedHanded, kOpenHanded, kEndedUnhanded, kOpenUnhanded, kStandings };

}  // namespace nethost_feed

using nethost_feed::Chunk;
using nethost_feed::StreamEvent;

struct StreamBuffer::Core : nethost_feed::Feed<StreamEvent> {
  Core(uint64_t id, uint64_t conn, size_t cap) : stream_id(id), conn_id(conn), chunks(cap) {}

  const uint64_t stream_id;
  const uint64_t conn_id;
  nethost_feed::HeldChunks chunks KOV_GUARDED_BY(mu);
  size_t held_memory KOV_GUARDED_BY(mu) = 0;  // of `chunks`, as StreamBuffer::held_memory counts it
  // The arena blocks that held chunks are carved from, with how many each. Chunks arrive in
  // block order, so the newest block is last and the oldest first.
  std::vector<std::pair<const void*, size_t>> blocks KOV_GUARDED_BY(mu);
  bool finished KOV_GUARDED_BY(mu) = false;
  bool handed_all KOV_GUARDED_BY(mu) = true;  // every held chunk has been queued for a subscriber

  nethost_feed::Standing standing() const KOV_REQUIRES(mu) {
    using namespace nethost_feed;
    if (finished) return handed_all ? kEndedHanded : kEndedUnhanded;
    return handed_all ? kOpenHanded : kOpenUnhanded;
  }
  // Keeps `c` as the newest held chunk and returns its number; the chunks beyond the
  // capacity go into `out`.
  uint64_t hold(Chunk c, std::vector<Chunk>& out) KOV_REQUIRES(mu) {
    held_memory += StreamBuffer::kChunkRecord + c.memory.alloc;
    if (const void* b = c.memory.block) {
      auto it = std::find_if(blocks.rbegin(), blocks.rend(), [b](const auto& e) { return e.first == b; });
      if (it != blocks.rend()) {
        ++it->second;
      } else {
        blocks.emplace_back(b, 1);
        held_memory += ChunkArena::kBlockSize;
      }
    }
    return chunks.push(std::move(c), [&](Chunk&& old) {
      mu.assert_held();  // called in place, under the caller's lock
      let_go(std::move(old), out);
    });
  }
  // Takes the oldest held chunk out into `out`.
  void drop_oldest(std::vector<Chunk>& out) KOV_REQUIRES(mu) { let_go(chunks.pop_oldest(), out); }
  // A chunk no longer held goes into `out`.
  void let_go(Chunk c, std::vector<Chunk>& out) KOV_REQUIRES(mu) {
    held_memory -= StreamBuffer::kChunkRecord + c.memory.alloc;
    if (const void* b = c.memory.block) {
      auto it = std::find_if(blocks.begin(), blocks.end(), [b](const auto& e) { return e.first == b; });
      if (--it->second == 0) {
        blocks.erase(it);
        held_memory -= ChunkArena::kBlockSize;
      }
    }
    out.push_back(std::move(c));
  }

  FramePtr encode(const StreamEvent& ev) const {
    if (ev.bytes.data) return connwriter::data_event_frame(NetStreamData::wire_kind, "stream_id", stream_id, ev.seq, ev.bytes.bytes());
    return connwriter::frame_or_error(msg::net_stream_eof_event(stream_id, ev.seq));
  }
  static size_t weight(const StreamEvent& ev) { return ev.bytes.size; }
  size_t room_below() const { return StreamBuffer::kQueueLimit; }
  bool ended() const KOV_REQUIRES(mu) { return finished; }
};

struct PresenceLog::Core : nethost_feed::Feed<NetPresenceEvent> {
  explicit Core(size_t cap) : events(cap) {}

  SeqLog<NetPresenceEvent> events KOV_GUARDED_BY(mu);

  FramePtr encode(const NetPresenceEvent& ev) const {
    return connwriter::frame_or_error(msg::net_presence_event(ev));
  }
  static size_t weight(const NetPresenceEvent&) { return 0; }
  size_t room_below() const KOV_REQUIRES(mu) { return events.capacity(); }
  bool ended() const { return false; }
};

// ------------------------------------------------------------------ StreamBuffer

StreamBuffer::StreamBuffer(uint64_t stream_id, size_t capacity)
    : core_(std::make_shared<Core>(stream_id, 0, capacity)) {}

StreamBuffer::StreamBuffer(uint64_t stream_id, uint64_t conn_id, std::shared_ptr<StreamBudget> budget,
                           size_t capacity)
    : core_(std::make_shared<Core>(stream_id, conn_id, capacity)), budget_(std::move(budget)) {}

StreamBuffer::~StreamBuffer() {
  nethost_feed::close_feed(*core_);
  if (budget_) budget_->forget(core_->stream_id);
}

void StreamBuffer::push(std::span<const uint8_t> bytes) {
  auto copy = std::make_shared_for_overwrite<uint8_t[]>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), copy.get());
  push(std::move(copy), bytes.size(), ChunkMemory{bytes.size(), nullptr});
}

void StreamBuffer::push(std::shared_ptr<const uint8_t[]> bytes, size_t size, ChunkMemory memory) {
  Chunk chunk{std::move(bytes), size, memory};
  std::vector<Chunk> dropped;  // released after the lock
  {
    UniqueLock lk(core_->mu);
    const uint64_t seq = core_->hold(chunk, dropped);
    if (core_->subscriber) {
      core_->queue.push_back({core_->subscriber, {seq, std::move(chunk)}});
      nethost_feed::kick(*core_);
    } else {
      core_->handed_all = false;
    }
  }
  if (budget_) budget_->refresh(core_);
}

void StreamBuffer::finish() {
  {
    UniqueLock lk(core_->mu);
    if (core_->finished) return;
    core_->finished = true;
    core_->chunks.seal();
    if (core_->subscriber) {
      core_->queue.push_back({core_->subscriber, {core_->chunks.next_seq(), {}}});
      nethost_feed::kick(*core_);
    }
  }
  if (budget_) budget_->refresh(core_);
}

Status StreamBuffer::subscribe(ConnWriterPtr writer, uint64_t from_seq) {
  Result<ConnWriterPtr> replaced;  // released after the lock
  {
    MutexLock lk(core_->mu);
    replaced = nethost_feed::take_subscriber(core_, writer);
    if (!replaced) return std::unexpected(std::move(replaced.error()));
    if (!core_->subscriber) return {};
    core_->chunks.for_each_from(from_seq, [&](uint64_t seq, const Chunk& bytes) {
      core_->mu.assert_held();  // called in place, under the lock above
      core_->queue.push_back({core_->subscriber, {seq, bytes}});
    });
    if (core_->chunks.empty() || core_->chunks.first_seq() >= from_seq) core_->handed_all = true;
    if (core_->finished) core_->queue.push_back({core_->subscriber, {core_->chunks.next_seq(), {}}});
    if (!core_->queue.empty()) nethost_feed::kick(*core_);
  }
  if (budget_) budget_->refresh(core_);
  return {};
}

void StreamBuffer::unsubscribe(const ConnWriterPtr& writer) {
  nethost_feed::remove_subscriber(*core_, writer);
}

bool StreamBuffer::has_room() const {
  MutexLock lk(core_->mu);
  return core_->queue.size() < kQueueLimit;
}

asio::awaitable<void> StreamBuffer::wait_for_room() {
  std::shared_ptr<Core> core = core_;
  UniqueLock lk(core->mu);
  while (core->queue.size() >= kQueueLimit && !core->closing) {
    if (co_await core->room.wait(lk)) co_return;
    lk.lock();
  }
}

StreamBuffer::Snapshot StreamBuffer::snapshot() const {
  MutexLock lk(core_->mu);
  return {core_->chunks.next_seq(), core_->finished, core_->subscriber != nullptr};
}

std::vector<uint64_t> StreamBuffer::held_seqs_for_testing() const {
  MutexLock lk(core_->mu);
  std::vector<uint64_t> out;
  out.reserve(core_->chunks.size());
  core_->chunks.for_each_from(0, [&](uint64_t seq, const Chunk&) { out.push_back(seq); });
  return out;
}

size_t StreamBuffer::held_memory() const {
  MutexLock lk(core_->mu);
  return core_->held_memory;
}

// ------------------------------------------------------------------ StreamBudget

struct StreamBudget::State {
  State(size_t host, size_t conn) : host_limit(host), conn_limit(conn) {}

  // The streams of a scope (the host, or one connection) that hold data, by standing and
  // then by id, which is their age.
  struct Scope {
    size_t held = 0;
    std::array<std::set<uint64_t>, nethost_feed::kStandings> by_standing;
  };
  // One stream that holds data, as last taken from its buffer.
  struct Account {
    uint64_t conn_id = 0;
    std::weak_ptr<StreamBuffer::Core> core;
    size_t held = 0;
    nethost_feed::Standing standing = nethost_feed::kOpenUnhanded;
  };

  const size_t host_limit;
  const size_t conn_limit;
  mutable Mutex mu;
  std::unordered_map<uint64_t, Account> accounts KOV_GUARDED_BY(mu);
  Scope host KOV_GUARDED_BY(mu);
  std::unordered_map<uint64_t, Scope> conns KOV_GUARDED_BY(mu);

  void leave(uint64_t stream_id) KOV_REQUIRES(mu) {
    auto it = accounts.find(stream_id);
    if (it == accounts.end()) return;
    const Account& a = it->second;
    host.held -= a.held;
    host.by_standing[a.standing].erase(stream_id);
    auto c = conns.find(a.conn_id);
    c->second.held -= a.held;
    c->second.by_standing[a.standing].erase(stream_id);
    if (c->second.held == 0) conns.erase(c);
    accounts.erase(it);
  }
  // Records what the buffer holds now.
  void take(uint64_t stream_id, const std::shared_ptr<StreamBuffer::Core>& core) KOV_REQUIRES(mu, core->mu) {
    leave(stream_id);
    if (core->held_memory == 0) return;
    const Account a{core->conn_id, core, core->held_memory, core->standing()};
    host.held += a.held;
    host.by_standing[a.standing].insert(stream_id);
    Scope& c = conns[a.conn_id];
    c.held += a.held;
    c.by_standing[a.standing].insert(stream_id);
    accounts.emplace(stream_id, a);
  }
  static uint64_t first_to_release(const Scope& s) {
    for (const auto& ids : s.by_standing) {
      if (!ids.empty()) return *ids.begin();
    }
    return 0;  // not reached: a scope that holds data has a stream in it
  }
  // Releases the stream's data: all of it once the stream has ended, otherwise its oldest
  // chunks, until at least `over` bytes of memory are freed.
  void release(uint64_t stream_id, size_t over, std::vector<Chunk>& out) KOV_REQUIRES(mu) {
    auto it = accounts.find(stream_id);
    if (it == accounts.end()) return;
    auto core = it->second.core.lock();
    if (!core) {
      leave(stream_id);
      return;
    }
    MutexLock lk(core->mu);
    const size_t target = core->finished || core->held_memory <= over ? 0 : core->held_memory - over;
    while (!core->chunks.empty() && core->held_memory > target) core->drop_oldest(out);
    take(stream_id, core);
  }
  // Releases until the connection's and the host's bounds hold.
  void enforce(uint64_t conn_id, std::vector<Chunk>& out) KOV_REQUIRES(mu) {
    for (;;) {
      auto c = conns.find(conn_id);
      if (c == conns.end() || c->second.held <= conn_limit) break;
      const size_t over = c->second.held - conn_limit;
      release(first_to_release(c->second), over, out);
    }
    while (host.held > host_limit) release(first_to_release(host), host.held - host_limit, out);
  }
};

StreamBudget::StreamBudget(size_t host_bytes, size_t conn_bytes)
    : st_(std::make_unique<State>(host_bytes, conn_bytes)) {}

StreamBudget::~StreamBudget() = default;

size_t StreamBudget::held() const {
  MutexLock lk(st_->mu);
  return st_->host.held;
}

size_t StreamBudget::held_by_conn_for_testing(uint64_t conn_id) const {
  MutexLock lk(st_->mu);
  auto it = st_->conns.find(conn_id);
  return it == st_->conns.end() ? 0 : it->second.held;
}

void StreamBudget::refresh(const std::shared_ptr<StreamBuffer::Core>& core) {
  std::vector<Chunk> released;  // freed after the locks
  MutexLock lk(st_->mu);
  {
    MutexLock buf(core->mu);
    st_->take(core->stream_id, core);
  }
  st_->enforce(core->conn_id, released);
}

void StreamBudget::forget(uint64_t stream_id) {
  MutexLock lk(st_->mu);
  st_->leave(stream_id);
}

// ------------------------------------------------------------------ PresenceLog

PresenceLog::PresenceLog(size_t capacity) : core_(std::make_shared<Core>(capacity)) {}

PresenceLog::~PresenceLog() { nethost_feed::close_feed(*core_); }

void PresenceLog::push(std::string_view kind, uint64_t conn_id, std::string_view remote_id_hex) {
  UniqueLock lk(core_->mu);
  NetPresenceEvent ev{core_->events.next_seq(), std::string(kind), conn_id, std::string(remote_id_hex)};
  core_->events.push(ev);
  if (!core_->subscriber || core_->queue.size() >= core_->events.capacity()) return;
  core_->queue.push_back({core_->subscriber, std::move(ev)});
  nethost_feed::kick(*core_);
}

Status PresenceLog::subscribe(ConnWriterPtr writer, uint64_t from_seq) {
  Result<ConnWriterPtr> replaced;  // released after the lock
  MutexLock lk(core_->mu);
  replaced = nethost_feed::take_subscriber(core_, writer);
  if (!replaced) return std::unexpected(std::move(replaced.error()));
  if (!core_->subscriber) return {};
  core_->events.for_each_from(from_seq, [&](uint64_t, const NetPresenceEvent& ev) {
    core_->mu.assert_held();  // called in place, under the lock above
    if (core_->queue.size() < core_->events.capacity()) core_->queue.push_back({core_->subscriber, ev});
  });
  if (!core_->queue.empty()) nethost_feed::kick(*core_);
  return {};
}

void PresenceLog::unsubscribe(const ConnWriterPtr& writer) {
  nethost_feed::remove_subscriber(*core_, writer);
}

uint64_t PresenceLog::next_seq() const {
  MutexLock lk(core_->mu);
  return core_->events.next_seq();
}

}  // namespace kov
