// The sending side of one stream: every byte written, in order, kept until the peer has
// acknowledged it, since ngtcp2 does not copy what it sends and may have to send it again.
//
// Offsets count from the stream's start: acked <= sent <= queued_end. `queued_end` is the
// offset after the last byte taken in (bytes lost on the way still count, so that an
// acknowledgement wait sees them as never acknowledged); `sent` what ngtcp2 has taken;
// `acked` what the peer acknowledged (its acknowledgements reach ngtcp2's callback in order,
// without gaps, so one offset says it all).
//
// Two ways in, with their lock rules:
//   - Staging, from any thread without the owner's lock: writes_refused(), held_seen(),
//     copy_into_blocks(), stage() and staged_bytes(). A writer copies its bytes into blocks
//     of the pool and stages them; they are in order with every byte staged or queued
//     before them. The engine holds the owner's lock while it encrypts and sends, so a
//     writer that needed that lock would wait out the sending of the bytes before its own;
//     staging lets the writer and the sender work side by side. The staging list has a
//     lock of its own, taken under the owner's lock, never the other way round.
//   - Everything else, and every public field, only with the owner's lock held (the
//     engine's: the endpoint's mutex), which serialises them.
// The queue owns its blocks; they go back to the pool once acknowledged, or once nothing
// can send them (drop_queued, take_staged of a stream that can no longer send).
//
// A queue may belong to a connection's SendBudget: its writers take room there before they
// hand bytes over, and every block the queue lets go gives its bytes back to the budget
// (the queue's destructor gives back whatever it still held). Once nothing will deliver
// its bytes (forfeit), the queue gives back everything it was handed at once, while it
// keeps the blocks until nothing can point into them.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kov/base/lockmarks.hpp"
#include "kov/base/mutex.hpp"
#include "kov/base/result.hpp"
#include "kov/quic/block_pool.hpp"

namespace kov::quic {

// What the streams of one connection hold for sending (written, not yet acknowledged),
// together, against one limit. Room is taken before bytes are handed over and given back
// as their blocks leave their queue. Thread-safe without a lock: writers take room while
// they stage; waiting for room and waking for it go by the owner's lock (ConnCore).
class SendBudget {
 public:
  explicit SendBudget(uint64_t limit) : limit_(limit) {}

  // Takes room for up to `want` bytes and returns how much it took: what the connection
  // has left, but at least `own` (room a stream has whatever the others hold, so that no
  // stream waits for ever on bytes that others cannot send), and never more than `want`.
  uint64_t take(uint64_t want, uint64_t own) {
    uint64_t cur = held_.load(std::memory_order_relaxed);
    for (;;) {
      const uint64_t n = std::min(want, std::max(own, cur < limit_ ? limit_ - cur : 0));
      if (n == 0) return 0;
      if (held_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed)) {
        for (uint64_t p = peak_.load(std::memory_order_relaxed);
             cur + n > p && !peak_.compare_exchange_weak(p, cur + n, std::memory_order_relaxed);) {
        }
        return n;
      }
    }
  }
  void give(uint64_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }

  uint64_t limit() const { return limit_; }
  uint64_t held() const { return held_.load(std::memory_order_relaxed); }
  // The most held at once.
  uint64_t peak() const { return peak_.load(std::memory_order_relaxed); }

 private:
  const uint64_t limit_;
  std::atomic<uint64_t> held_{0};
  std::atomic<uint64_t> peak_{0};
};

class SendQueue {
 public:
  // Bytes a writer copies into blocks at a time, at most.
  static constexpr size_t kCopyBurst = 16 * kChunk;
  // Room every stream has in its connection's budget, whatever the others hold.
  static constexpr size_t kOwnRoom = kChunk;

  SendQueue() = default;
  explicit SendQueue(std::shared_ptr<SendBudget> b) : budget(std::move(b)) {}
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;
  ~SendQueue() {
    if (budget) budget->give(handed_.load(std::memory_order_relaxed) - given_);
  }

  using Blocks = std::vector<std::vector<uint8_t>>;
  struct Chunk {
    uint64_t off;  // the stream offset of data[0]
    std::vector<uint8_t> data;
  };

