#include "kov/broker/session_info.hpp"

#include <algorithm>
#include <compare>
#include <cstdint>
#include <set>
#include <string>

#include "kov/base/diag.hpp"
#include "kov/base/keyed_mutex.hpp"
#include "kov/base/mutex.hpp"
#include "kov/base/result.hpp"
#include "kov/store/info.hpp"
#include "kov/store/perch.hpp"

namespace kov::session_info {
namespace {

// Everything here is never destroyed: detached session threads may still publish while
// the process runs its exit-time destructors.

// The causes of failed updates already reported in this process: an operating-system
// code, or for an error without one its kind and text. A broker publishes on every change
// of a session, so a cause that persists (no info file, a full disk) is said once, not
// once per update.
struct Cause {
  int os_code = 0;
  IoKind kind = IoKind::Other;
  std::string text;
  auto operator<=>(const Cause&) const = default;
};

Mutex& reported_mu() {
  static auto* m = new Mutex;
  return *m;
}

std::set<Cause>& reported() KOV_REQUIRES(reported_mu()) {
  static auto* r = new std::set<Cause>;
  return *r;
}

// A session works the same whether or not its endpoint's info file can be updated, so a
// failure goes no further than a diagnostic line, the first time its cause is seen.
void report(std::string_view field, const std::filesystem::path& dir, const Status& result) {
  if (result) return;
  const IoError& e = result.error();
  Cause cause{e.os_code, e.os_code != 0 ? IoKind::Other : e.kind, e.os_code != 0 ? std::string() : e.text};
  {
    MutexLock lock(reported_mu());
    if (!reported().insert(std::move(cause)).second) return;
  }
  diag::linef("INFO_UPDATE_FAILED:{}: {} not updated: {} (not reported again for this cause)", field,
              (dir / "info.json").string(), e.text);
}

Writer info_file_writer() {
  return Writer{
      [](const std::filesystem::path& dir, const std::optional<std::string>& by) {
        report("driven_by", dir, info::set_driven_by(dir, by));
      },
      [](const std::filesystem::path& dir, size_t n) {
        report("viewer_count", dir,
               info::set_viewer_count(dir, static_cast<uint32_t>(std::min<size_t>(n, UINT32_MAX))));
      },
      [](const std::filesystem::path& dir, bool on) {
        report("input_backpressure", dir, info::set_input_backpressure(dir, on));
      },
  };
}

// The writer publications go through. Publications hold mu shared for the whole call, so
// that set_writer, which holds it exclusively, waits until no call of the old writer is
// running.
struct WriterSlot {
  SharedMutex mu;
  std::optional<Writer> writer KOV_GUARDED_BY(mu);
};

WriterSlot& writer_slot() {
  static auto* s = new WriterSlot{{}, info_file_writer()};
  return *s;
}

// One mutex per instance directory, so that publications of one instance run one at a
// time, while an update that waits (for the lock file another process holds, say) holds
// up no other instance.
KeyedMutexes<std::filesystem::path>& dirs() {
  static auto* d = new KeyedMutexes<std::filesystem::path>;
  return *d;
}

template <class F>
void publish(std::string_view endpoint, F&& call) {
  if (endpoint.empty()) return;
  // instance_dir refuses invalid names and invalid derived parents alike.
  std::optional<std::filesystem::path> dir = perch::instance_dir(endpoint);
  if (!dir) return;
  WriterSlot& slot = writer_slot();
  ReaderLock writer(slot.mu);
  KeyedMutexes<std::filesystem::path>::Turn lock(dirs(), *dir);
  if (slot.writer) call(*slot.writer, *dir);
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
  WriterSlot& slot = writer_slot();
  WriterLock lock(slot.mu);
  slot.writer = writer ? std::move(writer) : std::optional<Writer>(info_file_writer());
}

}  // namespace kov::session_info
