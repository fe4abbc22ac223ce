// The connection-level receive credit of one endpoint's connections: how much a peer may
// send, and how much of what it sent this side holds.
//
// What a peer can make a connection hold is the bytes that arrived out of order (ngtcp2
// keeps them until the gap before them fills) and the bytes delivered in order that no
// reader has consumed yet. The library counts only the credit the application hands back
// (extend_max_offset); ngtcp2 itself hands back, for a stream reset or stopped, the bytes it
// never delivered, which it has also dropped, so those never count here.
//
// Every connection has a base window (`base`, its initial_max_data) that it is always
// topped up to (once a quarter of it is used: the credit goes back a quarter window at a
// time), so that no connection ever stalls for want of credit from others. Bytes
// are credited when they are delivered in order, as long as the endpoint's RecvPool has
// room to hold them until their reader consumes them; otherwise when they are consumed. So
// a stream whose reader has stopped holds up its own connection's other streams only once
// the pool is spent (each stream holds at most its own stream window). A connection whose
// peer the window holds back (half its window delivered within two round trips) doubles
// its window, up to `max`; one whose half window takes over sixteen round trips halves it
// again. The pool pays for what windows grant above `base` and for the credited bytes held
// unread: whatever peers send and however many connections they make, what the endpoint's
// connections hold is at most `base` for each plus the pool's limit. No one peer (its
// connections together, PeerShare) may take more of the pool than `peer_limit`, so that
// a peer whose bytes sit unread, or whose many connections grew at once, leaves the others
// room to grow. Credit once granted stays with the peer until it uses it: a window that
// shrinks gives its pool share back only as its bytes arrive, and a closed connection all
// of it at once. So a connection that has gone quiet keeps its share; when a window is held
// below what it would grow to for want of room (short_by), the owner may close connections
// that carry nothing to free theirs.
//
// Not thread-safe: the engine calls it with its lock held.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace kov::quic {

// What one peer's connections take of the pool together.
struct PeerShare {
  uint64_t used = 0;
  size_t conns = 0;  // connections charging it (their owner's count; RecvCredit ignores it)
};

struct RecvPool {
  uint64_t limit = 0;
  uint64_t used = 0;  // the connections' shares (RecvCredit::charged) together
  uint64_t peer_limit = UINT64_MAX;  // the most one PeerShare may take

  uint64_t room() const { return limit > used ? limit - used : 0; }
  // The room left for a connection charging `share` (none: the pool's alone).
  uint64_t room_for(const PeerShare* share) const {
    const uint64_t r = room();
    if (!share) return r;
    return std::min(r, peer_limit > share->used ? peer_limit - share->used : 0);
  }
  // Whether the peer's limit, rather than the pool's, leaves `share` less room.
  bool peer_bound(const PeerShare* share) const { return share && room_for(share) < room(); }
};

class RecvCredit {
 public:
  RecvCredit(uint64_t base, uint64_t max) : base_(base), max_(std::max(base, max)), window_(base), outstanding_(base) {}

  // `n` bytes were delivered in order into a reader's buffer, at `now` (ns), `rtt` (ns)
  // being the connection's smoothed round trip. Returns the credit to hand back now.
  uint64_t delivered(uint64_t n, uint64_t now, uint64_t rtt, RecvPool& pool) {
    const uint64_t held = std::min(n, pool.room_for(share_));
    held_credited_ += held;
    held_uncredited_ += n - held;
    return credit(held, now, rtt, pool);
  }

  // `n` delivered bytes were consumed: read, or dropped unread.
  uint64_t consumed(uint64_t n, uint64_t now, uint64_t rtt, RecvPool& pool) {
    const uint64_t late = std::min(n, held_uncredited_);
    held_uncredited_ -= late;
    held_credited_ -= std::min(n - late, held_credited_);
    return credit(late, now, rtt, pool);
  }

  // `n` bytes were delivered for a stream nobody reads any more, and dropped at once.
  uint64_t discarded(uint64_t n, uint64_t now, uint64_t rtt, RecvPool& pool) { return credit(n, now, rtt, pool); }

