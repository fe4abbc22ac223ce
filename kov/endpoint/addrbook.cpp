/*
 * Keeps one small JSON file per published endpoint in a private per-user directory, so that
 * processes of the same user can find each other's addresses by id. Publishing writes a file and
 * returns a Record that owns it; dropping the Record deletes the file. Lookup scans the whole
 * directory, returns the addresses stored for one id and deletes files whose publisher has died.
 * The pid stands both in the file name and in the content: the name lets a scan judge records of
 * other ids without opening them.
 */
#include "kov/endpoint/addrbook.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "kov/base/fd.hpp"
#include "kov/base/mutex.hpp"
#include "kov/base/userdir.hpp"
#include "kov/store/atomic.hpp"

namespace kov::addrbook {
namespace {

namespace fs = std::filesystem;

// Creates `dir` with mode 0700 when missing and checks that only we can use it.
Status private_dir(const fs::path& dir) {
  auto ok = userdir::ensure_private(dir.string(), /*create=*/true);
  if (ok) return {};
  const userdir::Fault& f = ok.error();
  switch (f.kind) {
    case userdir::Fault::Kind::StatFailed:
      return errno_fail(f.err, "stat " + dir.string());
    case userdir::Fault::Kind::CreateFailed:
      return errno_fail(f.err, "create " + dir.string());
    case userdir::Fault::Kind::NotDirectory:
      return io_error(IoKind::Other, dir.string() + " is not a directory");
    case userdir::Fault::Kind::ForeignOwner:
      return io_error(IoKind::PermissionDenied, dir.string() + " belongs to another user");
    case userdir::Fault::Kind::OpenToOthers:
      return io_error(IoKind::PermissionDenied, dir.string() + " is open to other users");
  }
  // Every kind returns above; a new kind needs its own case, since reaching this is undefined
  // behaviour.
  std::unreachable();
}

// Uppercase digits are refused. Since the id becomes part of a file name, this also keeps out
// slashes and dots.
bool is_hex_id(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool process_alive(long pid) {
  // For kill, zero and negative values address process groups, so they must not get through.
  if (pid <= 0) return false;
  // Signal 0 delivers nothing and only tests existence; EPERM means the process exists but belongs
  // to someone else.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// The publisher's pid in a record file's name, "<id hex>-<pid>-<n>.json"; none for any
// other name.
std::optional<long> name_pid(std::string_view name) {
  if (name.size() < 72 || !is_hex_id(name.substr(0, 64)) || name[64] != '-' || !name.ends_with(".json")) {
    return std::nullopt;
  }
  // For a name ending in "-4321-0.json" after the id, rest is "4321-0", dash is 4 and the pid is
  // 4321.
  std::string_view rest = name.substr(65, name.size() - 65 - 5);
  const size_t dash = rest.find('-');
  // At most nine digits, so the sum below cannot overflow a pid_t.
  if (dash == 0 || dash == std::string_view::npos || dash > 9) return std::nullopt;
  long pid = 0;
  for (char c : rest.substr(0, dash)) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

// Tells apart the records one process publishes for the same id.
std::atomic<uint64_t> g_counter{0};

Mutex g_watch_mu;
std::function<void()> g_watch KOV_GUARDED_BY(g_watch_mu);

void file_work_starts() {
  std::function<void()> watch;
  {
    // Copied under the lock but called outside it, so a watch that blocks or replaces itself
    // cannot deadlock.
    MutexLock lk(g_watch_mu);
    watch = g_watch;
  }
  if (watch) watch();
}

}  // namespace

Result<fs::path> directory() {
  const fs::path base = userdir::runtime_dir();
  // The parent is checked first, because the address book directory is created inside it.
  if (auto s = private_dir(base); !s) return std::unexpected(s.error());
  fs::path dir = base / "addrbook";
  if (auto s = private_dir(dir); !s) return std::unexpected(s.error());
  return dir;
}

Record& Record::operator=(Record&& o) noexcept {
  if (this != &o) {
    // The file already owned goes first, or it would stay behind with no owner. The self-move
    // check keeps a Record from deleting its own file.
    remove();
    path_ = std::exchange(o.path_, {});
  }
  return *this;
}

void Record::remove() {
  if (path_.empty()) return;
  std::error_code ec;
  // Errors are ignored because the destructor also comes through here. The path is cleared either
  // way, so a second call does nothing.
  fs::remove(path_, ec);
  path_.clear();
}

void watch_file_work_for_testing(std::function<void()> watch) {
  MutexLock lk(g_watch_mu);
  g_watch = std::move(watch);
}

Result<Record> publish(const std::string& id_hex, const json::Value& addr) {
  // Runs before the id check, so the watch sees refused calls too.
  file_work_starts();
  if (!is_hex_id(id_hex)) return io_error(IoKind::InvalidData, "address book: bad id");
  auto dir = directory();
  if (!dir) return std::unexpected(dir.error());
  fs::path file = *dir / fmt::format("{}-{}-{}.json", id_hex, ::getpid(), g_counter++);
  json::Value rec = json::Value::object();
  rec["pid"] = static_cast<int64_t>(::getpid());
  rec["addr"] = addr;
  if (auto s = atomic::write_atomic(file, json::dump(rec, "address book record")); !s) {
    return std::unexpected(s.error());
  }
  return Record(file);
}

std::vector<json::Value> lookup(const std::string& id_hex) {
  file_work_starts();
  std::vector<json::Value> out;
  if (!is_hex_id(id_hex)) return out;
  auto dir = directory();
  if (!dir) return out;
  std::vector<fs::path> files;
  std::error_code ec;
  std::vector<fs::path> orphans;
  for (auto it = fs::directory_iterator(*dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    auto name = it->path().filename().string();
    // 65 is the 64 id digits plus the dash. Files of the requested id are judged later by the pid
    // in their content, not by their name.
    if (name.size() > 70 && name.compare(0, 65, id_hex + "-") == 0 && name.ends_with(".json")) {
      files.push_back(it->path());
    } else if (auto pid = name_pid(name); pid && !process_alive(*pid)) {
      // Left by a publisher that died without closing. Most ids are never asked for again
      // (a meet endpoint's id lasts one step), so records of other ids go here too, or
      // every killed node would leave its records behind for good.
      orphans.push_back(it->path());
    }
  }
  // Deleted after the scan, since changing a directory while iterating leaves it unspecified what
  // the iterator sees. Failures are ignored; a later lookup can try again.
  for (auto& f : orphans) fs::remove(f, ec);
  // Directory order is unspecified; sorting makes the result repeatable.
  std::sort(files.begin(), files.end());
  for (auto& f : files) {
    auto text = fdio::read_file(f.string());
    // The file may have vanished since the scan, when its endpoint closed or another reader
    // removed it.
    if (!text) continue;
    auto v = json::parse(*text, json::Dups::RefuseAnyDepth);
    if (!v || !v->is_object() || !v->contains("pid") || !v->contains("addr")) continue;
    const auto& pid = (*v)["pid"];
    if (!pid.is_number_integer()) continue;
    if (!process_alive(pid.get<long>())) {
      fs::remove(f, ec);  // its publisher died without closing
      continue;
    }
    out.push_back((*v)["addr"]);
  }
  return out;
}

}  // namespace kov::addrbook
