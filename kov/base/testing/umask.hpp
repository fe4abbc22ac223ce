// Test support: the process's umask set for one scope.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <string>

namespace kov::testing {

// Sets the umask to `mask` and puts the one before back when dropped. The umask belongs
// to the whole process: hold it only where no other thread creates files.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : before_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(before_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t before_;
};

// The umasks that the modes of created files and directories are checked under: two
// that take the owner's own write or execute bits away, and none at all.
inline constexpr mode_t kTestedUmasks[] = {0277, 0377, 0000};

// The permission bits of `path` (not followed) in octal ("0600"), or "missing" when it
// cannot be seen.
inline std::string mode_of(const char* path) {
  struct stat st{};
  if (::lstat(path, &st) != 0) return "missing";
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return text;
}

}  // namespace kov::testing
