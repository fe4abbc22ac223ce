// Owning file descriptor and small I/O helpers.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "kov/base/result.hpp"

namespace kov {

// Closes the descriptor when dropped. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

namespace fdio {

// Opens `path` with `flags` (O_CLOEXEC and O_NOCTTY are added; `mode` when creating) and
// returns the descriptor only when it is a regular file. A file the open creates has
// exactly `mode`, whatever the umask (it is set again on the new descriptor); a file that
// existed keeps its mode. With O_CREAT and no O_EXCL the open first tries to create the
// file exclusively, so that it knows which of the two it met. The open cannot block, whatever
// has taken the name: it is made with O_NONBLOCK, so a FIFO opens at once (or, for
// writing without a reader, fails with ENXIO), and O_NONBLOCK is cleared again unless
// `flags` ask for it. Anything but a regular file is refused: a directory with EISDIR,
// anything else (FIFO, socket, device) with "<path>: not a regular file" (os code
// EINVAL). Every store file is opened through here, so that a special file in its place
// reads as an unreadable file instead of hanging its reader.
Result<UniqueFd> open_regular(const std::string& path, int flags, unsigned mode = 0);

// Creates the directory `path` with mode 0700 exactly, whatever the umask (mkdir takes
// the umask off, which can lock the owner out: 0500 under umask 0277; the new directory
// is set to 0700 itself). True when it was made here, false when the name existed
// already (whatever stands there: the caller checks what it uses); else the error of
// mkdir or chmod, naming `path`.
Result<bool> make_private_dir(const std::string& path);

// Takes an exclusive flock(2) on `fd` (the open file `path`), waiting at most `bound`
// while another open file description holds it (another process's, or another open of
// the same file here): the lock is tried without blocking, and tried again as soon as
// a descriptor of the file is closed (an inotify watch), else after a short pause (at
// most 16 ms). At the bound: TimedOut "lock <path>: another process holds it; gave up
// waiting", os code EWOULDBLOCK. A bound of zero tries once.
Status lock_exclusive(int fd, const std::string& path, std::chrono::milliseconds bound);

// Writes every byte, retrying on EINTR and short writes. Sockets should be written with
// send(MSG_NOSIGNAL) instead (see write_all_socket).
Status write_all(int fd, std::span<const uint8_t> data);
inline Status write_all(int fd, std::string_view s) {
  return write_all(fd, std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}
// write_all into the open file `fd`, whose error names `path`: "write <path>: <strerror>"
// (a full disk: "write <path>: No space left on device"). For files, so that a failed
// save or append says which file it failed on.
Status write_fd(int fd, const std::string& path, std::string_view bytes);
// send(2) with MSG_NOSIGNAL until every byte is written.
Status write_all_socket(int fd, std::span<const uint8_t> data);

// Reads exactly data.size() bytes; an end of file before that is an IoKind::Closed error.
Status read_exact(int fd, std::span<uint8_t> data);

// Whole-file helpers. read_file opens with open_regular (so never blocks and refuses a
// special file), fails with NotFound when the file does not exist, and with ENOMEM when
// its content cannot be held in memory. `extra_flags` are added to O_RDONLY (O_NOFOLLOW:
// a link in the file's place fails with ELOOP).
Result<std::string> read_file(const std::string& path, int extra_flags = 0);
// The whole content of the open file `fd`, read from its start whatever its offset (which
// it leaves as it was); `path` names it in errors. ENOMEM as read_file.
Result<std::string> read_fd(int fd, const std::string& path);

// Sets or clears O_NONBLOCK.
Status set_nonblocking(int fd, bool on);

}  // namespace fdio
}  // namespace kov
