#include "kov/base/fd.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <stdexcept>

namespace kov {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace fdio {

Status write_all(int fd, std::span<const uint8_t> data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_fail(errno, "write");
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

Status write_all_socket(int fd, std::span<const uint8_t> data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_fail(errno, "send");
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

Status read_exact(int fd, std::span<uint8_t> data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::read(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_fail(errno, "read");
    }
    if (n == 0) return io_error(IoKind::Closed, "unexpected end of file");
    off += static_cast<size_t>(n);
  }
  return {};
}

Result<UniqueFd> open_regular(const std::string& path, int flags, unsigned mode) {
  UniqueFd fd(::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, static_cast<mode_t>(mode)));
  auto not_regular = [&] { return std::unexpected(IoError{IoKind::Other, path + ": not a regular file", EINVAL}); };
  // A FIFO opened for writing without a reader, or a socket file.
  if (!fd && errno == ENXIO) return not_regular();
  if (!fd) return errno_fail(errno, path);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return errno_fail(errno, path);
  if (S_ISDIR(st.st_mode)) return errno_fail(EISDIR, path);
  if (!S_ISREG(st.st_mode)) return not_regular();
  if ((flags & O_NONBLOCK) == 0) {
    if (auto cleared = set_nonblocking(fd.get(), false); !cleared) return std::unexpected(cleared.error());
  }
  return fd;
}

Result<std::string> read_file(const std::string& path, int extra_flags) {
  auto opened = open_regular(path, O_RDONLY | extra_flags);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return read_fd(opened->get(), path);
}

Result<std::string> read_fd(int fd, const std::string& path) {
  // A file too large to hold (a damaged store file, say) fails like any other read:
  // callers treat an unreadable file, they are not ready for an exception.
  try {
    std::string out;
    struct stat st{};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (off_t at = 0;;) {
      ssize_t n = ::pread(fd, buf, sizeof buf, at);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno_fail(errno, path);
      }
      if (n == 0) return out;
      out.append(buf, static_cast<size_t>(n));
      at += n;
    }
  } catch (const std::bad_alloc&) {
    return errno_fail(ENOMEM, path);
  } catch (const std::length_error&) {
    return errno_fail(ENOMEM, path);
  }
}

Status set_nonblocking(int fd, bool on) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0) return errno_fail(errno, "fcntl");
  fl = on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
  if (::fcntl(fd, F_SETFL, fl) < 0) return errno_fail(errno, "fcntl");
  return {};
}

}  // namespace fdio
}  // namespace kov
