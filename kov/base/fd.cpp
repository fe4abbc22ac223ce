#include "kov/base/fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <stdexcept>
#include <thread>

namespace kov {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace fdio {

namespace {

Status write_every(int fd, std::span<const uint8_t> data, std::string_view what) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_fail(errno, what);
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

Status write_all(int fd, std::span<const uint8_t> data) { return write_every(fd, data, "write"); }

Status write_fd(int fd, const std::string& path, std::string_view bytes) {
  return write_every(fd, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), "write " + path);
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

namespace {

// A name that exists when the exclusive create looks and is gone when the plain open
// looks (removed in between) is tried again, this many rounds; the last open is then
// made as asked, without the exclusive try (a dangling link, when O_NOFOLLOW is not
// given, is followed and its target created, as the open asked for).
constexpr int kCreateRounds = 4;

int open_raw(const std::string& path, int flags, unsigned mode) {
  return ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, static_cast<mode_t>(mode));
}

// Pauses between tries of a lock held elsewhere: from 1 ms, doubling up to 16 ms. A
// watch on the file (below) ends a pause as soon as a holder closes it, so the pauses
// only cover a lock let go without a close, or a watch that could not be made.
constexpr std::chrono::milliseconds kLockFirstPause{1};
constexpr std::chrono::milliseconds kLockMaxPause{16};

// An inotify descriptor that becomes readable when any descriptor of the file open at
// `fd` is closed (closing is how a holder lets go of a flock), or none when no watch can
// be made (no /proc, the inotify limits reached): the waiter then only polls.
UniqueFd watch_closes(int fd) {
  UniqueFd in(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!in) return in;
  // The descriptor's own file, whatever stands at its name by now.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::inotify_add_watch(in.get(), self.c_str(), IN_CLOSE) < 0) return UniqueFd();
  return in;
}

// Waits up to `pause` for an event on `watch` (or sleeps, without one), then drains it.
void wait_for_close(const UniqueFd& watch, std::chrono::milliseconds pause) {
  if (!watch) {
    std::this_thread::sleep_for(pause);
    return;
  }
  pollfd p{watch.get(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(pause.count())) > 0) {
    alignas(inotify_event) char buf[4096];
    while (::read(watch.get(), buf, sizeof buf) > 0) {
    }
  }
}

}  // namespace

Result<UniqueFd> open_regular(const std::string& path, int flags, unsigned mode) {
  UniqueFd fd;
  bool created = false;
  if ((flags & O_CREAT) == 0 || (flags & O_EXCL) != 0) {
    fd.reset(open_raw(path, flags, mode));
    created = fd && (flags & O_CREAT) != 0;
  } else {
    for (int round = 1;; ++round) {
      if (round == kCreateRounds) {
        fd.reset(open_raw(path, flags, mode));
        break;
      }
      fd.reset(open_raw(path, flags | O_EXCL, mode));
      if (fd) {
        created = true;
        break;
      }
      if (errno != EEXIST) break;
      fd.reset(open_raw(path, flags & ~O_CREAT, mode));
      if (fd || errno != ENOENT) break;
    }
  }
  auto not_regular = [&] { return std::unexpected(IoError{IoKind::Other, path + ": not a regular file", EINVAL}); };
  // A FIFO opened for writing without a reader, or a socket file.
  if (!fd && errno == ENXIO) return not_regular();
  if (!fd) return errno_fail(errno, path);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return errno_fail(errno, path);
  if (S_ISDIR(st.st_mode)) return errno_fail(EISDIR, path);
  if (!S_ISREG(st.st_mode)) return not_regular();
  // The open took the umask off `mode`; a file of ours has the mode its creator names.
  if (created && ::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return errno_fail(errno, path);
  if ((flags & O_NONBLOCK) == 0) {
    if (auto cleared = set_nonblocking(fd.get(), false); !cleared) return std::unexpected(cleared.error());
  }
  return fd;
}

Result<bool> make_private_dir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0) {
    if (errno == EEXIST) return false;
    return errno_fail(errno, path);
  }
  // Nobody else can have swapped the new directory meanwhile without write access to
  // its parent.
  if (::chmod(path.c_str(), 0700) != 0) return errno_fail(errno, path);
  return true;
}

Status lock_exclusive(int fd, const std::string& path, std::chrono::milliseconds bound) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + bound;
  std::chrono::milliseconds pause = kLockFirstPause;
  UniqueFd watch;
  bool watched = false;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return errno_fail(errno, "lock " + path);
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      return std::unexpected(
          IoError{IoKind::TimedOut, "lock " + path + ": another process holds it; gave up waiting", EWOULDBLOCK});
    }
    // Made after the first refusal: a close between that refusal and the watch is met by
    // the next try, at most one pause later.
    if (!watched) {
      watch = watch_closes(fd);
      watched = true;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    wait_for_close(watch, std::min(pause, left));
    pause = std::min(pause * 2, kLockMaxPause);
  }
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