  // The connection is gone: its share of the pool goes back.
  void release(RecvPool& pool) {
    pool.used -= std::min(pool.used, charged_);
    if (share_) share_->used -= std::min(share_->used, charged_);
    charged_ = outstanding_ = held_credited_ = held_uncredited_ = 0;
    share_ = nullptr;
    short_by_ = 0;
  }

  // From now on the connection's share counts towards its peer's as well (once, when the
  // peer is known); `share` must outlive the connection's charge (until release).
  void set_share(PeerShare* share) {
    if (share_ || !share) return;
    share_ = share;
    share_->used += charged_;
  }
  const PeerShare* share() const { return share_; }

  // How far the window stood above the credit the pool let it have, when credit last went
  // back (0: the window was not held back for want of room).
  uint64_t short_by() const { return short_by_; }

  // The window the connection tops its credit up to, as far as the pool lets it.
  uint64_t window() const { return window_; }
  // Delivered bytes not consumed yet.
  uint64_t held() const { return held_credited_ + held_uncredited_; }
  // This connection's share of the pool.
  uint64_t charged() const { return charged_; }

  // Round trips shorter than this count as this long: a loopback connection's smoothed
  // round trip can be a few microseconds, far below the time a reader on a busy machine
  // takes to be scheduled.
  static constexpr uint64_t kMinRtt = 1'000'000;

 private:
  // `n` more bytes of the peer's credit are used and accounted for (held by a reader, or
  // gone): the window may grow or shrink, and the credit is topped up to it.
  uint64_t credit(uint64_t n, uint64_t now, uint64_t rtt, RecvPool& pool) {
    outstanding_ -= std::min(n, outstanding_);
    rtt = std::max(rtt, kMinRtt);
    if (epoch_start_ == 0) epoch_start_ = now;
    epoch_bytes_ += n;
    if (epoch_bytes_ >= window_ / 2) {
      const uint64_t took = now - std::min(now, epoch_start_);
      if (took < 2 * rtt) {
        window_ = std::min(max_, 2 * window_);
      } else if (took > 16 * rtt) {
        window_ = std::max(base_, window_ / 2);
      }
      epoch_start_ = now;
      epoch_bytes_ = 0;
    }
    recharge(pool);
    uint64_t target = window_;
    if (target > base_) {
      target = std::min(target, base_ + (outstanding_ > base_ ? outstanding_ - base_ : 0) + pool.room_for(share_));
    }
    short_by_ = window_ - target;
    // Credit goes back a quarter window at a time at least: each hand-back costs a frame
    // that the peer must acknowledge, and a window three quarters full keeps the peer busy.
    const uint64_t short_by = target > outstanding_ ? target - outstanding_ : 0;
    const uint64_t give = short_by >= std::max<uint64_t>(1, target / 4) ? short_by : 0;
    outstanding_ += give;
    recharge(pool);
    return give;
  }

  // The connection's share of the pool: its window above the base, and the credited bytes
  // its readers hold.
  void recharge(RecvPool& pool) {
    const uint64_t charge = (outstanding_ > base_ ? outstanding_ - base_ : 0) + held_credited_;
    pool.used = pool.used - std::min(pool.used, charged_) + charge;
    if (share_) share_->used = share_->used - std::min(share_->used, charged_) + charge;
    charged_ = charge;
  }

  uint64_t base_, max_;
  uint64_t window_;
  // Credit given that no byte has been accounted for yet: what the peer may still send,
  // has in flight or has sent out of order, and the held bytes the pool had no room for.
  uint64_t outstanding_;
  // Bytes delivered and not consumed: those the pool pays for, whose credit went back at
  // once, and those it had no room for, whose credit goes back as they are consumed.
  uint64_t held_credited_ = 0, held_uncredited_ = 0;
  uint64_t charged_ = 0;
  PeerShare* share_ = nullptr;
  uint64_t short_by_ = 0;
  uint64_t epoch_start_ = 0;
  uint64_t epoch_bytes_ = 0;
};

}  // namespace kov::quic
