#include "kov/store/perch.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "kov/base/env.hpp"
#include "kov/base/fd.hpp"
#include "kov/base/tempdir.hpp"
#include "kov/store/atomic.hpp"
#include "kov/store/attachment.hpp"
#include "kov/store/peeraddrs.hpp"
#include "kov/store/testing/home.hpp"

namespace kov {
namespace {
namespace fs = std::filesystem;

TEST(Perch, HomeFromKovHomeThenXdgThenHome) {
  env::ScopedVar xdg("XDG_DATA_HOME", "/x/data");
  env::ScopedVar home("HOME", "/u");
  {
    env::ScopedVar kov("KOV_HOME", "rel/home ");  // unchanged: relative, not trimmed
    EXPECT_EQ(perch::home_dir(), fs::path("rel/home "));
    EXPECT_EQ(perch::identity_dir(), fs::path("rel/home ") / "identity");
  }
  for (std::optional<std::string> v : {std::optional<std::string>(), std::optional<std::string>(""),
                                       std::optional<std::string>("\xff")}) {
    env::ScopedVar kov("KOV_HOME", v);
    EXPECT_EQ(perch::home_dir(), fs::path("/x/data/kov-core"));
  }
  env::ScopedVar kov("KOV_HOME", std::nullopt);
  {
    env::ScopedVar x2("XDG_DATA_HOME", "");
    EXPECT_EQ(perch::home_dir(), fs::path("/u/.local/share/kov-core"));
    env::ScopedVar h2("HOME", "");
    EXPECT_EQ(perch::home_dir(), fs::path(".local/share/kov-core"));
  }
}

TEST(Perch, FixedPathsFollowKovHomeAtEachCall) {
  env::ScopedVar kov("KOV_HOME", "/h1");
  EXPECT_EQ(perch::epoch_path(), fs::path("/h1/identity/epoch"));
  EXPECT_EQ(perch::roster_path(), fs::path("/h1/identity/roster.json"));
  EXPECT_EQ(perch::subnet_path(), fs::path("/h1/identity/subnet.json"));
  EXPECT_EQ(perch::owlery_dir(), fs::path("/h1/owlery"));
  env::set("KOV_HOME", "/h2");
  EXPECT_EQ(perch::roster_path(), fs::path("/h2/identity/roster.json"));
  EXPECT_EQ(perch::instance_dir("x-psyche"), fs::path("/h2/owlery/x/nested/x-psyche"));
}

TEST(Perch, NameKindsBasesAndDirectories) {
  using K = InstanceKind;
  struct Case {
    std::string_view name;
    K kind;
    std::optional<std::string> base;
    fs::path dir;
  } cases[] = {
      {"main", K::Plain, {}, "main"},
      {"x-psyche", K::Psyche, "x", "x/nested/x-psyche"},
      {"-psyche", K::Plain, {}, "-psyche"},
      {"build-w12", K::Worker, "build", "build/nested/build-w12"},
      {"build-w0", K::Worker, "build", "build/nested/build-w0"},
      {"-w3", K::Plain, {}, "-w3"},
      {"a-w", K::Plain, {}, "a-w"},
      {"a-w3x", K::Plain, {}, "a-w3x"},
      {"a-W3", K::Plain, {}, "a-W3"},
      {"a-w1-w2", K::Worker, "a-w1", "a-w1/nested/a-w1-w2"},
      {"a-w1-wx", K::Plain, {}, "a-w1-wx"},
      {"a-psyche-w2", K::Worker, "a-psyche", "a-psyche/nested/a-psyche-w2"},
      {"a-w2-psyche", K::Psyche, "a-w2", "a-w2/nested/a-w2-psyche"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(perch::instance_kind(c.name), c.kind) << c.name;
    EXPECT_EQ(perch::is_worker_name(c.name), c.kind == K::Worker) << c.name;
    EXPECT_EQ(perch::parent_instance_name(c.name, c.kind), c.base) << c.name;
    EXPECT_EQ(perch::instance_dir_in("/o", c.name), fs::path("/o") / c.dir) << c.name;
  }
  EXPECT_EQ(perch::instance_dir_in("/o", "x-psyche", "p"), fs::path("/o/p/nested/x-psyche"));
  EXPECT_EQ(perch::instance_dir_in("/o", "main", "p"), fs::path("/o/main"));
}

// A name that is not one path component, or whose parent is not, names no directory:
// nothing may resolve outside owlery.
TEST(Perch, RefusesNamesThatLeaveOwlery) {
  const std::string_view bads[] = {"", ".", "..", "a/b", "a\\b", "C:x", std::string_view("a\0b", 3),
                                   "..-psyche", ".-w1", "../x-psyche"};
  for (std::string_view bad : bads) {
    EXPECT_FALSE(perch::instance_dir_in("/o", bad).has_value()) << bad;
  }
  EXPECT_FALSE(perch::instance_dir_in("/o", "x-psyche", "..").has_value());
  EXPECT_FALSE(perch::instance_dir_in("/o", "x-w1", "a/b").has_value());
  EXPECT_TRUE(perch::is_valid_instance_name("..."));
  EXPECT_TRUE(perch::instance_dir_in("/o", "...-psyche").has_value());
}

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

// Sets the process's umask for the life of the value.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// Every directory made is its owner's alone, whatever the umask; what existed stays as it
// was.
TEST(PerchDirs, NewDirectoriesAreOwnerOnlyWhateverTheUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{0277}}) {
    SCOPED_TRACE(fmt::format("umask {:03o}", mask));
    TempDir root("perch-dirs");
    ::chmod(root.path().c_str(), 0755);
    const fs::path home = root.path() / "a" / "b" / "home";
    {
      ScopedUmask u(mask);
      ASSERT_TRUE(perch::make_private_dirs(home / "identity").has_value());
      ASSERT_TRUE(perch::make_private_dirs(home / "identity").has_value());  // exists: success
    }
    for (const fs::path& made : {root.path() / "a", root.path() / "a" / "b", home, home / "identity"}) {
      EXPECT_EQ(mode_of(made), 0700u) << made;
    }
    EXPECT_EQ(mode_of(root.path()), 0755u);
  }
}

TEST(PerchDirs, AFileInTheWayFailsNamingItsLevel) {
  TempDir root("perch-dirs");
  testing::put_file(root.path() / "f", "x");
  auto r = perch::make_private_dirs(root.path() / "f" / "home");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().os_code, ENOTDIR);
  EXPECT_NE(r.error().text.find((root.path() / "f").string()), std::string::npos) << r.error().text;
}

