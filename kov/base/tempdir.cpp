/*
 * Makes a uniquely named directory and ties its removal to the life of a TempDir. make does the
 * work and returns errors, and the prefix constructor wraps it and aborts instead. A move hands
 * over the path and the keep flag and leaves the source with an empty path, which remove() takes
 * as nothing to do.
 */
#include "kov/base/tempdir.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "kov/base/env.hpp"

namespace kov {

std::filesystem::path TempDir::root() { return env::get_nonempty("TMPDIR").value_or("/tmp"); }

Result<TempDir> TempDir::make(std::string_view prefix) {
  std::string tmpl = (root() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp writes the chosen name over the X's in place, so it needs a writable, null-terminated
  // copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) return errno_fail(errno, "mkdtemp " + tmpl);
  // Owned before the chmod, so that a failure there removes the directory on return.
  TempDir made(Made{}, std::filesystem::path(buf.data()));
  // mkdtemp takes the umask off 0700 (0500 under umask 0277, where nothing could be made
  // in it); the directory is its owner's alone and usable, whatever the umask.
  if (::chmod(buf.data(), 0700) != 0) return errno_fail(errno, "chmod " + made.str());
  return made;
}

TempDir::TempDir(std::string_view prefix) {
  auto made = make(prefix);
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().text.c_str());
    std::abort();
  }
  *this = std::move(*made);
}

TempDir::TempDir(TempDir&& other) noexcept
    : path_(std::exchange(other.path_, {})), keep_(std::exchange(other.keep_, false)) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    // The directory held so far goes first, unless kept; once path_ is overwritten nothing would
    // remove it.
    remove();
    path_ = std::exchange(other.path_, {});
    keep_ = std::exchange(other.keep_, false);
  }
  return *this;
}

TempDir::~TempDir() { remove(); }

void TempDir::remove() {
  if (keep_ || path_.empty()) return;
  // With ec, filesystem errors are not thrown; this runs in the destructor and in a noexcept move,
  // where an exception would end the program.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  path_.clear();
}

}  // namespace kov
