#include "kov/store/atomic.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "kov/base/fd.hpp"
#include "kov/base/text.hpp"

namespace kov::atomic {
namespace fs = std::filesystem;

namespace {

Status write_temp(const fs::path& tmp, std::string_view bytes) {
  auto opened = fdio::open_regular(tmp.string(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (!opened) return std::unexpected(std::move(opened.error()));
  UniqueFd fd = std::move(*opened);
  // A file left by an earlier failed write keeps the mode it was made with.
  if (::fchmod(fd.get(), 0600) != 0) return errno_fail(errno, tmp.string());
  if (auto w = fdio::write_all(fd.get(), bytes); !w) return w;
  // Without this a crash of the machine right after the rename could leave the target
  // empty: the rename may reach the disk before the data does.
  if (::fsync(fd.get()) != 0) return errno_fail(errno, tmp.string());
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
  if (auto w = write_temp(how.temp, bytes); !w) return w;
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
