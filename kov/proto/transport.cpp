/*
 * Carries the local protocol over Unix stream sockets named by a file in the user's runtime
 * directory. listen and connect turn a name into a checked path and a socket, and accept lets
 * through only peers with the process's own effective uid. A connection becomes a LocalStream
 * whose receive and send halves share one descriptor, so one thread can block in a read while
 * another writes or shuts the connection down. send_hello writes the opening frame, and read_hello
 * checks its kind, content and role.
 */
#include "kov/proto/transport.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "kov/base/text.hpp"
#include "kov/base/userdir.hpp"

namespace kov {
namespace {

// Reads smaller than this go through the receive buffer; larger ones go straight into
// the caller's memory.
constexpr size_t kRecvBuffer = 64 * 1024;

// How long accepting waits before it tries again when the process is out of descriptors.
constexpr std::chrono::milliseconds kAcceptRetry{20};

// Returns after one successful recv, which may bring fewer than n bytes. n must not be zero: recv
// would then return 0, which is taken here as the end of the stream.
Status recv_some(int fd, uint8_t* p, size_t n, size_t& got) {
  for (;;) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno_fail(errno, "recv");
    }
    if (r == 0) return io_error(IoKind::Closed, "unexpected end of file");
    got = static_cast<size_t>(r);
    return {};
  }
}

}  // namespace

// Serves small reads from buf_, where pos_ to end_ is what was received and not yet handed out. If
// a 4-byte prefix and a 100-byte body arrive together, the first call receives 104 bytes, copies 4
// and leaves pos_ at 4 and end_ at 104; the second needs no system call. Bytes copied before a
// failure count as consumed.
Status RecvHalf::read_exact(std::span<uint8_t> out) {
  if (!sock_) return io_error(IoKind::Closed, "recv: connection already closed");
  size_t done = std::min(out.size(), end_ - pos_);
  if (done > 0) std::memcpy(out.data(), buf_.data() + pos_, done);  // buf_ may still be empty (null)
  pos_ += done;
  while (done < out.size()) {
    const size_t want = out.size() - done;
    size_t got = 0;
    // The buffer is drained by now, since the copy above took all it had, so receiving straight
    // into the caller's memory cannot overtake buffered bytes.
    if (want >= kRecvBuffer) {
      if (auto s = recv_some(sock_->fd.get(), out.data() + done, want, got); !s) return s;
      done += got;
      continue;
    }
    if (buf_.size() < kRecvBuffer) buf_.resize(kRecvBuffer);
    if (auto s = recv_some(sock_->fd.get(), buf_.data(), buf_.size(), got); !s) return s;
    const size_t take = std::min(want, got);
    std::memcpy(out.data() + done, buf_.data(), take);
    done += take;
    pos_ = take;
    end_ = got;
  }
  return {};
}

Status SendHalf::write_all(std::span<const uint8_t> buf) {
  if (!sock_) return io_error(IoKind::Closed, "send: connection already closed");
  return fdio::write_all_socket(sock_->fd.get(), buf);
}

// Sends the parts in order as if they were one buffer, without joining them. Say they have 4 and
// 100 bytes and the kernel takes 50: the first part is used up and 46 bytes count against the
// second, so next is 1 and skip is 46. The following round offers the remaining 54.
Status SendHalf::write_all_parts(std::span<const std::span<const uint8_t>> parts) {
  if (!sock_) return io_error(IoKind::Closed, "send: connection already closed");
  constexpr size_t kMaxIov = 64;
  size_t next = 0;   // the first part not yet handed to sendmsg in full
  size_t skip = 0;   // bytes of parts[next] already sent
  while (next < parts.size()) {
    iovec iov[kMaxIov];
    size_t n = 0;
    // Empty parts take no slot, and skip applies only to the part where the last send stopped.
    // Parts beyond the 64 slots wait for a later round.
    for (size_t i = next; i < parts.size() && n < kMaxIov; ++i) {
      const size_t off = i == next ? skip : 0;
      if (parts[i].size() == off) continue;
      iov[n++] = iovec{const_cast<uint8_t*>(parts[i].data()) + off, parts[i].size() - off};
    }
    if (n == 0) break;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n;
    ssize_t sent = ::sendmsg(sock_->fd.get(), &msg, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return errno_fail(errno, "send");
    }
    auto left = static_cast<size_t>(sent);
    while (next < parts.size() && left >= parts[next].size() - skip) {
      left -= parts[next].size() - skip;
      skip = 0;
      ++next;
    }
    // Added, not assigned: a large part can take several sends, and skip counts them all.
    skip += left;
  }
  return {};
}

