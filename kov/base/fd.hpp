// Owning file descriptor and small I/O helpers.
#pragma once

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
// returns the descriptor only when it is a regular file. The open cannot block, whatever
// has taken the name: it is made with O_NONBLOCK, so a FIFO opens at once (or, for
// writing without a reader, fails with ENXIO), and O_NONBLOCK is cleared again unless
// `flags` ask for it. Anything but a regular file is refused: a directory with EISDIR,
// anything else (FIFO, socket, device) with "<path>: not a regular file" (os code
// EINVAL). Every store file is opened through here, so that a special file in its place
// reads as an unreadable file instead of hanging its reader.
Result<UniqueFd> open_regular(const std::string& path, int flags, unsigned mode = 0);

// Writes every byte, retrying on EINTR and short writes. Sockets should be written with
// send(MSG_NOSIGNAL) instead (see write_all_socket).
Status write_all(int fd, std::span<const uint8_t> data);
inline Status write_all(int fd, std::string_view s) {
  return write_all(fd, std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}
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
