#include "kov/term/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "kov/base/env.hpp"
#include "kov/base/text.hpp"
#include "kov/term/winprog.hpp"

namespace kov {
namespace {

std::string os_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

Status set_winsize(int fd, SurfaceSize size) {
  struct winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  ws.ws_xpixel = size.pixel_width;
  ws.ws_ypixel = size.pixel_height;
  if (::ioctl(fd, TIOCSWINSZ, &ws) != 0) return errno_fail(errno, "set the pty size");
  return {};
}

// Owns posix_spawn's attribute and file-action objects for one spawn.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// NULL-terminated pointer arrays over strings that outlive them.
std::vector<char*> c_strings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::string SurfaceError::message() const {
  switch (kind_) {
    case Kind::Open: return fmt::format("failed to open a pty: {}", text_);
    case Kind::Spawn: return fmt::format("failed to spawn a child under the pty: {}", text_);
    case Kind::Io: return fmt::format("surface i/o failed: {}", text_);
    case Kind::ReaderTaken: return "the surface reader was already taken";
  }
  return text_;
}

namespace {

// Writes what the descriptor takes now: the count, or the errno of a failure.
Result<size_t> write_nonblocking(int fd, std::span<const uint8_t> bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) break;  // a pty master whose program side has gone takes nothing
    if (errno == EINTR) continue;
    if (errno == EAGAIN) break;
    return errno_fail(errno, "write");
  }
  return off;
}

// Waits until the descriptor has room. A hang-up without room fails: the program side of
// the console has gone and nothing will ever take the bytes. So does the end of the
// program (a hang-up of `ended`, -1 for none) without room: what is left holding the
// program side may never read, and a write waiting for it would keep the console open.
Status wait_for_room(int fd, int ended) {
  struct pollfd p[2] = {{fd, POLLOUT, 0}, {ended, POLLIN, 0}};
  if (::poll(p, 2, -1) < 0) return errno == EINTR ? Status{} : errno_fail(errno, "poll");
  if ((p[0].revents & POLLOUT) == 0 && (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
    return io_error(IoKind::Closed, "write: the console's program side is gone");
  if ((p[0].revents & POLLOUT) == 0 && p[1].revents != 0)
    return io_error(IoKind::Closed, "write: the console's program has ended");
  return {};
}

}  // namespace

ConsoleInput::ConsoleInput(UniqueFd fd, UniqueFd ended) : fd_(std::move(fd)), ended_(std::move(ended)) {
  (void)fdio::set_nonblocking(fd_.get(), true);
}

ConsoleInput::Locked ConsoleInput::lock() {
  UniqueLock l(mu_);
  free_.wait(l, [&]() KOV_REQUIRES(mu_) { return !held_; });
  held_ = true;
  return Locked(*this);
}

std::optional<ConsoleInput::Locked> ConsoleInput::try_lock() {
  MutexLock l(mu_);
  if (held_) return std::nullopt;
  held_ = true;
  return Locked(*this);
}

void ConsoleInput::release() {
  {
    MutexLock l(mu_);
    held_ = false;
    // Answers that came while the holder was inside its chunk go now, as far as they fit;
    // the output reader sends the rest once there is room.
    (void)write_answers_locked();
  }
  free_.notify_one();
}

bool ConsoleInput::write_answers_locked() {
  if (answers_.empty()) return true;
  // A failed write drops the answers: an answer never waits, and is never written twice.
  auto n = write_nonblocking(fd_.get(), answers_);
  size_t done = n ? *n : answers_.size();
  answers_.erase(answers_.begin(), answers_.begin() + static_cast<ptrdiff_t>(done));
  return answers_.empty();
}

void ConsoleInput::answer(std::span<const uint8_t> bytes) {
  MutexLock l(mu_);
  if (answers_.size() + bytes.size() > kMaxWaitingAnswers) return;
  answers_.insert(answers_.end(), bytes.begin(), bytes.end());
  if (!held_) (void)write_answers_locked();
}

ConsoleInput::Answers ConsoleInput::flush_answers() {
  MutexLock l(mu_);
  if (answers_.empty()) return Answers::None;
  if (held_) return Answers::Held;
  return write_answers_locked() ? Answers::None : Answers::NeedRoom;
}

ConsoleInput::Locked::~Locked() {
  if (in_) in_->release();
}

Result<size_t> ConsoleInput::Locked::write_some(std::span<const uint8_t> bytes) {
  if (!began_) {
    MutexLock l(in_->mu_);
    if (!in_->write_answers_locked()) return size_t{0};
  }
  auto n = write_nonblocking(in_->fd_.get(), bytes);
  if (n && *n > 0) began_ = true;
  return n;
}

Status ConsoleInput::Locked::write_all(std::span<const uint8_t> bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    auto n = write_some(bytes.subspan(off));
    if (!n) return std::unexpected(std::move(n.error()));
    off += *n;
    if (off == bytes.size()) break;
    if (auto st = wait_for_room(in_->fd_.get(), in_->ended_.get()); !st) return st;
  }
  return {};
}

ConsoleOutput::ConsoleOutput(UniqueFd stream, UniqueFd closed)
    : stream_(std::move(stream)), closed_(std::move(closed)) {
  (void)fdio::set_nonblocking(stream_.get(), true);
}

ssize_t ConsoleOutput::read(std::span<uint8_t> buf, ConsoleInput* answers, const std::function<void()>& before_wait) {
  for (;;) {
    ssize_t n = ::read(stream_.get(), buf.data(), buf.size());
    if (n >= 0) return n;
    // A pty master reads EIO once the program side is gone and its output is drained.
    if (errno == EIO) return 0;
    if (errno != EAGAIN) return -1;
    if (before_wait) before_wait();
    for (;;) {
      // Waiting answers widen the wait: room in a free input, or (while a writer holds the
      // input and sends them when it lets go) a short look again.
      ConsoleInput::Answers a = answers ? answers->flush_answers() : ConsoleInput::Answers::None;
      struct pollfd p[3] = {{stream_.get(), POLLIN, 0},
                            {closed_.get(), POLLIN, 0},
                            {a == ConsoleInput::Answers::NeedRoom ? answers->fd() : -1, POLLOUT, 0}};
      if (::poll(p, 3, a == ConsoleInput::Answers::Held ? 10 : -1) < 0) return -1;  // EINTR: the caller retries
      if (p[0].revents != 0) break;  // output still waiting is read before a close ends the stream
      if (p[1].revents != 0) return 0;
    }
  }
}

// Not analysed: it fills in a surface that nobody else holds yet.
SurfaceResult<std::shared_ptr<Surface>> Surface::open(const Command& command, SurfaceSize size) KOV_NO_LOCK_ANALYSIS {
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return std::unexpected(SurfaceError::open(os_text(errno)));
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0)
    return std::unexpected(SurfaceError::open(os_text(errno)));
  char slave_path[128];
  if (int err = ::ptsname_r(master.get(), slave_path, sizeof slave_path); err != 0)
    return std::unexpected(SurfaceError::open(os_text(err)));
  if (auto st = set_winsize(master.get(), size); !st)
    return std::unexpected(SurfaceError::open(st.error().text));

