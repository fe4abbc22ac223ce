#include "kov/store/storefile.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "kov/base/diag.hpp"
#include "kov/base/fd.hpp"
#include "kov/store/atomic.hpp"

namespace kov::storefile {
namespace fs = std::filesystem;

Status make_dirs(const fs::path& dir) {
  if (dir.empty()) return {};
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return errno_fail(ENOTDIR, dir.string());
  }
  if (dir.has_relative_path() && dir.parent_path() != dir) {
    if (auto up = make_dirs(dir.parent_path()); !up) return up;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno_fail(errno, dir.string());
  return {};
}

std::optional<std::string> read_text(const fs::path& path) {
  auto text = fdio::read_file(path);
  if (text) return std::move(*text);
  if (text.error().kind != IoKind::NotFound)
    diag::linef("STORE_UNREADABLE: {} — loaded as empty", text.error().text);
  return std::nullopt;
}

void set_aside(const fs::path& path, std::string_view text) {
  fs::path keep = path;
  keep += ".corrupt";
  auto held = fdio::read_file(keep);
  bool kept = held && *held == text;
  if (!kept) kept = atomic::write_atomic(keep, text).has_value();
  if (kept)
    diag::linef("STORE_UNREADABLE: {} does not parse — loaded as empty; its bytes are kept in {}",
                path.string(), keep.string());
  else
    diag::linef("STORE_UNREADABLE: {} does not parse — loaded as empty; keeping a copy failed",
                path.string());
}

Status save(const fs::path& path, const json::Value& root) {
  if (auto d = make_dirs(path.parent_path()); !d) return d;
  auto text = json::try_dump_pretty(root);
  if (!text) return io_error(IoKind::Other, std::move(text.error()));
  return atomic::write_atomic(path, *text);
}

}  // namespace kov::storefile
