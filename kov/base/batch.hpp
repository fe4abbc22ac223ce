// Taking a batch off the front of a queue: what a writer thread gathers for one write, so
// that what is already waiting goes out together and nothing waits to be gathered.
#pragma once

#include <cstddef>
#include <utility>

namespace kov {

// The bounds of one batch: at most `items` values, and values are taken until `bytes`
// have been counted (the value that reaches it is taken whole).
struct BatchLimit {
  size_t items = 0;
  size_t bytes = 0;
};

// Moves values from the front of `from` (a deque) to the back of `out` (a vector), oldest
// first, while `belongs(front)` holds, until `out` holds limit.items values or size_of has
// counted limit.bytes for the values taken by this call. Returns how many it took.
template <class Queue, class Out, class SizeOf, class Belongs>
size_t take_batch(Queue& from, Out& out, BatchLimit limit, SizeOf&& size_of, Belongs&& belongs) {
  size_t taken = 0;
  size_t bytes = 0;
  while (!from.empty() && out.size() < limit.items && bytes < limit.bytes && belongs(from.front())) {
    bytes += size_of(from.front());
    out.push_back(std::move(from.front()));
    from.pop_front();
    ++taken;
  }
  return taken;
}

template <class Queue, class Out, class SizeOf>
size_t take_batch(Queue& from, Out& out, BatchLimit limit, SizeOf&& size_of) {
  return take_batch(from, out, limit, size_of, [](const auto&) { return true; });
}

}  // namespace kov