  SpawnSetup setup;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  if (!command.cwd.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, command.cwd.c_str());
  // Opened without O_NOCTTY by a new session leader, the slave becomes the controlling
  // terminal.
  posix_spawn_file_actions_addopen(&setup.actions, 0, slave_path, O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, 0, 1);
  posix_spawn_file_actions_adddup2(&setup.actions, 0, 2);
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  std::vector<std::string> argv_store;
  argv_store.push_back(command.program);
  argv_store.insert(argv_store.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv = c_strings(argv_store);
  std::vector<char*> envp = c_strings(command.env);

  pid_t pid = -1;
  if (int err = ::posix_spawn(&pid, command.program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
      err != 0) {
    return std::unexpected(SurfaceError::spawn(fmt::format("{}: {}", command.program, os_text(err))));
  }

  std::shared_ptr<Surface> s(new Surface());
  s->pid_ = pid;
  // From here on the destructor kills and reaps the program should a step fail.
  int in_fd = ::fcntl(master.get(), F_DUPFD_CLOEXEC, 0);
  int out_fd = ::fcntl(master.get(), F_DUPFD_CLOEXEC, 0);
  int closed[2] = {-1, -1};
  if (in_fd < 0 || out_fd < 0 || ::pipe2(closed, O_CLOEXEC) != 0) {
    int err = errno;
    if (in_fd >= 0) ::close(in_fd);
    if (out_fd >= 0) ::close(out_fd);
    return std::unexpected(SurfaceError::io(errno_error(err, "duplicate the pty")));
  }
  s->reader_ = std::make_unique<ConsoleOutput>(UniqueFd(out_fd), UniqueFd(closed[0]));
  s->closed_signal_ = UniqueFd(closed[1]);
  int ended[2] = {-1, -1};
  if (::pipe2(ended, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(in_fd);
    return std::unexpected(SurfaceError::io(errno_error(err, "duplicate the pty")));
  }
  s->input_ = std::make_shared<ConsoleInput>(UniqueFd(in_fd), UniqueFd(ended[0]));
  s->ended_signal_ = UniqueFd(ended[1]);
  s->master_ = std::move(master);
  return s;
}

Surface::~Surface() {
  closed_signal_.reset();  // ends the output stream of a reader still running
  master_.reset();
  MutexLock lock(killer_mu_);
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

SurfaceResult<void> Surface::write_input(std::span<const uint8_t> bytes) {
  auto st = input_->lock().write_all(bytes);
  if (!st) return std::unexpected(SurfaceError::io(st.error()));
  return {};
}

SurfaceResult<void> Surface::resize(SurfaceSize size) {
  MutexLock lock(master_mu_);
  if (auto st = set_winsize(master_.get(), size); !st) return std::unexpected(SurfaceError::io(st.error()));
  return {};
}

SurfaceResult<std::unique_ptr<ConsoleOutput>> Surface::take_reader() {
  MutexLock lock(reader_mu_);
  if (!reader_) return std::unexpected(SurfaceError::reader_taken());
  return std::move(reader_);
}

void Surface::kill() {
  MutexLock lock(killer_mu_);
  if (!reaped_) ::kill(pid_, SIGKILL);
}

void Surface::signal_group(int sig) {
  // Until the leader is reaped its pid stays taken, so the group is still its own.
  MutexLock lock(killer_mu_);
  if (!reaped_) ::kill(-pid_, sig);
}

bool Surface::has_ended() {
  MutexLock lock(killer_mu_);
  if (reaped_) return true;
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | WNOHANG) == 0) return info.si_pid == pid_;
    if (errno != EINTR) return true;  // not ours to wait for any more
  }
}

SurfaceResult<ExitStatus> Surface::wait() {
  MutexLock lock(child_mu_);
  if (status_) return *status_;
  siginfo_t info{};
  // Wait without reaping: until the pid is reaped below (under the killer's lock) it cannot
  // be reused, so kill() never reaches another process.
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return std::unexpected(SurfaceError::io(errno_error(errno, "wait for the program")));
  }
  {
    MutexLock klock(killer_mu_);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  ended_signal_.reset();  // a write waiting for room now waits only for what can still come
  uint32_t code = info.si_code == CLD_EXITED ? static_cast<uint32_t>(info.si_status)
                                             : 128u + static_cast<uint32_t>(info.si_status);
  status_ = ExitStatus{code};
  return *status_;
}

}  // namespace kov

