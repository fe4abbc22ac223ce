// The "epoch" file of the identity directory: this node's epoch, read only (the file is
// made outside the system).
#pragma once

#include <cstdint>
#include <filesystem>

namespace kov {

// The "epoch" file as read: where from, and the number (0 when it holds none).
struct EpochFile {
  std::filesystem::path path;
  uint64_t value = 0;

  // load_from(perch::epoch_path()), resolved at each call.
  static EpochFile load();
  // Never an error: a missing or unreadable file, or text that is not (after trimming
  // white space) an optional '+' and decimal digits within 64 bits, gives 0.
  static EpochFile load_from(const std::filesystem::path& path);
  uint64_t epoch() const { return value; }
};

}  // namespace kov
