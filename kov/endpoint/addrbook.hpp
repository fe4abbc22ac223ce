// The machine-local address book: where endpoints of this machine publish their
// addresses so that a dial by endpoint id alone can find them.
//
// Layout: one directory per user, `$XDG_RUNTIME_DIR/kov-core/addrbook/` when that is set
// (and absolute), else `/tmp/kov-core-<euid>/addrbook/`; both levels are created with mode
// 0700 and refused when another user owns them or group or others may use them. One
// record file per published endpoint, named "<id hex>-<pid>-<n>.json" (only hex digits,
// digits, '-' and ".json": no name from outside ever becomes a path), written atomically,
// holding {"pid": <publisher's pid>, "addr": <endpoint address JSON>}. Several records may
// name one id (several endpoints may hold the same key). A record is removed when its
// endpoint closes; records of processes that no longer exist are skipped and removed by
// readers.
#pragma once

#include <filesystem>
#include <functional>
#include <utility>
#include <string>
#include <vector>

#include "kov/base/json.hpp"
#include "kov/base/result.hpp"

namespace kov::addrbook {

// The directory (created when missing), or why it cannot be used.
Result<std::filesystem::path> directory();

// A published record; removes its file when dropped.
class Record {
 public:
  Record() = default;
  explicit Record(std::filesystem::path p) : path_(std::move(p)) {}
  Record(Record&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  Record& operator=(Record&& o) noexcept;
  ~Record() { remove(); }
  void remove();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Publishes `addr` (an endpoint address JSON value) for the 64-hex-digit id.
Result<Record> publish(const std::string& id_hex, const json::Value& addr);

// Every live record's address for the id, oldest file name order; unreadable or
// malformed records are skipped. Records of publishers that no longer exist are removed,
// those of other ids included.
std::vector<json::Value> lookup(const std::string& id_hex);

// publish and lookup block on file work (a flushed write with rename retries, a scan of
// the directory with removals): the endpoint layer calls them on a thread of its own,
// never on a runtime worker.

// Test seam: `watch` runs on the calling thread at the start of every publish and lookup;
// empty clears it. Process-wide.
void watch_file_work_for_testing(std::function<void()> watch);

}  // namespace kov::addrbook