// Sends what the socket takes at once and returns that count, which can be less than buf.size()
// and is 0 when the socket is full; the rest is left to the caller. MSG_DONTWAIT affects this call
// only, so write_all_parts on the same socket still waits.
Result<size_t> SendHalf::write_now(std::span<const uint8_t> buf) {
  if (!sock_) return io_error(IoKind::Closed, "send: connection already closed");
  for (;;) {
    ssize_t n = ::send(sock_->fd.get(), buf.data(), buf.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
    return errno_fail(errno, "send");
  }
}

void SendHalf::shutdown() {
  // Shuts down rather than closes: a thread blocked in recv on the other half wakes up, and the
  // descriptor number cannot be reused while that half still holds it.
  if (sock_) ::shutdown(sock_->fd.get(), SHUT_RDWR);
}

LocalStream::LocalStream(UniqueFd fd) {
  auto sock = std::make_shared<transport_detail::Socket>(transport_detail::Socket{std::move(fd)});
  recv_ = RecvHalf(sock);
  send_ = SendHalf(std::move(sock));
}

std::pair<RecvHalf, SendHalf> LocalStream::split() && { return {std::move(recv_), std::move(send_)}; }

LocalListener::~LocalListener() {
  if (!fd_) return;
  struct stat st{};
  // The path may by now belong to a newer listener, so the file is removed only if its device and
  // inode are those recorded by listen.
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
}

void LocalListener::shutdown() {
  // On Linux this wakes a blocked accept4 with EINVAL, which accept does not retry, so its loop
  // ends with an error.
  if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
}

Result<LocalStream> LocalListener::accept() {
  const uid_t me = ::geteuid();
  for (;;) {
    int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors or kernel memory for the moment: the peer waits in the backlog
      // until the end of another connection frees what its socket needs. Failing here would
      // end the accept loop for good while the socket file still takes connections.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(kAcceptRetry);
        continue;
      }
      return errno_fail(errno, fmt::format("accept {}", path_));
    }
    UniqueFd conn(fd);
    const int sndbuf = kSendBuffer;
    (void)::setsockopt(conn.get(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);  // a smaller one still works
    struct ucred cred{};
    socklen_t len = sizeof cred;
    // SO_PEERCRED reports the uid the kernel recorded, not one the peer claims. A failed or short
    // answer counts as a stranger.
    if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred ||
        cred.uid != me)
      continue;  // a stranger: closed without a word
    return LocalStream(std::move(conn));
  }
}

namespace {

// A "/" would lead out of the directory, and a NUL would cut the path short where the kernel reads
// it.
bool valid_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The directory must be ours alone: a directory (not a link to one), owned by our uid,
// with no access for group or others.
Status ensure_dir(const std::string& dir, bool create) {
  auto ok = userdir::ensure_private(dir, create);
  if (ok) return {};
  const userdir::Fault& f = ok.error();
  switch (f.kind) {
    case userdir::Fault::Kind::StatFailed:
      return errno_fail(f.err, fmt::format("local socket directory {}", dir));
    case userdir::Fault::Kind::CreateFailed:
      return errno_fail(f.err, fmt::format("create local socket directory {}", dir));
    case userdir::Fault::Kind::NotDirectory:
      return io_error(IoKind::PermissionDenied, fmt::format("local socket directory {} is not a directory", dir));
    case userdir::Fault::Kind::ForeignOwner:
      return io_error(IoKind::PermissionDenied, fmt::format("local socket directory {} is owned by uid {}, not {}",
                                                            dir, f.owner, ::geteuid()));
    case userdir::Fault::Kind::OpenToOthers:
      return io_error(IoKind::PermissionDenied,
                      fmt::format("local socket directory {} is open to group or others (mode {:o})", dir, f.mode));
  }
  std::unreachable();
}

sockaddr_un address_of(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The zeroed struct supplies the NUL after the path.
  std::memcpy(addr.sun_path, path.data(), path.size());  // path fits: checked by socket_path
  return addr;
}

Result<UniqueFd> new_socket() {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return errno_fail(errno, "socket");
  return fd;
}

// One connect(2) to `path`; the errno of a failure.
int try_connect(int fd, const std::string& path) {
  auto addr = address_of(path);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(sockaddr_un)) != 0) return errno;
  return 0;
}

}  // namespace

