#include "kov/proto/transport.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kov/base/env.hpp"
#include "kov/base/tempdir.hpp"
#include "kov/proto/testing/streams.hpp"

namespace kov {
namespace {

namespace fs = std::filesystem;

class Transport : public ::testing::Test {
 protected:
  TempDir tmp{"kov-transport"};
  env::ScopedVar xdg{"XDG_RUNTIME_DIR", tmp.str()};
  fs::path dir() const { return tmp.path() / "kov-core"; }
};

sockaddr_un unix_addr(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  return addr;
}

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

Envelope msg_like(uint64_t i) { return Envelope("output", json::Value{{"seq", i}, {"pad", std::string(i * 97, 'x')}}); }

TEST_F(Transport, HelloThenFramesBothWays) {
  auto listener = transport::listen("broker-1");
  ASSERT_TRUE(listener.has_value()) << listener.error().text;
  EXPECT_EQ(listener->path(), (dir() / "broker-1").string());
  EXPECT_EQ(mode_of(dir()), 0700u);
  EXPECT_EQ(mode_of(dir() / "broker-1"), 0600u);

  auto client = transport::connect("broker-1");
  ASSERT_TRUE(client.has_value()) << client.error().text;
  ASSERT_TRUE(transport::send_hello(*client, Role::Brain).has_value());
  ASSERT_TRUE(codec::write_frame(*client, Envelope("sessions", nullptr)).has_value());

  auto conn = listener->accept();
  ASSERT_TRUE(conn.has_value());
  auto [rx, tx] = std::move(*conn).split();
  auto hello = transport::read_hello(rx, Role::Brain);
  ASSERT_TRUE(hello.has_value()) << hello.error().text;
  EXPECT_EQ(*hello, Hello(Role::Brain));

  // The send half works from another thread while this one reads.
  std::thread writer([tx = std::move(tx)]() mutable {
    for (uint64_t i = 0; i < 200; ++i) ASSERT_TRUE(codec::write_frame(tx, msg_like(i)).has_value());
  });
  auto cmd = codec::read_frame(rx);
  ASSERT_TRUE(cmd.has_value());
  EXPECT_EQ(cmd->kind, "sessions");
  for (uint64_t i = 0; i < 200; ++i) {
    auto env = codec::read_frame(*client);
    ASSERT_TRUE(env.has_value()) << env.error().text;
    EXPECT_EQ(*env, msg_like(i));
  }
  writer.join();
  // The writer thread dropped the send half and this thread still holds the receive half:
  // the socket stays open until both are gone.
  ASSERT_TRUE(codec::write_frame(*client, Envelope("kill", nullptr)).has_value());
  EXPECT_EQ(codec::read_frame(rx)->kind, "kill");
}

// A client that streams commands runs ahead of a broker that is busy with the one before:
// its socket takes a dozen ~87 KB "net-stream-send" frames before a write has to wait.
TEST_F(Transport, ClientQueuesMegabytesBeforeItWaits) {
  auto listener = transport::listen("broker-1");
  ASSERT_TRUE(listener.has_value()) << listener.error().text;
  auto client = transport::connect("broker-1");
  ASSERT_TRUE(client.has_value()) << client.error().text;
  auto server = listener->accept();  // accepted, never read
  ASSERT_TRUE(server.has_value()) << server.error().text;
  auto [rx, tx] = std::move(*client).split();
  const std::vector<uint8_t> frame(87 * 1024, 'x');
  size_t queued = 0;
  for (;;) {
    auto n = tx.write_now(frame);
    ASSERT_TRUE(n.has_value()) << n.error().text;
    if (*n == 0) break;
    queued += *n;
    ASSERT_LT(queued, size_t{64} << 20);  // the socket must fill up at some point
  }
  EXPECT_GE(queued, size_t{1} << 20);
}

TEST_F(Transport, RefusedHelloClosesWithoutAWord) {
  auto listener = transport::listen("b");
  ASSERT_TRUE(listener.has_value());
  auto client = transport::connect("b");
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE(codec::write_frame(*client, Envelope("spawn", nullptr)).has_value());
  {
    auto conn = listener->accept();
    ASSERT_TRUE(conn.has_value());
    auto hello = transport::read_hello(*conn, Role::Brain);
    ASSERT_FALSE(hello.has_value());
    EXPECT_EQ(hello.error().text, R"(expected hello frame, got kind "spawn")");
  }
  auto next = codec::read_frame(*client);
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().kind, IoKind::Closed);
}

TEST_F(Transport, NamesMustBeOneComponentThatFits) {
  for (std::string name : {std::string("a/b"), std::string(".."), std::string("."), std::string(""),
                           std::string("/abs"), std::string("x\0y", 3), std::string(200, 'n')}) {
    auto l = transport::listen(name);
    ASSERT_FALSE(l.has_value()) << name;
    EXPECT_EQ(l.error().kind, IoKind::InvalidData) << name;
    auto c = transport::connect(name);
    ASSERT_FALSE(c.has_value()) << name;
    EXPECT_EQ(c.error().kind, IoKind::InvalidData) << name;
    EXPECT_FALSE(fs::exists(dir())) << name;
  }
  EXPECT_EQ(transport::listen("..").error().text,
            "invalid local socket name \"..\": it must be one path component "
            "(not empty, no \"/\" or NUL, not \".\" or \"..\")");
  EXPECT_TRUE(transport::listen("...").has_value());
}

TEST_F(Transport, DirectoryMustBeOursAlone) {
  ASSERT_EQ(::mkdir(dir().c_str(), 0700), 0);
  ASSERT_EQ(::chmod(dir().c_str(), 0750), 0);
  auto l = transport::listen("n");
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().kind, IoKind::PermissionDenied);
  EXPECT_NE(l.error().text.find("open to group or others"), std::string::npos) << l.error().text;
  EXPECT_EQ(transport::connect("n").error().kind, IoKind::PermissionDenied);