  // --- from any thread, without the owner's lock

  // Copies `data` into blocks taken from `pool`, kChunk bytes each (the last may be shorter).
  static Blocks copy_into_blocks(BlockPool& pool, std::span<const uint8_t> data) {
    Blocks out((data.size() + kChunk - 1) / kChunk);
    for (size_t i = 0; i < out.size(); ++i) {
      out[i] = pool.take();
      auto part = data.subspan(i * kChunk, std::min(kChunk, data.size() - i * kChunk));
      out[i].assign(part.begin(), part.end());
    }
    return out;
  }

  // Set once the stream takes no more writes (refuse_writes); a writer then takes the
  // owner's lock and finds out why from send_error and fin_requested.
  bool writes_refused() const { return writes_refused_.load(std::memory_order_acquire); }

  // Bytes handed over (staged or queued) and not yet acknowledged, by an acknowledged
  // offset that may lag: never less than what the queue holds.
  uint64_t held_seen() const {
    return handed_.load(std::memory_order_relaxed) - acked_seen_.load(std::memory_order_acquire);
  }

  // Hands `blocks` over behind every byte handed over before. True when the caller must
  // have take_staged() run on the owner's behalf: no take-up was on its way.
  bool stage(Blocks&& blocks) {
    handed_.fetch_add(total(blocks), std::memory_order_relaxed);  // before they can be acknowledged
    MutexLock lk(staged_mu_);
    for (auto& b : blocks) staged_.push_back(std::move(b));
    return !std::exchange(takeup_posted_, true);
  }

  // Bytes staged and not yet taken up.
  size_t staged_bytes() const {
    MutexLock lk(staged_mu_);
    return total(staged_);
  }

  // --- with the owner's lock held

  // From now on writes_refused() is true.
  void refuse_writes() { writes_refused_.store(true, std::memory_order_release); }

  // Moves the staged bytes behind the queued ones; the next stage() asks for a take-up
  // again. Bytes that nothing can send any more (`sendable` is false, or send_error is set)
  // go back to the pool, still counted in queued_end; bytes staged after the end was asked
  // for go back too. True when bytes were queued.
  bool take_staged(BlockPool& pool, bool sendable) {
    Blocks got;
    {
      MutexLock lk(staged_mu_);
      got.swap(staged_);
      takeup_posted_ = false;
    }
    give_forfeited();  // bytes staged since the forfeit
    if (got.empty()) return false;
    const bool lost = !sendable || send_error;
    if (lost || fin_requested) {
      for (auto& b : got) {
        if (lost) queued_end += b.size();
        release(b.size());
        pool.give(std::move(b));
      }
      return false;
    }
    append(std::move(got));
    return true;
  }

  // Queues `blocks` behind every byte handed over before, as written by the caller.
  void queue(Blocks&& blocks) {
    handed_.fetch_add(total(blocks), std::memory_order_relaxed);
    append(std::move(blocks));
  }

  // Bytes queued and not yet acknowledged (staged ones not counted).
  uint64_t held() const { return queued_end - acked; }

  // Bytes the queue's blocks hold.
  size_t queued_bytes() const {
    size_t n = 0;
    for (const auto& ch : chunks) n += ch.data.size();
    return n;
  }

  // Whether bytes, or the end, wait to be handed to ngtcp2.
  bool has_unsent() const { return sent < queued_end || (fin_requested && !fin_sent); }

  // The bytes not yet sent, from `sent` on, as at most vec.size() vectors into the queued
  // blocks, and whether the end goes with them (it was asked for and they reach it).
  struct Unsent {
    size_t nvec = 0;
    uint64_t bytes = 0;
    bool fin = false;
  };
  Unsent unsent(std::span<ngtcp2_vec> vec) const {
    Unsent u;
    uint64_t at = sent;
    for (const auto& ch : chunks) {
      if (u.nvec == vec.size()) break;
      const uint64_t end = ch.off + ch.data.size();
      if (end <= at) continue;
      const size_t skip = static_cast<size_t>(at - ch.off);
      vec[u.nvec].base = const_cast<uint8_t*>(ch.data.data()) + skip;
      vec[u.nvec].len = ch.data.size() - skip;
      u.bytes += vec[u.nvec].len;
      at = end;
      ++u.nvec;
    }
    u.fin = fin_requested && sent + u.bytes == queued_end;
    return u;
  }