// What check_home says of `home`: "ok", or the error's text.
std::string checked(const fs::path& home) {
  auto r = perch::check_home(home);
  return r ? std::string("ok") : r.error().text;
}

// Every home that cannot be used is refused in one error that names it; a directory, a
// link to one, and a home still to be made (at any depth) pass; the check makes nothing.
TEST(PerchHome, RefusesEveryHomeItCannotUse) {
  TempDir root("perch-home");
  const fs::path r = root.path();
  fs::create_directory(r / "dir");
  testing::put_file(r / "file", "x");
  fs::create_symlink(r / "loop-b", r / "loop-a");
  fs::create_symlink(r / "loop-a", r / "loop-b");
  fs::create_symlink(r / "self", r / "self");
  fs::create_symlink(r / "nowhere", r / "dangling");
  fs::create_symlink(r / "dir", r / "to-dir");
  const std::string not_dir = "Not a directory", loop = "Too many levels of symbolic links",
                    gone = "No such file or directory";
  struct Case {
    fs::path home;
    std::string reason;  // empty: usable
  } cases[] = {
      {r / "dir", ""},
      {r / "to-dir", ""},
      {r / "missing", ""},
      {r / "missing" / "a" / "b", ""},
      {r / "dir" / "missing", ""},
      {r / "file", not_dir},
      {r / "file" / "below", not_dir},
      {r / "loop-a", loop},
      {r / "loop-a" / "below", loop},
      {r / "self", loop},
      {r / "dangling", gone},
      {r / "dangling" / "below", gone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checked(c.home), c.reason.empty() ? "ok" : fmt::format("{}: {}", c.home.string(), c.reason));
  }
  EXPECT_FALSE(fs::exists(r / "missing"));
  EXPECT_FALSE(fs::exists(r / "dir" / "missing"));
}

