#include "kov/base/fd.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "kov/base/mapped.hpp"
#include "kov/base/tempdir.hpp"

namespace kov {
namespace {
namespace fs = std::filesystem;

// Whatever has taken a file's name, opening it as a regular file returns at once: only a
// regular file is given back, and its descriptor blocks as any file's does.
TEST(OpenRegular, RefusesEverySpecialFileAtOnce) {
  TempDir dir("kov-fd");
  const fs::path fifo = dir.path() / "fifo", sock = dir.path() / "sock", sub = dir.path() / "sub";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(sub);
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);

  const std::string not_regular = ": not a regular file";
  struct Case {
    fs::path path;
    int flags;
    std::string error;
  } cases[] = {
      {fifo, O_RDONLY, fifo.string() + not_regular},
      {fifo, O_WRONLY | O_APPEND | O_CREAT, fifo.string() + not_regular},  // no reader
      {sock, O_RDONLY, sock.string() + not_regular},
      {"/dev/null", O_WRONLY | O_CREAT | O_TRUNC, "/dev/null" + not_regular},
      {sub, O_RDONLY, sub.string() + ": Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string() + " " + std::to_string(c.flags));
    auto opened = fdio::open_regular(c.path.string(), c.flags, 0600);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().text, c.error);
    EXPECT_EQ(opened.error().kind, IoKind::Other);
    if ((c.flags & O_CREAT) == 0) {
      auto read = fdio::read_file(c.path.string());
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().text, c.error);
      auto mapped = MappedFile::open(c.path.string());
      ASSERT_FALSE(mapped.has_value());
      EXPECT_EQ(mapped.error().text, c.error);
    }
  }
  EXPECT_TRUE(fs::is_fifo(fifo));

  const fs::path file = dir.path() / "file";
  auto made = fdio::open_regular(file.string(), O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(made.has_value()) << made.error().text;
  const int fl = ::fcntl(made->get(), F_GETFL);
  EXPECT_EQ(fl & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(made->get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_TRUE(fdio::write_all(made->get(), "x"));
  EXPECT_EQ(fdio::read_file(file.string()).value(), "x");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace kov
