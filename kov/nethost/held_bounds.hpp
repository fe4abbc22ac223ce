// What peers hold of one kind (open stream rows, connections), counted against a bound for
// each peer and one for the host.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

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
  void clear();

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

}  // namespace kov
