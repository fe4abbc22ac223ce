// The instance info file: "info.json" in an instance directory (perch::instance_dir), a
// small status record that this system only updates, never creates. The broker keeps
// three of its fields current (driven_by, viewer_count, input_backpressure); every other
// field is read and written back unchanged.
//
// Form: one compact JSON object, the five fixed keys first (id, started, pid,
// session_id, state), then the optional keys in the order of InfoJson's field table,
// each written only when it has a value. On reading, keys come in any order, a missing
// or null optional key is absent, unknown keys are skipped (and so are dropped by the
// next update), and a repeated key, a wrong JSON type or trailing text refuse the file.
//
// Updates exclude one another across threads and processes with flock(LOCK_EX) on the
// companion file ".info.lock" (created empty, mode 0600, by the first update, never
// removed), each waiting at most atomic::kLockWait for it; a reader needs no lock, since
// the file is only ever replaced whole. Updaters of one directory in one process first
// queue on a mutex of that directory, each in its turn, so that the flock's wait is
// spent only on a holder outside the process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "kov/base/json.hpp"
#include "kov/base/result.hpp"

namespace kov {

// The value of `pid`: a number (fitting 32 bits unsigned) or a text, written back in the
// form it was read in.
struct PidValue {
  std::variant<uint32_t, std::string> value;

  static constexpr std::string_view json_expected = "PidValue";
  static json::Value json_encode(const PidValue& p);
  // "data did not match any variant of untagged enum PidValue" for anything else.
  static json::Decoded<PidValue> json_decode(const json::Value& v);
  friend bool operator==(const PidValue&, const PidValue&) = default;
};

struct PsycheHostError {
  std::string reason;
  std::string ts;
  uint32_t attempts = 0;

  static constexpr std::string_view json_name = "PsycheHostError";
  static constexpr auto json_fields() {
    return std::tuple{json::req("reason", &PsycheHostError::reason), json::req("ts", &PsycheHostError::ts),
                      json::req("attempts", &PsycheHostError::attempts)};
  }
  friend bool operator==(const PsycheHostError&, const PsycheHostError&) = default;
};

struct InfoJson {
  std::string id;
  std::string started;
  PidValue pid;
  std::string session_id;
  std::string state;
  std::optional<uint32_t> parent_pid;
  std::optional<std::string> cwd;
  std::optional<std::string> status;
  std::optional<uint64_t> last_active_ms;
  std::optional<std::string> driven_by;     // kept by the broker
  std::optional<uint32_t> viewer_count;     // kept by the broker
  std::optional<std::string> rest_state;
  std::optional<uint64_t> dormant_since_ms;
  std::optional<uint64_t> auto_suspend_after_ms;
  std::optional<std::string> resources;
  std::optional<std::string> home_subnet;
  std::optional<std::string> adapter;
  std::optional<PsycheHostError> psyche_host_error;
  std::optional<bool> controllable;
  std::optional<bool> input_backpressure;   // kept by the broker

  static constexpr std::string_view json_name = "InfoJson";
  static constexpr auto json_fields() {
    using I = InfoJson;
    return std::tuple{json::req("id", &I::id),
                      json::req("started", &I::started),
                      json::req("pid", &I::pid),
                      json::req("session_id", &I::session_id),
                      json::req("state", &I::state),
                      json::opt_omit("parent_pid", &I::parent_pid),
                      json::opt_omit("cwd", &I::cwd),
                      json::opt_omit("status", &I::status),
                      json::opt_omit("last_active_ms", &I::last_active_ms),
                      json::opt_omit("driven_by", &I::driven_by),
                      json::opt_omit("viewer_count", &I::viewer_count),
                      json::opt_omit("rest_state", &I::rest_state),
                      json::opt_omit("dormant_since_ms", &I::dormant_since_ms),
                      json::opt_omit("auto_suspend_after_ms", &I::auto_suspend_after_ms),
                      json::opt_omit("resources", &I::resources),
                      json::opt_omit("home_subnet", &I::home_subnet),
                      json::opt_omit("adapter", &I::adapter),
                      json::opt_omit("psyche_host_error", &I::psyche_host_error),
                      json::opt_omit("controllable", &I::controllable),
                      json::opt_omit("input_backpressure", &I::input_backpressure)};
  }
  friend bool operator==(const InfoJson&, const InfoJson&) = default;
};

namespace info {

// The record in dir/"info.json": up to 5 attempts in a row, the first that reads and
// parses wins; none when all fail (the reasons are not reported).
std::optional<InfoJson> read_info(const std::filesystem::path& dir);

// Writes the compact form to dir/"info.json" by atomic replacement. A record that cannot
// be written (text that is not UTF-8) is an InvalidData error.
Status write_info(const std::filesystem::path& dir, const InfoJson& record);

// Under the lock: read, apply `change`, write. A link at dir/".info.lock" (to a file or
// dangling) is replaced by a regular file, never followed. Errors: opening
// dir/".info.lock" (nothing created when dir is missing), taking the lock, NotFound
// "info.json absent or unreadable" when read_info gives none, or write_info's error (a
// link at "info.json.tmp" fails it with "<path> is a symbolic link", ELOOP). The wait for the lock
// is bounded by atomic::kLockWait: a lock held longer by another process (or another
// open of the file) fails with TimedOut "lock <dir>/.info.lock: another process holds
// it; gave up waiting", nothing changed; updaters of this process wait for one another
// in turn and never meet that error among themselves. The lock file is created with
// mode 0600 whatever the umask. `change` must not throw, nor update the same directory.
Status update_info(const std::filesystem::path& dir, const std::function<void(InfoJson&)>& change);

// update_info setting driven_by to the name, absent for none.
Status set_driven_by(const std::filesystem::path& dir, std::optional<std::string> name);
// update_info setting viewer_count, absent for 0.
Status set_viewer_count(const std::filesystem::path& dir, uint32_t count);
// update_info setting input_backpressure to true, absent for false (never stores false).
Status set_input_backpressure(const std::filesystem::path& dir, bool on);

}  // namespace info
}  // namespace kov
