// Local sockets between a broker and its clients, and the hello handshake.
//
// A socket is known by a plain name N, which is the file N of a Unix domain socket in a
// per-user directory: $XDG_RUNTIME_DIR/kov-core/ when that is set (and absolute), else
// /tmp/kov-core-<euid>/. The directory is created with mode 0700 and refused when another
// user owns it or when group or others may use it. N must be one path component (not
// empty, no "/", no NUL, not "." or "..") and the whole path must fit a socket address;
// anything else is refused before anything is created. A listener accepts only peers of
// its own uid (SO_PEERCRED): any other peer is closed without a word. Every descriptor is
// close-on-exec and every send uses MSG_NOSIGNAL.
//
// Handshake: the client sends one "hello" frame whose payload is Hello{1, Brain}; the
// broker reads and tests it before any command and never answers it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kov/base/fd.hpp"
#include "kov/base/result.hpp"
#include "kov/proto/codec.hpp"
#include "kov/proto/frame.hpp"

namespace kov {

namespace transport_detail {
// The socket both halves of one connection share; closed when the last half is dropped.
struct Socket {
  UniqueFd fd;
};
}  // namespace transport_detail

// The receive half of a connection. Used by one thread at a time. Reads are buffered, so
// a frame usually costs one system call; a half never gives back bytes it buffered.
class RecvHalf final : public BlockingReader {
 public:
  RecvHalf() = default;
  Status read_exact(std::span<uint8_t> out) override;

 private:
  friend class LocalStream;
  explicit RecvHalf(std::shared_ptr<transport_detail::Socket> s) : sock_(std::move(s)) {}
  std::shared_ptr<transport_detail::Socket> sock_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

// The send half of a connection. Writes go out whole (short writes and EINTR retried);
// flush has nothing to do. Writers sharing one half must lock around each frame.
class SendHalf final : public BlockingWriter {
 public:
  SendHalf() = default;
  Status write_all(std::span<const uint8_t> buf) override;
  Status flush() override { return {}; }
  // Writes the buffers back to back, all of every one, gathering them into as few
  // system calls as the socket takes.
  Status write_all_parts(std::span<const std::span<const uint8_t>> parts);
  // Sends what the socket takes at once, without waiting for room: the count sent (0 when
  // the socket is full), or the error.
  Result<size_t> write_now(std::span<const uint8_t> buf);

  // Shuts both directions of the socket: the peer sees the end, and a thread blocked
  // reading the other half of this connection wakes with an end of stream.
  void shutdown();

 private:
  friend class LocalStream;
  explicit SendHalf(std::shared_ptr<transport_detail::Socket> s) : sock_(std::move(s)) {}
  std::shared_ptr<transport_detail::Socket> sock_;
};

// A connected duplex stream. Split it to read on one thread while others write.
class LocalStream final : public BlockingReader, public BlockingWriter {
 public:
  // Takes a connected stream socket.
  explicit LocalStream(UniqueFd fd);

  Status read_exact(std::span<uint8_t> out) override { return recv_.read_exact(out); }
  Status write_all(std::span<const uint8_t> buf) override { return send_.write_all(buf); }
  Status flush() override { return {}; }

  // The two halves; bytes already buffered for reading go with the receive half. The
  // socket closes when both halves have been dropped.
  std::pair<RecvHalf, SendHalf> split() &&;

 private:
  RecvHalf recv_;
  SendHalf send_;
};

class LocalListener;
namespace transport {
Result<LocalListener> listen(std::string_view name);
}

// A listening socket. Removes its socket file when dropped, unless the file has been
// replaced by another listener's in the meantime.
class LocalListener {
 public:
  LocalListener(LocalListener&&) noexcept = default;
  LocalListener& operator=(LocalListener&&) noexcept = default;
  ~LocalListener();

  // Blocks until a peer of our own uid connects; peers of other uids are closed at once
  // and not reported. Fails only when accepting itself fails; a process that is out of
  // descriptors (or kernel memory) for the moment waits until it has them again, the peer
  // kept in the backlog meanwhile. The accepted socket gets a
  // send buffer of kSendBuffer bytes (or the most the system grants), so that a burst of
  // output frames to a client that reads promptly does not have to wait for it.
  static constexpr int kSendBuffer = 2 * 1024 * 1024;
  Result<LocalStream> accept();

  // Shuts the listening socket down: an accept() blocked on another thread returns with
  // an error, and so does every later one. The socket stays open, and its file in place,
  // until the listener is dropped. Safe to call while another thread accepts.
  void shutdown();

  const std::string& path() const { return path_; }

 private:
  friend Result<LocalListener> transport::listen(std::string_view name);
  LocalListener(UniqueFd fd, std::string path, dev_t dev, ino_t ino)
      : fd_(std::move(fd)), path_(std::move(path)), dev_(dev), ino_(ino) {}
  UniqueFd fd_;
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

}  // namespace kov

namespace kov::transport {

// The file path of the socket called `name`, after checking the name and, when it
// exists, the per-user directory. With create, a missing directory is created (0700).
Result<std::string> socket_path(std::string_view name, bool create);

// Binds the socket called `name`. A socket file left behind by a listener that is gone
// (connecting to it is refused) is replaced; a live listener's name is refused.
Result<LocalListener> listen(std::string_view name);

// One connection attempt to the socket called `name`; no retry. The socket gets a send
// buffer of kClientSendBuffer bytes (or the most the system grants): a client streaming
// commands (a run of "net-stream-send"s, each a frame of ~87 KB) then keeps several frames
// ahead of the broker's reader instead of the system default's two, so that neither side
// sleeps until the other has caught up.
inline constexpr int kClientSendBuffer = 2 * 1024 * 1024;
Result<LocalStream> connect(std::string_view name);

// Writes the hello frame for `role` (Hello::new wrapped as kind "hello").
Status send_hello(BlockingWriter& w, Role role);

// Reads the first frame and tests it as a hello from a peer in role `expected`. Errors:
// the codec's unchanged; invalid data "expected hello frame, got kind {}" (kind quoted),
// the decoder's text, or the HelloRejection's message.
Result<Hello> read_hello(BlockingReader& r, Role expected);

}  // namespace kov::transport
