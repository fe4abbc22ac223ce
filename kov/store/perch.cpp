#include "kov/store/perch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "kov/base/diag.hpp"
#include "kov/base/env.hpp"
#include "kov/base/fd.hpp"
#include "kov/base/text.hpp"
#include "kov/store/atomic.hpp"

namespace kov::perch {
namespace fs = std::filesystem;

namespace {
// A variable that is set, valid UTF-8 and not empty; anything else counts as unset.
std::optional<std::string> usable(std::string_view name) {
  auto v = env::get_nonempty(name);
  if (!v || !text::is_utf8(*v)) return std::nullopt;
  return v;
}
}  // namespace

fs::path home_dir() {
  if (auto h = usable("KOV_HOME")) return fs::path(*h);
  return default_home_dir();
}

fs::path default_home_dir() {
  if (auto xdg = usable("XDG_DATA_HOME")) return fs::path(*xdg) / "kov-core";
  auto home = env::get("HOME");
  if (!home || !text::is_utf8(*home)) {
    diag::line("XDG_DATA_HOME or HOME must be set");
    std::abort();
  }
  return fs::path(*home) / ".local" / "share" / "kov-core";
}

fs::path identity_dir() { return home_dir() / "identity"; }
fs::path epoch_path() { return identity_dir() / "epoch"; }
fs::path roster_path() { return identity_dir() / "roster.json"; }
fs::path subnet_path() { return identity_dir() / "subnet.json"; }
fs::path owlery_dir() { return home_dir() / "owlery"; }

bool is_worker_name(std::string_view name) {
  size_t at = name.rfind("-w");
  if (at == std::string_view::npos || at == 0) return false;
  std::string_view digits = name.substr(at + 2);
  if (digits.empty()) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  return true;
}

InstanceKind instance_kind(std::string_view name) {
  if (is_worker_name(name)) return InstanceKind::Worker;
  if (name.size() > 7 && name.ends_with("-psyche")) return InstanceKind::Psyche;
  return InstanceKind::Plain;
}

std::optional<std::string> parent_instance_name(std::string_view name, InstanceKind kind) {
  switch (kind) {
    case InstanceKind::Plain:
      return std::nullopt;
    case InstanceKind::Psyche:
      if (!name.ends_with("-psyche")) return std::nullopt;
      return std::string(name.substr(0, name.size() - 7));
    case InstanceKind::Worker:
      if (!is_worker_name(name)) return std::nullopt;
      return std::string(name.substr(0, name.rfind("-w")));
  }
  return std::nullopt;
}

bool is_valid_instance_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  bool letter = (name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z');
  if (name.size() >= 2 && letter && name[1] == ':') return false;
  return true;
}

std::optional<fs::path> instance_dir_in(const fs::path& owlery, std::string_view name,
                                        std::optional<std::string_view> parent) {
  if (!is_valid_instance_name(name)) return std::nullopt;
  InstanceKind kind = instance_kind(name);
  if (kind == InstanceKind::Plain) return owlery / std::string(name);
  std::string p = parent ? std::string(*parent) : parent_instance_name(name, kind).value_or("");
  if (!is_valid_instance_name(p)) return std::nullopt;
  return owlery / p / "nested" / std::string(name);
}

std::optional<fs::path> instance_dir(std::string_view name, std::optional<std::string_view> parent) {
  return instance_dir_in(owlery_dir(), name, parent);
}

Status make_private_dirs(const fs::path& dir) {
  if (dir.empty()) return {};
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return errno_fail(ENOTDIR, dir.string());
  }
  if (dir.has_relative_path() && dir.parent_path() != dir) {
    if (auto up = make_private_dirs(dir.parent_path()); !up) return up;
  }
  // Made by another creator meanwhile (false), or a dangling link: what uses the
  // directory then says what is wrong with it.
  auto made = fdio::make_private_dir(dir.string());
  if (!made) return std::unexpected(std::move(made.error()));
  return {};
}

fs::path deepest_file(const fs::path& home) {
  const fs::path identity = home / "identity";
  fs::path deepest;
  for (std::string_view name : {"epoch", "roster.json", "subnet.json", "peer-addrs.json", "attachment.json",
                                "machine-id"}) {
    for (fs::path made : {identity / name, atomic::temp_path_for(identity / name)}) {
      if (made.native().size() > deepest.native().size()) deepest = std::move(made);
    }
  }
  return deepest;
}

Status check_home(const fs::path& home) {
  // An empty name is no file; taken as it stands it would be the current directory for
  // some of the home's users and the default home for others.
  if (home.empty()) return errno_fail(ENOENT, "\"\"");
  const std::string named = home.string();
  // A path of PATH_MAX bytes or more, the terminating NUL included, is refused by every
  // call that takes it: the home's files that do not fit could never be read or saved.
  if (deepest_file(home).native().size() >= PATH_MAX) return errno_fail(ENAMETOOLONG, named);
  struct stat st{};
  if (::stat(home.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return errno_fail(ENOTDIR, named);
    // Every file of the home is reached through it. The access asked for is this
    // process's own (effective ids), so root, which may search any directory, passes.
    if (::faccessat(AT_FDCWD, home.c_str(), X_OK, AT_EACCESS) != 0) return errno_fail(errno, named);
    return {};
  }
  // A loop of links, a directory above that may not be searched, a file above (ENOTDIR):
  // nothing below can be reached.
  if (errno != ENOENT) return errno_fail(errno, named);
  // Missing: make_private_dirs will make it and every missing level above, each in the
  // level above it, so the nearest existing level must be a directory this process may
  // search and write. A name that lstat finds where stat finds nothing is a link that
  // leads nowhere, through which mkdir makes nothing.
  for (fs::path level = home;;) {
    if (::lstat(level.c_str(), &st) == 0) return errno_fail(ENOENT, named);
    fs::path up = level.parent_path();
    if (up.empty()) up = level.is_absolute() ? level.root_path() : fs::path(".");
    if (up == level) return errno_fail(ENOENT, named);  // nothing above it exists
    if (::stat(up.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return errno_fail(ENOTDIR, named);
      if (::faccessat(AT_FDCWD, up.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return errno_fail(errno, named);
      return {};
    }
    if (errno != ENOENT) return errno_fail(errno, named);
    level = std::move(up);
  }
}

}  // namespace kov::perch