namespace kov::pty {
namespace {

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool is_directory(const std::string& path) {
  struct stat st{};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_executable_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The path to hand to posix_spawn. A relative path is made absolute against the broker's
// working directory, because the program itself starts elsewhere. A name without '/' is
// searched along PATH as exec would, but from the broker's environment, and never taken
// from the current directory.
std::optional<std::string> executable_path(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(program, ec);
    return ec ? program : abs.string();
  }
  for (const auto& dir : winprog::path_dirs()) {
    if (dir.empty()) continue;
    std::string candidate = dir.back() == '/' ? dir + program : dir + "/" + program;
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

SurfaceResult<std::shared_ptr<Surface>> spawn_surface(const std::string& program,
                                                      const std::vector<std::string>& args,
                                                      SurfaceSize size,
                                                      const std::optional<std::string>& cwd,
                                                      const std::map<std::string, std::string>& env) {
  auto refuse = [](std::string why) { return std::unexpected(SurfaceError::spawn(std::move(why))); };
  if (has_nul(program)) return refuse("the program name holds a NUL byte");
  for (const auto& a : args)
    if (has_nul(a)) return refuse("an argument holds a NUL byte");
  if (cwd && has_nul(*cwd)) return refuse("the working directory holds a NUL byte");
  for (const auto& [name, value] : env) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name))
      return refuse(fmt::format("invalid environment variable name {}", text::debug_quote(name)));
    if (has_nul(value)) return refuse(fmt::format("the value of environment variable {} holds a NUL byte", name));
  }

  ResolvedProgram resolved = winprog::resolve_program(program);
  Command command;
  auto path = executable_path(resolved.program);
  if (!path) return refuse(fmt::format("{}: {}", resolved.program, "No such file or directory (os error 2)"));
  command.program = *path;
  command.args = std::move(resolved.leading_args);
  command.args.insert(command.args.end(), args.begin(), args.end());

  std::map<std::string, std::string> merged;
  for (auto& [k, v] : env::snapshot()) merged[std::move(k)] = std::move(v);
  for (const auto& [k, v] : env) merged[k] = v;
  merged.try_emplace("TERM", "xterm-256color");

  if (cwd && is_directory(*cwd)) {
    command.cwd = *cwd;
  } else if (auto home = merged.find("HOME"); home != merged.end() && is_directory(home->second)) {
    command.cwd = home->second;
  }

  command.env.reserve(merged.size());
  for (const auto& [k, v] : merged) command.env.push_back(k + "=" + v);
  return Surface::open(command, size);
}

}  // namespace kov::pty
