#include "kov/broker/session_info.hpp"

#include <algorithm>
#include <compare>
#include <map>
#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include "kov/base/diag.hpp"
#include "kov/base/mutex.hpp"
#include "kov/base/result.hpp"
#include "kov/base/threads.hpp"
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

// The writer the writer threads call. A writer thread holds mu shared for each round of
// calls, so that set_writer, which holds it exclusively, waits until no call of the old
// writer is running.
struct WriterSlot {
  SharedMutex mu;
  std::optional<Writer> writer KOV_GUARDED_BY(mu);
};

WriterSlot& writer_slot() {
  static auto* s = new WriterSlot{{}, info_file_writer()};
  return *s;
}

// The values noted for one instance and not yet handed to its writer.
struct Noted {
  std::optional<std::optional<std::string>> driven_by;
  std::optional<size_t> viewer_count;
  std::optional<bool> input_backpressure;
  bool empty() const { return !driven_by && !viewer_count && !input_backpressure; }
};

// The instances with values noted or a writer running. An instance's entry goes with its
// writer, once nothing is left to write.
struct Instance {
  Noted noted;
  bool writing = false;  // its writer runs
};

struct Publications {
  Mutex mu;
  CondVar writer_ended;
  std::map<std::filesystem::path, Instance> instances KOV_GUARDED_BY(mu);
  size_t writers KOV_GUARDED_BY(mu) = 0;
};

Publications& publications() {
  static auto* p = new Publications;
  return *p;
}

// Writes what is noted for `dir`, the newest values each time, until nothing is left.
void write_noted(const std::filesystem::path& dir) {
  Publications& p = publications();
  WriterSlot& slot = writer_slot();
  for (;;) {
    Noted next;
    {
      MutexLock lock(p.mu);
      auto it = p.instances.find(dir);
      if (it == p.instances.end() || it->second.noted.empty()) {
        if (it != p.instances.end()) p.instances.erase(it);
        --p.writers;
        p.writer_ended.notify_all();
        return;
      }
      next = std::exchange(it->second.noted, Noted{});
    }
    ReaderLock writer(slot.mu);
    if (!slot.writer) continue;
    const Writer& w = *slot.writer;
    if (next.driven_by && w.driven_by) w.driven_by(dir, *next.driven_by);
    if (next.viewer_count && w.viewer_count) w.viewer_count(dir, *next.viewer_count);
    if (next.input_backpressure && w.input_backpressure) w.input_backpressure(dir, *next.input_backpressure);
  }
}

// Notes the value (note) for the endpoint's instance and makes sure a writer runs for it.
template <class F>
void publish(std::string_view field, std::string_view endpoint, F&& note) {
  if (endpoint.empty()) return;
  // instance_dir refuses invalid names and invalid derived parents alike.
  std::optional<std::filesystem::path> dir = perch::instance_dir(endpoint);
  if (!dir) return;
  Publications& p = publications();
  {
    MutexLock lock(p.mu);
    Instance& instance = p.instances[*dir];
    note(instance.noted);
    if (instance.writing) return;
    instance.writing = true;
    ++p.writers;
  }
  Status started = threads::try_spawn("info writer", [dir = *dir] { write_noted(dir); });
  if (started) return;
  {
    MutexLock lock(p.mu);
    p.instances[*dir].writing = false;  // what is noted waits for the next publication
    --p.writers;
    p.writer_ended.notify_all();
  }
  report(field, *dir, started);
}

}  // namespace

void publish_driven_by(std::string_view endpoint, const std::optional<std::string>& by) {
  publish("driven_by", endpoint, [&](Noted& n) { n.driven_by = by; });
}

void publish_viewer_count(std::string_view endpoint, size_t count) {
  publish("viewer_count", endpoint, [&](Noted& n) { n.viewer_count = count; });
}

void publish_input_backpressure(std::string_view endpoint, bool on) {
  publish("input_backpressure", endpoint, [&](Noted& n) { n.input_backpressure = on; });
}

bool wait_written(std::chrono::milliseconds bound) {
  Publications& p = publications();
  UniqueLock lock(p.mu);
  return p.writer_ended.wait_for(lock, bound, [&]() KOV_REQUIRES(p.mu) { return p.writers == 0; });
}

void set_writer(std::optional<Writer> writer) {
  WriterSlot& slot = writer_slot();
  WriterLock lock(slot.mu);
  slot.writer = writer ? std::move(writer) : std::optional<Writer>(info_file_writer());
}

}  // namespace kov::session_info