  // ngtcp2 took `n` more bytes; with `fin` (the end was offered) the end went with them
  // when they reach queued_end.
  void mark_sent(uint64_t n, bool fin) {
    sent += n;
    if (fin && sent == queued_end) fin_sent = true;
  }

  // The peer acknowledged every byte before `end`: fully acknowledged blocks go back.
  void ack(BlockPool& pool, uint64_t end) {
    acked = std::max(acked, end);
    acked_seen_.store(acked, std::memory_order_release);
    while (!chunks.empty() && chunks.front().off + chunks.front().data.size() <= acked) {
      release(chunks.front().data.size());
      pool.give(std::move(chunks.front().data));
      chunks.pop_front();
    }
  }

  // Nothing can send or resend the queued bytes any more (ngtcp2 is done with the stream,
  // or the connection is gone): they go back to the pool, since a send handle may be kept
  // long after its stream ended.
  void drop_queued(BlockPool& pool) {
    for (auto& ch : chunks) {
      release(ch.data.size());
      pool.give(std::move(ch.data));
    }
    chunks.clear();
  }

  // Nothing will deliver the bytes handed over so far, nor later ones (the stream was reset,
  // or the peer stopped it; writes are refused): their room goes back to the budget now,
  // so that other streams can use it. The blocks stay until ack, drop_queued or
  // take_staged let them go, since ngtcp2 may still point into bytes it was handed until
  // it is done with the stream; no byte's room goes back twice.
  void forfeit() {
    forfeited_ = true;
    give_forfeited();
  }
  bool forfeited() const { return forfeited_; }

  // The connection's budget, when the queue belongs to one; set before the queue is shared.
  std::shared_ptr<SendBudget> budget;

  std::deque<Chunk> chunks;  // queued, in order, not yet fully acknowledged
  uint64_t queued_end = 0;
  uint64_t sent = 0;
  uint64_t acked = 0;
  bool fin_requested = false;  // the end was written (finish, reset, or the handle dropped)
  bool fin_sent = false;
  bool in_sendq = false;      // in its connection's line of streams to send
  bool flow_blocked = false;  // the peer's flow control holds the rest back
  bool room_waiting = false;  // in its connection's line of streams waiting for room
  bool watched = false;       // in its connection's list of streams still sending
  std::optional<IoError> send_error;  // why writes fail, once they do

 private:
  static size_t total(const Blocks& blocks) {
    size_t n = 0;
    for (const auto& b : blocks) n += b.size();
    return n;
  }
  void release(size_t n) {
    if (forfeited_) return;  // given back with everything handed over
    given_ += n;
    if (budget) budget->give(n);
  }
  // After a forfeit: gives back the room of every byte handed over since.
  void give_forfeited() {
    if (!forfeited_) return;
    const uint64_t h = handed_.load(std::memory_order_relaxed);
    if (budget && h > given_) budget->give(h - given_);
    given_ = std::max(given_, h);
  }
  void append(Blocks&& blocks) {
    for (auto& b : blocks) {
      const size_t len = b.size();
      chunks.push_back({queued_end, std::move(b)});
      queued_end += len;
    }
  }

  mutable Mutex staged_mu_;
  Blocks staged_ KOV_GUARDED_BY(staged_mu_);
  bool takeup_posted_ KOV_GUARDED_BY(staged_mu_) = false;  // a take-up is on its way
  // What a writer without the owner's lock goes by: every byte staged or queued, a copy
  // of `acked`, and whether writes are refused.
  std::atomic<uint64_t> handed_{0};
  std::atomic<uint64_t> acked_seen_{0};
  std::atomic<bool> writes_refused_{false};
  // Bytes whose room went back to the budget (with the owner's lock held): those of the
  // blocks let go, or after a forfeit every byte handed over that the queue has seen.
  uint64_t given_ = 0;
  bool forfeited_ = false;
};

}  // namespace kov::quic
