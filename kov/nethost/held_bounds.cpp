/*
 * Admits or refuses held things by comparing a peer's count and the host's total with their
 * bounds, moving both counts together. The ticket layer runs that counting under one mutex and
 * turns each admitted or retaken count into a token. Destroying, resetting or overwriting the
 * token leads back to the release that lowers both counts.
 */
#include "kov/nethost/held_bounds.hpp"

#include <utility>

#include <fmt/format.h>

namespace kov {

HeldBounds::HeldBounds(std::string_view what, std::string_view refused, size_t per_peer, size_t per_host)
    : what_(what), refused_(refused), per_peer_(per_peer), per_host_(per_host) {}

HeldBounds::Cause HeldBounds::blocked(const std::string& peer) const {
  auto it = peers_.find(peer);
  if (it != peers_.end() && it->second.n >= per_peer_) return Cause::Peer;
  if (host_.n >= per_host_) return Cause::Host;
  return Cause::None;
}

HeldBounds::Verdict HeldBounds::take(const std::string& peer) {
  Verdict v;
  Held& p = peers_[peer];
  // The peer's bound is tested first, so a peer at both bounds is refused under its own. The test
  // is >= because retake or a lowered bound can leave a count above it.
  if (p.n >= per_peer_) {
    v.refused = true;
    if (!std::exchange(p.refusing, true)) {
      v.line = fmt::format("NET_PEER_BOUND: peer {} holds {} {}, its bound: its new ones are {}", peer, p.n, what_,
                           refused_);
    }
  } else if (host_.n >= per_host_) {
    v.refused = true;
    if (!std::exchange(host_.refusing, true)) {
      v.line = fmt::format("NET_HOST_BOUND: peers hold {} {}, the host's bound: new ones are {}", host_.n, what_,
                           refused_);
    }
  }
  if (v.refused) {
    // The lookup above inserted an entry for an unknown peer; erasing it keeps refused strangers
    // from growing the map.
    if (p.n == 0) peers_.erase(peer);
    return v;
  }
  ++p.n;
  ++host_.n;
  return v;
}

void HeldBounds::retake(const std::string& peer) {
  ++peers_[peer].n;
  ++host_.n;
}

void HeldBounds::release(const std::string& peer) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  Held& p = it->second;
  --p.n;
  --host_.n;
  // With a bound of 4, a count of 3 stays quiet and 2 ends the run. Division rounds down, so a
  // bound of 1 needs 0.
  if (p.n <= per_peer_ / 2) p.refusing = false;
  if (host_.n <= per_host_ / 2) host_.refusing = false;
  if (p.n == 0) peers_.erase(it);
}

size_t HeldBounds::held(const std::string& peer) const {
  auto it = peers_.find(peer);
  return it == peers_.end() ? 0 : it->second.n;
}

// Lowering a bound evicts nothing: a peer holding 2 under a new bound of 1 is refused until it
// holds 0.
void HeldBounds::set_bounds(size_t per_peer, size_t per_host) {
  per_peer_ = per_peer;
  per_host_ = per_host;
}

HeldTickets::HeldTickets(std::string_view what, std::string_view refused, size_t per_peer, size_t per_host)
    : bounds_(what, refused, per_peer, per_host) {}

HeldTickets::Ticket& HeldTickets::Ticket::operator=(Ticket&& o) noexcept {
  if (this != &o) {
    reset();
    owner_ = std::move(o.owner_);
    peer_ = std::move(o.peer_);
  }
  return *this;
}

void HeldTickets::Ticket::reset() {
  if (!owner_) return;
  // Emptying owner_ first makes a second reset a no-op, and the local keeps the counts and their
  // mutex alive until release returns, even for the last ticket.
  std::shared_ptr<HeldTickets> owner = std::move(owner_);
  owner->release(peer_);
}

HeldTickets::Taken HeldTickets::take(const std::string& peer) {
  HeldBounds::Verdict v;
  {
    MutexLock lk(mu_);
    v = bounds_.take(peer);
  }
  Taken t;
  t.line = std::move(v.line);
  if (!v.refused) t.ticket = Ticket(shared_from_this(), peer);
  return t;
}

HeldTickets::Ticket HeldTickets::retake(const std::string& peer) {
  {
    MutexLock lk(mu_);
    bounds_.retake(peer);
  }
  return Ticket(shared_from_this(), peer);
}

void HeldTickets::release(const std::string& peer) {
  MutexLock lk(mu_);
  bounds_.release(peer);
}

HeldBounds::Cause HeldTickets::blocked(const std::string& peer) const {
  MutexLock lk(mu_);
  return bounds_.blocked(peer);
}

size_t HeldTickets::held(const std::string& peer) const {
  MutexLock lk(mu_);
  return bounds_.held(peer);
}

size_t HeldTickets::held() const {
  MutexLock lk(mu_);
  return bounds_.held();
}

void HeldTickets::set_bounds(size_t per_peer, size_t per_host) {
  MutexLock lk(mu_);
  bounds_.set_bounds(per_peer, per_host);
}

}  // namespace kov
