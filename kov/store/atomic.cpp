#include "kov/store/atomic.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <compare>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "kov/base/fd.hpp"
#include "kov/base/keyed_mutex.hpp"
#include "kov/base/text.hpp"
#include "kov/store/nofollow.hpp"

namespace kov::atomic {
namespace fs = std::filesystem;

namespace {

// Writers of one temporary file in this process take turns on a mutex of their own, so
// that they queue here instead of all waiting on the file lock and reopening after each
// other's renames. Entries are keyed by the temporary file's directory (device and inode,
// so that two spellings of one directory meet) and name.
struct TempKey {
  dev_t dev = 0;
  ino_t ino = 0;
  std::string name;  // the file name, or the whole path when the directory cannot be seen
  auto operator<=>(const TempKey&) const = default;
};

KeyedMutexes<TempKey>& temps() {
  static auto* t = new KeyedMutexes<TempKey>;
  return *t;
}

TempKey key_of(const fs::path& tmp) {
  fs::path dir = tmp.parent_path();
  if (dir.empty()) dir = ".";
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return TempKey{0, 0, tmp.string()};
  return TempKey{st.st_dev, st.st_ino, tmp.filename().string()};
}

// A writer whose locked temporary file turned out to be no longer the one at the name
// opens the name afresh at most this many times in all (and within kLockWait). Each
// reopen follows a save by another process's writer that finished just ahead of this
// one (writers of this process queue on their turn first). Two processes saving one
// file in tight loops, far beyond any real use of a store file, were seen to need up to
// 20 on a loaded machine; past 64 the name is given up on.
constexpr int kTempOpens = 64;

// Opens the temporary file without truncating it and takes an exclusive flock on it,
// which excludes every other writer of it, in this process (through another descriptor)
// or in another. The file is truncated only once locked and once it is known to be still
// the one at the temporary name: a writer that opened the name and then waited may find
// that the holder before it has renamed that very file over the target, or removed it
// after a failed rename; it then opens the name afresh. Without the check it would
// truncate and rewrite the live target in place. All of it waits at most kLockWait.
//
// A temporary file with more than one link is never written: its bytes would reach
// every other name of it (a file outside the home, or the target itself, which would
// then be rewritten in place instead of replaced). The holder of its lock unlinks the
// name and opens the name afresh, which creates a file of its own. Only the lock's
// holder may unlink, so no writer unlinks a file another one is filling; and a writer
// that was waiting for the linked file's lock finds, once it has it, that the file is no
// longer the one at the name, and opens the name afresh in its turn.
Result<UniqueFd> lock_temp(const fs::path& tmp) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + kLockWait;
  for (int opens = 1;; ++opens) {
    auto opened = nofollow::open(tmp, O_WRONLY | O_CREAT, 0600);
    if (!opened) return std::unexpected(std::move(opened.error()));
    UniqueFd fd = std::move(*opened);
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (auto locked = fdio::lock_exclusive(fd.get(), tmp.string(), std::max(left, std::chrono::milliseconds(0)));
        !locked) {
      return std::unexpected(std::move(locked.error()));
    }
    struct stat held{}, named{};
    if (::fstat(fd.get(), &held) != 0) return errno_fail(errno, tmp.string());
    if (::lstat(tmp.c_str(), &named) == 0) {
      if (named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
        if (held.st_nlink <= 1) return fd;
        // Linked elsewhere too: take this name off it, and leave the file as it is.
        if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return errno_fail(errno, "remove " + tmp.string());
      }
    } else if (errno != ENOENT) {
      return errno_fail(errno, tmp.string());
    }
    // What this descriptor holds is no longer the temporary file, or must not be written:
    // open the name again.
    if (opens == kTempOpens) {
      return std::unexpected(IoError{
          IoKind::TimedOut,
          fmt::format("lock {}: replaced by other writers {} times in a row; gave up", tmp.string(), kTempOpens),
          EWOULDBLOCK});
    }
  }
}

// Fills the locked temporary file with exactly `bytes`, durably.
Status fill_temp(int fd, const fs::path& tmp, std::string_view bytes) {
  if (::ftruncate(fd, 0) != 0) return errno_fail(errno, tmp.string());
  // A file left by an earlier failed write keeps the mode it was made with.
  if (::fchmod(fd, 0600) != 0) return errno_fail(errno, tmp.string());
  if (auto w = fdio::write_fd(fd, tmp.string(), bytes); !w) return w;
  // Without this a crash of the machine right after the rename could leave the target
  // empty: the rename may reach the disk before the data does.
  if (::fsync(fd) != 0) return errno_fail(errno, tmp.string());
  return {};
}

// Makes the rename itself durable. Best effort: the replacement already happened.
void sync_dir(const fs::path& target) {
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}

constexpr uint32_t kStoreRenameAttempts = 10;

Status rename_under(const RetryRule& rule, const fs::path& from, const fs::path& to) {
  return retry_io(rule, [&]() -> Status {
    if (::rename(from.c_str(), to.c_str()) != 0) return errno_fail(errno, "rename " + to.string());
    return {};
  });
}

}  // namespace

fs::path temp_path_for(const fs::path& target) {
  std::string name = target.filename().string();
  if (name.empty() || !text::is_utf8(name)) name = "epoch";
  fs::path tmp = target;
  tmp.replace_filename(name + ".tmp");
  return tmp;
}

Status write_atomic(const fs::path& target, std::string_view bytes) {
  return write_atomic_inner(target, bytes);
}

Status write_atomic_inner(const fs::path& target, std::string_view bytes) {
  return replace(target, bytes, Replacement{temp_path_for(target), store_retry_rule(), true});
}

Status replace(const fs::path& target, std::string_view bytes, const Replacement& how) {
  KeyedMutexes<TempKey>::Turn turn(temps(), key_of(how.temp));
  auto locked = lock_temp(how.temp);
  if (!locked) return std::unexpected(std::move(locked.error()));
  // The lock is held until the rename is done (or undone), so the file renamed into
  // place holds exactly these bytes: no other writer can have touched it meanwhile.
  UniqueFd fd = std::move(*locked);
  if (auto w = fill_temp(fd.get(), how.temp, bytes); !w) return w;
  if (auto r = rename_under(how.rename_retry, how.temp, target); !r) {
    if (how.remove_temp_on_failure) (void)::unlink(how.temp.c_str());
    return r;
  }
  sync_dir(target);
  return {};
}

RetryRule store_retry_rule() { return RetryRule{kStoreRenameAttempts, is_transient, retry_delay}; }

Status rename_with_retry(const fs::path& from, const fs::path& to) {
  return rename_under(store_retry_rule(), from, to);
}

Status retry_io(uint32_t max_attempts, const std::function<Status()>& op) {
  RetryRule rule = store_retry_rule();
  rule.max_attempts = max_attempts;
  return retry_io(rule, op);
}

Status retry_io(const RetryRule& rule, const std::function<Status()>& op) {
  uint32_t attempts = 0;
  for (;;) {
    auto r = op();
    if (r) return r;
    ++attempts;
    if (attempts >= rule.max_attempts || !rule.worth_retry(r.error())) return r;
    std::this_thread::sleep_for(rule.delay(attempts));
  }
}

bool is_transient(const IoError& e) {
  if (e.os_code != 0) return e.os_code == EACCES || e.os_code == EPERM || e.os_code == EBUSY;
  return e.kind == IoKind::PermissionDenied;
}

std::chrono::milliseconds retry_delay(uint32_t attempt) {
  uint64_t ms = std::min<uint64_t>(2ull * attempt, 50);
  return std::chrono::milliseconds(ms);
}

}  // namespace kov::atomic
