// The feed that both tables of the network host (kov/nethost/nethost_tables.hpp) share: at
// most one subscriber, the events queued for it, and the writer threads that drain the queue
// into the subscriber's ConnWriter with no table lock held. Templates over a table's core,
// which derives from Feed<Event>; the transitions below are the only code that changes the
// writer's state.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "kov/base/batch.hpp"
#include "kov/base/lockmarks.hpp"
#include "kov/base/mutex.hpp"
#include "kov/base/result.hpp"
#include "kov/base/threads.hpp"
#include "kov/proto/connwriter.hpp"
#include "kov/runtime/runtime.hpp"

namespace kov::nethost_feed {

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
// asserts the part that takes constant time, and of `behind` what takes a pass over it):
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
//               takes the generation) once its write returns. `adopt` is in `behind`
//               until then.
// In every state:
//   - writing_to => writer_running, and adopt => writer_running, !writing_to;
//   - writing_to => writing_to is the subscriber, or the subscriber is null: a new
//     subscriber never waits behind a write to another client (the writer is left behind
//     first);
//   - adopt => adopt is the subscriber, or the table is closing;
//   - every queued event is for the subscriber (a replaced or removed subscriber's events
//     are dropped at once), so a non-empty queue has a subscriber, and writer_running: a
//     queued event always has a writer coming for it;
//   - `behind` holds one entry for each writer left behind mid-write (its `last_to` set, its
//     generation past): the client that writer is writing to. The entry is added when the
//     writer is left behind (replace_subscriber, take_subscriber) and goes when that
//     writer's write returns (write_queued), whether it then adopts the queue or ends; so
//     |behind| is the number of live left-behind writers that are still mid-write, and
//     never a client whose writer has returned: a client listed gets no new writer thread
//     (take_subscriber hands the queue back to the listed writer), so a stale entry would
//     leave it unserved for good. No entry is null. A client is listed once, but for a
//     client a second writer was left behind on while the first was still blocked on it
//     (the running writer served it after its subscriber went, then was left behind too).
//     Writers left behind between batches have no entry; they end at once.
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

  // Asserts the writer's state as stated above the type: in constant time, but for one
  // pass over `behind`, which holds a few entries at most (one per writer blocked on a
  // client that stopped reading), and is empty whenever no client stalls.
  void check_invariant() const KOV_REQUIRES(mu) {
    assert(std::find(behind.begin(), behind.end(), nullptr) == behind.end());
    assert(!adopt || std::find(behind.begin(), behind.end(), adopt) != behind.end());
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

// A writer thread that take_subscriber started with the lock released, before it knew
// whether the subscription would still need it: the thread waits, under the table's lock,
// until the subscribing thread has retaken the lock and either hands it the generation to
// drain the queue in, or sends it away. Its fields are guarded by the table's lock.
struct Launch {
  CondVar settled_cv;
  bool settled = false;
  std::optional<uint64_t> gen;  // handed the queue in this generation; none: sent away

  void settle(std::optional<uint64_t> g) {
    settled = true;
    gen = g;
    settled_cv.notify_one();
  }
};

// Starts a writer thread for `c` that waits for its Launch to be settled. Called with the
// lock held, which it releases for the start (a start may take a while, and pushes from the
// runtime take the lock) and takes again before it returns, or throws.
// Not analysed: the lock is released and taken again in place.
template <class Core>
Result<std::shared_ptr<Launch>> start_writer(const std::shared_ptr<Core>& c) KOV_REQUIRES(c->mu) KOV_NO_LOCK_ANALYSIS {
  struct Relock {
    Mutex& mu;
    ~Relock() { mu.lock(); }
  };
  c->mu.unlock();
  Relock relock{c->mu};
  auto launch = std::make_shared<Launch>();
  Status started = threads::try_spawn({"feed writer", "kov-net-feed"}, [c, launch] {
    uint64_t gen = 0;
    {
      UniqueLock lk(c->mu);
      // Settled by the subscribing thread as soon as it has the lock again, whatever it decides.
      while (!launch->settled) launch->settled_cv.wait(lk);
      if (!launch->gen) return;
      gen = *launch->gen;
    }
    write_queued(c, gen);
  });
  if (!started) return std::unexpected(std::move(started.error()));
  return launch;
}

// With the lock held, on the subscribing thread: `writer` becomes the subscriber, served by
// a writer of the table: the one already serving it, its writer left behind (which takes
// the queue up again once its write returns), or a new thread. A new thread is started with
// the lock released (it is taken again before this returns; the caller reads the table only
// afterwards), and the table is then looked at anew: what changed meanwhile may have made
// the new thread needless, and it then ends at once. Should the thread not start, nothing
// changes (the earlier subscriber stays, and `writer` is left to the caller to release after
// the lock) and the error is returned. Returns the subscriber replaced, for the caller to
// release after the lock. The caller queues the replay and then kicks the writer.
template <class Core>
Result<ConnWriterPtr> take_subscriber(const std::shared_ptr<Core>& c, ConnWriterPtr& writer) KOV_REQUIRES(c->mu) {
  if (!writer) {
    ConnWriterPtr replaced = replace_subscriber(*c, nullptr);
    c->check_invariant();
    return replaced;
  }
  // A thread started below that is not handed the queue is sent away, however this returns
  // (always with the lock held).
  std::shared_ptr<Launch> launch;
  struct SendAway {
    std::shared_ptr<Launch>& launch;
    ~SendAway() {
      if (launch && !launch->settled) launch->settle(std::nullopt);
    }
  } send_away{launch};
  bool served = false;
  bool left_behind = false;
  for (;;) {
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
    served = c->writer_running && (c->subscriber == writer || !c->subscriber);
    left_behind = std::find(c->behind.begin(), c->behind.end(), writer.get()) != c->behind.end();
    if (served || left_behind || launch) break;
    // Started with the lock released: the table is looked at anew after.
    Result<std::shared_ptr<Launch>> started = start_writer(c);
    if (!started) return std::unexpected(std::move(started.error()));
    launch = std::move(*started);
  }
  ConnWriterPtr replaced = replace_subscriber(*c, std::move(writer));
  if (!c->writer_running) {  // neither served nor served again: a new writer drains the queue
    c->writer_running = true;
    if (left_behind) {
      c->adopt = c->subscriber.get();
    } else {
      assert(launch);
      launch->settle(c->writer_gen);
    }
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

}  // namespace kov::nethost_feed
