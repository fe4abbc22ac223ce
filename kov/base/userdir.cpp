/*
 * Works out the path of a per-user runtime directory and vets a directory through lstat, answering
 * with the first test that fails as a Fault.
 */
#include "kov/base/userdir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "kov/base/env.hpp"
#include "kov/base/fd.hpp"

namespace kov::userdir {

std::string runtime_dir() {
  if (auto xdg = env::get_nonempty("XDG_RUNTIME_DIR"); xdg && (*xdg)[0] == '/') {
    std::string d = *xdg;
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    // The loop above stops at one character, so an all-slash value ends as "/" and needs its own
    // case to avoid "//kov-core".
    return d == "/" ? "/kov-core" : d + "/kov-core";
  }
  return fmt::format("/tmp/kov-core-{}", ::geteuid());
}

std::expected<void, Fault> ensure_private(const std::string& dir, bool create) {
  using Kind = Fault::Kind;
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT || !create) return std::unexpected(Fault{Kind::StatFailed, errno});
    // Made 0700 whatever the umask: under umask 0277 mkdir alone gives 0500, which passes
    // the check below and then refuses the owner's own socket files.
    if (auto made = fdio::make_private_dir(dir); !made) {
      return std::unexpected(Fault{Kind::CreateFailed, made.error().os_code});
    }
    // Read again after creation, so the tests below judge what now stands at the path; lstat does
    // not follow a link, so a link fails S_ISDIR.
    if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(Fault{Kind::StatFailed, errno});
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(Fault{Kind::NotDirectory});
  if (st.st_uid != ::geteuid()) return std::unexpected(Fault{Kind::ForeignOwner, 0, st.st_uid});
  if ((st.st_mode & 077) != 0) return std::unexpected(Fault{Kind::OpenToOthers, 0, st.st_uid, st.st_mode & 07777});
  return {};
}

}  // namespace kov::userdir
