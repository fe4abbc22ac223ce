// What a terminal session publishes in its instance's info file: who drives it, how many
// viewers watch it, and whether its input is backed up.
//
// The instance is the session's endpoint name. A name that names no instance directory
// (empty, not one path component, ".", "..", or a psyche or worker whose derived parent is
// one of those) is never published: no file is touched for it. A failed update does not
// touch the session: the default writer says it in one diagnostic line, the first time
// its cause is seen in this process.
#pragma once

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

// Where the publications go, given the instance directory. The default writer changes the
// instance's info file field by field under its lock (kov/store/info.hpp).
struct Writer {
  std::function<void(const std::filesystem::path&, const std::optional<std::string>&)> driven_by;
  std::function<void(const std::filesystem::path&, size_t)> viewer_count;
  std::function<void(const std::filesystem::path&, bool)> input_backpressure;
};
// Test seam: replaces the writer (an empty optional restores the default).
void set_writer(std::optional<Writer> writer);

}  // namespace kov::session_info
