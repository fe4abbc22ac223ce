#include "kov/broker/session_info.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "kov/store/info.hpp"
#include "kov/store/perch.hpp"

namespace kov::session_info {
namespace {

// The mutex and the slot are never destroyed: detached session threads may still publish
// while the process runs its exit-time destructors.
std::mutex& writer_mu() {
  static auto* m = new std::mutex;
  return *m;
}
Writer info_file_writer() {
  return Writer{
      [](const std::filesystem::path& dir, const std::optional<std::string>& by) { (void)info::set_driven_by(dir, by); },
      [](const std::filesystem::path& dir, size_t n) {
        (void)info::set_viewer_count(dir, static_cast<uint32_t>(std::min<size_t>(n, UINT32_MAX)));
      },
      [](const std::filesystem::path& dir, bool on) { (void)info::set_input_backpressure(dir, on); },
  };
}

std::optional<Writer>& writer_slot() {
  static auto* w = new std::optional<Writer>(info_file_writer());
  return *w;
}

template <class F>
void publish(std::string_view endpoint, F&& call) {
  if (endpoint.empty()) return;
  // instance_dir refuses invalid names and invalid derived parents alike.
  std::optional<std::filesystem::path> dir = perch::instance_dir(endpoint);
  if (!dir) return;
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

void set_writer(std::optional<Writer> writer) {
  std::lock_guard lock(writer_mu());
  writer_slot() = writer ? std::move(writer) : std::optional<Writer>(info_file_writer());
}

}  // namespace kov::session_info
