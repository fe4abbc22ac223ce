#include "kov/store/nofollow.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace kov::nofollow {

bool is_link(const std::filesystem::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

IoError link_error(const std::filesystem::path& path) {
  IoError e = errno_error(ELOOP, path.string());
  e.text = path.string() + " is a symbolic link";
  return e;
}

IoError linked_error(const std::filesystem::path& path) {
  IoError e = errno_error(EMLINK, path.string());
  e.text = path.string() + " has more than one link";
  return e;
}

Result<UniqueFd> open_single_link(const std::filesystem::path& path, int flags, unsigned mode) {
  auto opened = open(path, flags, mode);
  if (!opened) return opened;
  struct stat st{};
  if (::fstat(opened->get(), &st) != 0) return errno_fail(errno, path.string());
  if (st.st_nlink > 1) return std::unexpected(linked_error(path));
  return opened;
}

Result<UniqueFd> open(const std::filesystem::path& path, int flags, unsigned mode) {
  auto opened = fdio::open_regular(path.string(), flags | O_NOFOLLOW, mode);
  if (!opened && opened.error().os_code == ELOOP && is_link(path)) return std::unexpected(link_error(path));
  return opened;
}

}  // namespace kov::nofollow
