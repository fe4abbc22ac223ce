#include "kov/proto/ndjson.hpp"

#include <cstring>

namespace kov {

void NdjsonReader::take(std::span<const uint8_t> bytes,
                        const std::function<void(std::string_view)>& line) {
  const char* p = reinterpret_cast<const char*>(bytes.data());
  size_t left = bytes.size();
  // Only the new bytes are searched: the pending part never holds a line feed, so a line
  // fed one byte at a time costs linear time in all.
  while (left > 0) {
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', left));
    size_t seg = lf ? static_cast<size_t>(lf - p) : left;
    if (!discarding_ && pending_.size() + seg > ndjson::kMaxLineBytes) {
      discarding_ = true;
      std::string().swap(pending_);
    }
    if (!lf) {
      if (!discarding_) pending_.append(p, seg);
      return;
    }
    if (!discarding_) {
      if (pending_.empty()) {
        line(std::string_view(p, seg));  // the whole line is in this piece: no copy
      } else {
        pending_.append(p, seg);
        line(pending_);
        pending_.clear();
      }
    }
    discarding_ = false;
    p += seg + 1;
    left -= seg + 1;
  }
}

}  // namespace kov
