// What peers hold of one kind (open stream rows, connections), counted against a bound for
// each peer and one for the host; and the tickets that make each count give itself back.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kov/base/lockmarks.hpp"
#include "kov/base/mutex.hpp"

namespace kov {

// Counts what each peer (by endpoint id) holds of one kind and says whether one more is
// refused. A cause (the peer's bound, or the host's) is refusing from its first refusal
// until its count has come down to half its bound; only that first refusal asks for a
// diagnostic line, so a peer that keeps trying at its bound writes one line, not one per
// try. Not thread-safe: its owner's lock guards it.
class HeldBounds {
 public:
  // `what` names the kind in the lines ("open streams"), `refused` what befalls a new one
  // ("reset", "closed").
  HeldBounds(std::string_view what, std::string_view refused, size_t per_peer, size_t per_host);

  // Which bound a new one of a peer's would meet.
  enum class Cause { None, Peer, Host };
  Cause blocked(const std::string& peer) const;

  struct Verdict {
    bool refused = false;
    std::string line;  // the diagnostic to write (after the lock), when not empty
  };
  // Whether one more of `peer`'s is refused; counts it when not.
  Verdict take(const std::string& peer);
  // Counts one more of `peer`'s without asking the bounds: one that was held before.
  void retake(const std::string& peer);
  void release(const std::string& peer);
  // What `peer` holds, and the host in all.
  size_t held(const std::string& peer) const;
  size_t held() const { return host_.n; }
  void set_bounds(size_t per_peer, size_t per_host);

 private:
  struct Held {
    size_t n = 0;
    bool refusing = false;
  };
  std::string what_;
  std::string refused_;
  size_t per_peer_;
  size_t per_host_;
  std::unordered_map<std::string, Held> peers_;
  Held host_;
};

// HeldBounds behind a lock of its own, whose every count is a Ticket: a move-only token that
// gives its count back when it goes, so that no path a counted thing takes can leave the
// count behind. Whoever holds what is counted holds its ticket (a connection row, a stream
// row while it counts as open, a connection between its handshake and its row).
//
// Thread-safe. The lock is a leaf: nothing is called under it, so a ticket may go on any
// thread and under any other lock (the QUIC engine's, a table's). Tickets keep their
// counts alive: they may outlive whoever made them.
class HeldTickets : public std::enable_shared_from_this<HeldTickets> {
 public:
  // Use make.
  HeldTickets(std::string_view what, std::string_view refused, size_t per_peer, size_t per_host);
  static std::shared_ptr<HeldTickets> make(std::string_view what, std::string_view refused, size_t per_peer,
                                           size_t per_host) {
    return std::make_shared<HeldTickets>(what, refused, per_peer, per_host);
  }

  class Ticket {
   public:
    Ticket() = default;  // counts nothing
    Ticket(Ticket&& o) noexcept = default;
    Ticket& operator=(Ticket&& o) noexcept;
    ~Ticket() { reset(); }
    explicit operator bool() const { return owner_ != nullptr; }
    // Gives the count back now.
    void reset();

   private:
    friend class HeldTickets;
    Ticket(std::shared_ptr<HeldTickets> owner, std::string peer) : owner_(std::move(owner)), peer_(std::move(peer)) {}
    std::shared_ptr<HeldTickets> owner_;
    std::string peer_;
  };

  struct Taken {
    Ticket ticket;     // none: refused
    std::string line;  // the diagnostic of a first refusal, to write after the caller's locks
  };
  // One more of `peer`'s, unless the bounds refuse it.
  Taken take(const std::string& peer) KOV_EXCLUDES(mu_);
  // One more of `peer`'s without asking the bounds: one that was counted before.
  Ticket retake(const std::string& peer) KOV_EXCLUDES(mu_);
  HeldBounds::Cause blocked(const std::string& peer) const KOV_EXCLUDES(mu_);
  size_t held(const std::string& peer) const KOV_EXCLUDES(mu_);
  size_t held() const KOV_EXCLUDES(mu_);
  void set_bounds(size_t per_peer, size_t per_host) KOV_EXCLUDES(mu_);

 private:
  friend class ConnTable;    // name mu_ in their lock order
  friend class StreamTable;
  void release(const std::string& peer) KOV_EXCLUDES(mu_);

  mutable Mutex mu_;
  HeldBounds bounds_ KOV_GUARDED_BY(mu_);
};

}  // namespace kov
