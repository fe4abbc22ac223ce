/*
 * Keeps a per-user directory of small JSON files through which processes on one machine find
 * endpoint addresses by id. Publishing writes a file named after the id, the pid and a counter,
 * and returns a handle that owns the file. A lookup picks files by name, then deletes those whose
 * recorded pid no longer runs. Both first pass the same ownership and mode checks on the
 * directory.
 */
#include "kov/net/quic/addrbook.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "kov/base/env.hpp"
#include "kov/base/fd.hpp"
#include "kov/store/atomic.hpp"

namespace kov::addrbook {
namespace {

namespace fs = std::filesystem;

// Creates `dir` with mode 0700 when missing and checks that only we can use it.
Status private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno_fail(errno, "create " + dir.string());
  struct stat st;
  // A symlink at this name is refused as not a directory, because lstat does not follow it.
  if (::lstat(dir.c_str(), &st) != 0) return errno_fail(errno, "stat " + dir.string());
  if (!S_ISDIR(st.st_mode)) return io_error(IoKind::Other, dir.string() + " is not a directory");
  if (st.st_uid != ::geteuid()) {
    return io_error(IoKind::PermissionDenied, dir.string() + " belongs to another user");
  }
  // Any group or other bit refuses: 0750 & 077 leaves 050, while 0700 leaves 0.
  if (st.st_mode & 077) {
    return io_error(IoKind::PermissionDenied, dir.string() + " is open to other users");
  }
  return {};
}

bool is_hex_id(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Signal 0 delivers nothing and only tests existence; EPERM still means the process exists. Zero
// and negative values are turned away first because kill would take them as process groups.
bool process_alive(long pid) {
  if (pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Keeps file names apart when one process publishes the same id twice.
std::atomic<uint64_t> g_counter{0};

}  // namespace

Result<fs::path> directory() {
  fs::path base;
  auto xdg = env::get_nonempty("XDG_RUNTIME_DIR");
  if (xdg && fs::path(*xdg).is_absolute()) {
    base = fs::path(*xdg) / "kov-core";
  } else {
    base = fs::path(fmt::format("/tmp/kov-core-{}", ::geteuid()));
  }
  if (auto s = private_dir(base); !s) return std::unexpected(s.error());
  fs::path dir = base / "addrbook";
  if (auto s = private_dir(dir); !s) return std::unexpected(s.error());
  return dir;
}

// Deletes the file held so far before taking over the other's; the source is left empty, so its
// own remove() does nothing.
Record& Record::operator=(Record&& o) noexcept {
  if (this != &o) {
    remove();
    path_ = std::exchange(o.path_, {});
  }
  return *this;
}

void Record::remove() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove(path_, ec);
  path_.clear();
}

Result<Record> publish(const std::string& id_hex, const json::Value& addr) {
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
  std::vector<json::Value> out;
  if (!is_hex_id(id_hex)) return out;
  auto dir = directory();
  if (!dir) return out;
  std::vector<fs::path> files;
  std::error_code ec;
  for (auto it = fs::directory_iterator(*dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    auto name = it->path().filename().string();
    // 64 digits, a dash and ".json" make 70 characters, so a longer name has something in between.
    if (name.size() > 70 && name.compare(0, 65, id_hex + "-") == 0 && name.ends_with(".json")) {
      files.push_back(it->path());
    }
  }
  // Directory order is unspecified; sorting by name makes the result order repeatable.
  std::sort(files.begin(), files.end());
  for (auto& f : files) {
    auto text = fdio::read_file(f.string());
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
