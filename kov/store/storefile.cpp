#include "kov/store/storefile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "kov/base/diag.hpp"
#include "kov/base/fd.hpp"
#include "kov/store/atomic.hpp"
#include "kov/store/perch.hpp"

namespace kov::storefile {
namespace fs = std::filesystem;

Status make_dirs(const fs::path& dir) { return perch::make_private_dirs(dir); }

Result<std::optional<std::string>> read_text(const fs::path& path) {
  auto text = fdio::read_file(path);
  if (text) return std::optional<std::string>(std::move(*text));
  if (text.error().kind == IoKind::NotFound) return std::optional<std::string>();
  diag::linef("STORE_UNREADABLE: {} — loaded as empty", text.error().text);
  return std::unexpected(std::move(text.error()));
}

fs::path aside_path(const fs::path& path, unsigned n) {
  fs::path keep = path;
  keep += n == 0 ? std::string(".corrupt") : fmt::format(".corrupt.{}", n);
  return keep;
}

namespace {

// Creates `path` (mode 0600) holding exactly `text`, durably; fails with EEXIST rather
// than replace or follow anything already there. A copy that could not be written in
// full is removed again.
Status write_new(const fs::path& path, std::string_view text) {
  auto opened = fdio::open_regular(path.string(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!opened) return std::unexpected(std::move(opened.error()));
  UniqueFd fd = std::move(*opened);
  Status written = fdio::write_fd(fd.get(), path.string(), text);
  if (written && ::fsync(fd.get()) != 0) written = errno_fail(errno, path.string());
  if (!written) (void)::unlink(path.c_str());
  return written;
}

}  // namespace

Status set_aside(const fs::path& path, std::string_view text) {
  auto kept_in = [&](const fs::path& keep) -> Status {
    diag::linef("STORE_UNREADABLE: {} does not parse — loaded as empty; its bytes are kept in {}",
                path.string(), keep.string());
    return {};
  };
  // Each name is free, or holds bytes kept before (never replaced), or something that
  // cannot be read (left alone); so the scan ends at the first free name.
  for (unsigned n = 0;; ++n) {
    fs::path keep = aside_path(path, n);
    struct stat st{};
    if (::lstat(keep.c_str(), &st) == 0) {
      auto held = fdio::read_file(keep);
      if (held && *held == text) return kept_in(keep);
      continue;
    }
    Status made = errno == ENOENT ? write_new(keep, text) : errno_fail(errno, keep.string());
    // Another writer may take a free name first (EEXIST): then the next name.
    if (!made && made.error().os_code == EEXIST) continue;
    if (!made) {
      diag::linef("STORE_UNREADABLE: {} does not parse — loaded as empty; keeping a copy failed",
                  path.string());
      return made;
    }
    return kept_in(keep);
  }
}

Status save(const fs::path& path, const json::Value& root, const std::optional<IoError>& keep_file) {
  if (keep_file) return std::unexpected(*keep_file);
  if (auto d = make_dirs(path.parent_path()); !d) return d;
  auto text = json::try_dump_pretty(root);
  if (!text) return io_error(IoKind::Other, fmt::format("{}: {}", path.string(), text.error()));
  return atomic::write_atomic(path, *text);
}

}  // namespace kov::storefile
