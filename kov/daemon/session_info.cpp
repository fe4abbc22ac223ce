/*
 * Passes session status changes to one process-wide, replaceable Writer, together with the
 * instance directory derived from the endpoint. Nothing happens when the endpoint yields no
 * directory or no writer is set.
 */
#include "kov/daemon/session_info.hpp"

#include <mutex>

#include "kov/store/perch.hpp"

namespace kov::session_info {
namespace {

std::mutex& writer_mu() {
  static std::mutex m;
  return m;
}
std::optional<Writer>& writer_slot() {
  static std::optional<Writer> w;
  return w;
}

template <class F>
void publish(std::string_view endpoint, F&& call) {
  if (endpoint.empty()) return;
  // instance_dir refuses invalid names and invalid derived parents alike.
  std::optional<std::filesystem::path> dir = perch::instance_dir(endpoint);
  if (!dir) return;
  // Held during the callback too, so callbacks run one at a time. A callback must not publish or
  // call set_writer, which would lock this non-recursive mutex again.
  std::lock_guard lock(writer_mu());
  if (writer_slot()) call(*writer_slot(), *dir);
}

}  // namespace

void publish_driven_by(std::string_view endpoint, const std::optional<std::string>& by) {
  publish(endpoint, [&](Writer& w, const std::filesystem::path& dir) {
    if (w.driven_by) w.driven_by(dir, by);
  });
}

void publish_viewer_count(std::string_view endpoint, size_t count) {
  publish(endpoint, [&](Writer& w, const std::filesystem::path& dir) {
    if (w.viewer_count) w.viewer_count(dir, count);
  });
}

void publish_input_backpressure(std::string_view endpoint, bool on) {
  publish(endpoint, [&](Writer& w, const std::filesystem::path& dir) {
    if (w.input_backpressure) w.input_backpressure(dir, on);
  });
}

// Waits for a running callback, so the old writer is no longer in use on return; nullopt turns
// publishing off.
void set_writer(std::optional<Writer> writer) {
  std::lock_guard lock(writer_mu());
  writer_slot() = std::move(writer);
}

}  // namespace kov::session_info
