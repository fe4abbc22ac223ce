// What a terminal session publishes in its instance's info file: who drives it, how many
// viewers watch it, and whether its input is backed up.
//
// The instance is the session's endpoint name. A name that names no instance directory
// (empty, not one path component, ".", "..", or a psyche or worker whose derived parent is
// one of those) is never published: no file is touched for it. A failed update does not
// touch the session: the default writer says it in one diagnostic line, the first time
// its cause is seen in this process.
//
// A publication never waits for the file. Its callers hold the session's lock, and some
// the sessions table's too, while an update may wait for the lock of another process (up
// to atomic::kLockWait) or for a slow disk's fsync; so a publication only notes the
// field's newest value for its instance and returns. Each instance with values noted has
// one writer thread ("info writer", started by the publication that finds none running),
// which writes the newest values noted, again until none is left, then ends. So the
// writes of one instance run one at a time and an older value never lands after a newer
// one; values noted while a write runs are folded together (the file gets the newest of
// each field, not every value in between); and a stuck instance holds up its own file
// only: no caller, no other instance. A writer that cannot start leaves the values
// noted, for the instance's next publication to start one again (said in one diagnostic
// line, as a failed update).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kov::session_info {

void publish_driven_by(std::string_view endpoint, const std::optional<std::string>& by);
// A count of 0 clears the field.
void publish_viewer_count(std::string_view endpoint, size_t count);
// true stores input_backpressure; false removes the key.
void publish_input_backpressure(std::string_view endpoint, bool on);

// Waits up to `bound` until no writer runs: every value noted before has been written
// (or its write failed, or its writer could not start). False at the bound.
bool wait_written(std::chrono::milliseconds bound);

// Where the publications go, given the instance directory. The default writer changes the
// instance's info file field by field under its lock (kov/store/info.hpp). A writer
// thread calls the fields it has values for in this order: driven_by, viewer_count,
// input_backpressure.
struct Writer {
  std::function<void(const std::filesystem::path&, const std::optional<std::string>&)> driven_by;
  std::function<void(const std::filesystem::path&, size_t)> viewer_count;
  std::function<void(const std::filesystem::path&, bool)> input_backpressure;
};
// Test seam: replaces the writer (an empty optional restores the default), once no call
// of the old one is running.
void set_writer(std::optional<Writer> writer);

}  // namespace kov::session_info