  ASSERT_EQ(::chmod(dir().c_str(), 0700), 0);
  ASSERT_EQ(::chown(dir().c_str(), 65534, 65534), 0);
  if (::geteuid() == 65534) GTEST_SKIP();
  EXPECT_EQ(transport::listen("n").error().kind, IoKind::PermissionDenied);

  fs::remove(dir());
  fs::create_directory(tmp.path() / "elsewhere");
  fs::create_directory_symlink(tmp.path() / "elsewhere", dir());
  l = transport::listen("n");
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().text, fmt::format("local socket directory {} is not a directory", dir().string()));
}

TEST_F(Transport, FallsBackToTmpPerUser) {
  env::ScopedVar unset("XDG_RUNTIME_DIR", std::nullopt);
  auto p = transport::socket_path("n", /*create=*/true);
  ASSERT_TRUE(p.has_value()) << p.error().text;
  EXPECT_EQ(*p, fmt::format("/tmp/kov-core-{}/n", ::geteuid()));
  env::ScopedVar relative("XDG_RUNTIME_DIR", "relative/dir");
  EXPECT_EQ(*transport::socket_path("n", true), *p);
}

TEST_F(Transport, StaleSocketIsReclaimedLiveOneIsNot) {
  ASSERT_TRUE(transport::socket_path("s", true).has_value());
  const std::string path = (dir() / "s").string();
  {
    // A listener that died without removing its file.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un addr = unix_addr(path);
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  }
  ASSERT_TRUE(fs::exists(path));
  auto first = transport::listen("s");
  ASSERT_TRUE(first.has_value()) << first.error().text;
  auto second = transport::listen("s");
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(transport::connect("s").has_value());  // the first is still there

  // A name taken by something that is not a socket is left alone.
  fs::create_directory(dir() / "plain");
  EXPECT_FALSE(transport::listen("plain").has_value());
  EXPECT_TRUE(fs::exists(dir() / "plain"));
}

TEST_F(Transport, DroppedListenerRemovesItsFileAndConnectTriesOnce) {
  { ASSERT_TRUE(transport::listen("gone").has_value()); }
  EXPECT_FALSE(fs::exists(dir() / "gone"));
  auto c = transport::connect("gone");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().kind, IoKind::NotFound);
  EXPECT_EQ(transport::connect("never-made").error().kind, IoKind::NotFound);
}