// A home below a directory without search permission, one that may not be searched
// itself, and a missing one whose directory may not be written are refused. Root may
// search and write any directory, so as root the checks run in a child that has dropped
// to an unprivileged user; where that cannot be done the test is skipped.
//
// The directories above the test's own (TMPDIR's among them) need not be open to that
// user: the child enters the test's directory while it is still root and names the
// homes from there.
TEST(PerchHome, RefusesAHomeItMayNotReachOrMake) {
  TempDir root("perch-home-access");
  const fs::path r = root.path();
  ASSERT_EQ(::chmod(r.c_str(), 0711), 0);  // searchable by the unprivileged child
  for (const char* d : {"shut", "read-only", "open"}) fs::create_directory(r / d);
  ASSERT_EQ(::chmod((r / "shut").c_str(), 0600), 0);
  ASSERT_EQ(::chmod((r / "read-only").c_str(), 0555), 0);
  ASSERT_EQ(::chmod((r / "open").c_str(), 0777), 0);
  const fs::path homes[] = {fs::path("shut") / "home", "shut", fs::path("read-only") / "home",
                            fs::path("open") / "home"};

  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(out[0]);
    constexpr uid_t kNobody = 65534;
    if (::chdir(r.c_str()) != 0) ::_exit(78);
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
                             ::setresuid(kNobody, kNobody, kNobody) != 0)) {
      const std::string why = std::strerror(errno);
      (void)::write(out[1], why.data(), why.size());
      ::_exit(77);
    }
    std::string said;
    for (const auto& home : homes) said += checked(home) + "\n";
    (void)!fdio::write_all(out[1], said);
    ::_exit(0);
  }
  ::close(out[1]);
  UniqueFd from_child(out[0]);
  std::string said;
  char buf[4096];
  for (ssize_t n; (n = ::read(from_child.get(), buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0) << std::strerror(errno);
    said.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::chmod((r / "shut").c_str(), 0700);  // so that the temporary directory can be removed
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 78) << "could not enter " << r;
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot drop from root to an unprivileged user: " << said;
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const std::string denied = "Permission denied";
  EXPECT_EQ(said, fmt::format("{}: {}\n{}: {}\n{}: {}\nok\n", homes[0].string(), denied, homes[1].string(), denied,
                              homes[2].string(), denied));
}

// A name of exactly `length` bytes below `root`: directories of at most 200 bytes each
// (a name of a path holds at most 255), none of them made.
fs::path name_of_length(const fs::path& root, size_t length) {
  fs::path p = root;
  while (p.native().size() + 1 < length) {
    const size_t room = length - p.native().size() - 1;
    p /= std::string(std::min<size_t>(room, 200), 'h');
  }
  EXPECT_EQ(p.native().size(), length);
  return p;
}

// A home is refused when its deepest file (a temporary file beside the attachment and
// peer-address files, 29 bytes below it) would not fit PATH_MAX with its NUL; at the
// longest home that passes, every store file of the identity directory and its
// replacement are written and read back, and one byte longer the first of them cannot
// be. An empty name, which the journal would take as the current directory and the
// stores as an unset KOV_HOME, names no home.
TEST(PerchHome, RefusesAHomeWhoseFilesDoNotFitAPath) {
  TempDir root("perch-long");
  constexpr size_t kDeepest = std::string_view("/identity/attachment.json.tmp").size();
  const size_t longest = PATH_MAX - 1 - kDeepest;
  ASSERT_LT(root.path().native().size() + 2, longest);
  const std::string too_long = "File name too long";
  for (size_t length : {longest + 1, longest + 2, size_t{4080}, size_t{4090}, size_t{PATH_MAX + 10}}) {
    const fs::path home = name_of_length(root.path(), length);
    EXPECT_EQ(checked(home), fmt::format("{}: {}", home.string(), too_long)) << length;
  }
  EXPECT_EQ(perch::deepest_file(name_of_length(root.path(), longest)).native().size(), size_t{PATH_MAX - 1});

  const fs::path home = name_of_length(root.path(), longest);
  EXPECT_EQ(checked(home), "ok");
  env::ScopedVar kov("KOV_HOME", home.string());
  ASSERT_TRUE(perch::make_private_dirs(perch::identity_dir()));
  const fs::path files[] = {perch::epoch_path(),          perch::roster_path(),
                            perch::subnet_path(),         peeraddrs::peer_addrs_path(),
                            attachment::attachment_path(), perch::identity_dir() / "machine-id"};
  for (const auto& file : files) {
    auto written = atomic::write_atomic(file, "x");
    ASSERT_TRUE(written) << file.filename() << ": " << written.error().text;
    EXPECT_EQ(fdio::read_file(file).value_or(""), "x") << file.filename();
  }
  const fs::path over = home.parent_path() / (home.filename().string() + "h");
  ASSERT_TRUE(perch::make_private_dirs(over / "identity"));
  EXPECT_EQ(atomic::write_atomic(over / "identity" / "attachment.json", "x").error().os_code, ENAMETOOLONG);

  EXPECT_EQ(checked(""), "\"\": No such file or directory");
}

}  // namespace
}  // namespace kov