namespace transport {

Result<std::string> socket_path(std::string_view name, bool create) {
  if (!valid_name(name))
    return io_error(IoKind::InvalidData,
                    fmt::format("invalid local socket name {}: it must be one path component "
                                "(not empty, no \"/\" or NUL, not \".\" or \"..\")",
                                text::debug_quote(name)));
  const std::string dir = userdir::runtime_dir();
  std::string path = dir + "/" + std::string(name);
  // The limit leaves a byte for the final NUL: with a sun_path of 108 bytes, as on Linux, the
  // longest path is 107.
  if (path.size() >= sizeof(sockaddr_un{}.sun_path))
    return io_error(IoKind::InvalidData, fmt::format("local socket path {} is too long ({} bytes, at most {})",
                                                     text::debug_quote(path), path.size(),
                                                     sizeof(sockaddr_un{}.sun_path) - 1));
  if (auto s = ensure_dir(dir, create); !s) return std::unexpected(std::move(s.error()));
  return path;
}

Result<LocalListener> listen(std::string_view name) {
  auto path = socket_path(name, /*create=*/true);
  if (!path) return std::unexpected(std::move(path.error()));
  auto fd = new_socket();
  if (!fd) return std::unexpected(std::move(fd.error()));
  auto addr = address_of(*path);
  auto bind_once = [&] {
    return ::bind(fd->get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(sockaddr_un)) == 0 ? 0 : errno;
  };
  int err = bind_once();
  if (err == EADDRINUSE) {
    // Reclaim the name only from a socket file whose listener is gone.
    struct stat st{};
    if (::lstat(path->c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      auto probe = new_socket();
      if (!probe) return std::unexpected(std::move(probe.error()));
      // Only a refused connection leads to the unlink. If a listener answers, err stays EADDRINUSE
      // and its socket file is left alone. The probe is a separate socket because fd must stay
      // unconnected for the second bind.
      if (try_connect(probe->get(), *path) == ECONNREFUSED && ::unlink(path->c_str()) == 0) err = bind_once();
    }
  }
  if (err != 0) return errno_fail(err, fmt::format("bind {}", *path));
  // The directory already keeps others out; the socket file does as well.
  if (::chmod(path->c_str(), 0600) != 0) return errno_fail(errno, fmt::format("chmod {}", *path));
  // Connections are refused until this call, so none comes in before the mode is narrowed.
  if (::listen(fd->get(), SOMAXCONN) != 0) return errno_fail(errno, fmt::format("listen {}", *path));
  struct stat st{};
  if (::lstat(path->c_str(), &st) != 0) return errno_fail(errno, fmt::format("stat {}", *path));
  return LocalListener(std::move(*fd), std::move(*path), st.st_dev, st.st_ino);
}

Result<LocalStream> connect(std::string_view name) {
  auto path = socket_path(name, /*create=*/false);
  if (!path) return std::unexpected(std::move(path.error()));
  auto fd = new_socket();
  if (!fd) return std::unexpected(std::move(fd.error()));
  if (int err = try_connect(fd->get(), *path); err != 0) return errno_fail(err, fmt::format("connect {}", *path));
  const int sndbuf = kClientSendBuffer;
  (void)::setsockopt(fd->get(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);  // a smaller one still works
  return LocalStream(std::move(*fd));
}

Status send_hello(BlockingWriter& w, Role role) {
  return codec::write_frame(w, Envelope(Hello::wire_kind, json::encode(Hello(role))));
}

// A read error is passed on as it is; a wrong kind, an undecodable payload or a hello that check
// refuses becomes InvalidData. The kind is looked at first, so the payload of another frame is not
// decoded as a Hello.
Result<Hello> read_hello(BlockingReader& r, Role expected) {
  auto env = codec::read_frame(r);
  if (!env) return std::unexpected(std::move(env.error()));
  if (env->kind != Hello::wire_kind)
    return io_error(IoKind::InvalidData, fmt::format("expected hello frame, got kind {}", text::debug_quote(env->kind)));
  auto hello = json::decode<Hello>(env->payload);
  if (!hello) return io_error(IoKind::InvalidData, std::move(hello.error()));
  if (auto ok = hello->check(expected); !ok) return io_error(IoKind::InvalidData, ok.error().message());
  return *hello;
}

}  // namespace transport
}  // namespace kov