// A process out of descriptors for a moment (a burst of clients) does not stop accepting:
// the connection waits until a descriptor is free again and is then accepted.
TEST_F(Transport, AcceptWaitsOutAMomentWithoutDescriptors) {
  auto listener = transport::listen("crowded");
  ASSERT_TRUE(listener.has_value());
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<UniqueFd> filler;
  for (;;) {
    UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!fd) break;
    filler.push_back(std::move(fd));
  }
  ASSERT_EQ(errno, EMFILE);
  filler.pop_back();  // room for the client's socket and nothing more
  auto client = transport::connect("crowded");
  ASSERT_TRUE(client.has_value()) << client.error().text;

  std::optional<Result<LocalStream>> accepted;
  std::thread acceptor([&] { accepted = listener->accept(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // accepting meets EMFILE meanwhile
  filler.clear();
  acceptor.join();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(accepted.has_value());
  EXPECT_TRUE(accepted->has_value()) << accepted->error().text;
}

// Waits for a child for at most five seconds; its exit status, or -1.
int wait_child(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

constexpr uid_t kStranger = 65534;

// In a child: enters `dir` while still root, then becomes the stranger, who reaches what
// lies below `dir` from there (by a relative name, or through "/proc/self/cwd" where a
// path must be absolute) whoever may pass the directories above it: TMPDIR may be its
// owner's alone. `dir` itself must be searchable by the stranger.
void become_stranger_in(const fs::path& dir) {
  if (::chdir(dir.c_str()) != 0) ::_exit(91);
  if (::setgroups(0, nullptr) != 0 || ::setgid(kStranger) != 0 || ::setuid(kStranger) != 0) ::_exit(90);
}

int raw_connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un addr = unix_addr(path);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return -errno;
  return fd;
}

TEST_F(Transport, AnotherUserCannotConnect) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a second user";
  auto listener = transport::listen("private");
  ASSERT_TRUE(listener.has_value());
  const std::string path = listener->path();
  ASSERT_EQ(path, (dir() / "private").string());
  // The socket's name as the stranger, in the runtime directory, reaches it. That
  // directory is searchable (only the runtime directory's own "kov-core" is refused).
  const std::string from_runtime_dir = "kov-core/private";
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0711), 0);

  // Through the front door: the directory is refused as someone else's; going around it,
  // the file system refuses the path.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    become_stranger_in(tmp.path());
    env::set("XDG_RUNTIME_DIR", "/proc/self/cwd");
    auto c = transport::connect("private");
    if (c.has_value() || c.error().kind != IoKind::PermissionDenied ||
        c.error().text.find("owned by") == std::string::npos)
      ::_exit(1);
    ::_exit(raw_connect(from_runtime_dir) == -EACCES ? 0 : 2);
  }
  EXPECT_EQ(wait_child(pid), 0);

  // With the file system opened up, the listener itself still turns the stranger away:
  // the connection is closed without a byte.
  ASSERT_EQ(::chmod(dir().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    become_stranger_in(tmp.path());
    int fd = raw_connect(from_runtime_dir);
    if (fd < 0) ::_exit(3);
    timeval tv{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string hello = testing::frame_bytes(
        R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}})");
    (void)::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
    char b;
    ssize_t n = ::recv(fd, &b, 1, 0);
    ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 4);
  }
  Result<LocalStream> accepted = io_error(IoKind::Other, "not yet");
  std::thread acceptor([&] { accepted = listener->accept(); });
  EXPECT_EQ(wait_child(pid), 0);

  ASSERT_EQ(::chmod(dir().c_str(), 0700), 0);
  auto own = transport::connect("private");
  ASSERT_TRUE(own.has_value()) << own.error().text;
  ASSERT_TRUE(codec::write_frame(*own, Envelope("mine", nullptr)).has_value());
  acceptor.join();
  ASSERT_TRUE(accepted.has_value()) << accepted.error().text;
  EXPECT_EQ(codec::read_frame(*accepted)->kind, "mine");
}

// Gathered writes must come out as the plain concatenation, also when the socket takes
// them piecemeal (more parts than one call gathers, more bytes than the buffer holds).
TEST(SendHalfParts, ComeOutWholeAndInOrder) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
  };
  const std::vector<Case> cases = {
      {"none", {}},
      {"empty parts", {0, 0}},
      {"mixed with empties", {1, 0, 5, 0, 4096}},
      {"more parts than one call gathers", std::vector<size_t>(150, 3001)},
      {"one part larger than the socket buffer", {5 << 20}},
  };
  for (const auto& c : cases) {
    auto [a, b] = testing::stream_pair();
    auto [ra, send] = std::move(a).split();
    std::vector<std::string> store;
    std::string want;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      std::string part(c.sizes[i], '\0');
      for (size_t j = 0; j < part.size(); ++j) part[j] = static_cast<char>((i * 131 + j * 7) & 0xff);
      want += part;
      store.push_back(std::move(part));
    }
    std::vector<std::span<const uint8_t>> parts;
    for (const auto& p : store) parts.emplace_back(reinterpret_cast<const uint8_t*>(p.data()), p.size());
    std::string got(want.size(), '\0');
    std::thread reader([&, &b = b] {
      (void)b.read_exact(std::span(reinterpret_cast<uint8_t*>(got.data()), got.size()));
    });
    EXPECT_TRUE(send.write_all_parts(parts).has_value()) << c.name;
    reader.join();
    EXPECT_TRUE(got == want) << c.name;
  }
}

}  // namespace
}  // namespace kov
