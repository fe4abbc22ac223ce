/*
 * Puts files, FIFOs and resource limits in place for store tests, and runs calls that might hang.
 * Set-up that fails prints the reason and aborts, so no test runs on a state it did not get.
 */
#include "kov/store/testing/home.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "kov/base/fd.hpp"

namespace kov::testing {

void put_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd || !fdio::write_all(fd.get(), text)) {
    std::perror(path.c_str());
    std::abort();
  }
}

void put_fifo(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  // The error is ignored because mkfifo fails anyway if something is still at the path.
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (::mkfifo(path.c_str(), 0600) != 0) {
    std::perror(path.c_str());
    std::abort();
  }
}

bool returns_within(std::chrono::milliseconds limit, std::function<void()> fn) {
  // Shared with the thread, which may set the promise long after this function has returned.
  auto done = std::make_shared<std::promise<void>>();
  auto returned = done->get_future();
  std::thread([done, fn = std::move(fn)] {
    fn();
    done->set_value();
  }).detach();
  return returned.wait_for(limit) == std::future_status::ready;
}

ScopedRlimit::ScopedRlimit(int resource, rlim_t soft) : resource_(resource) {
  if (::getrlimit(resource, &old_) != 0) {
    std::perror("getrlimit");
    std::abort();
  }
  // Ignored before the limit drops, and restored by the destructor only after the limit is back,
  // so no write meets the low limit with the signal live.
  if (resource == RLIMIT_FSIZE) old_xfsz_ = std::signal(SIGXFSZ, SIG_IGN);
  // The hard limit is kept, since an unprivileged process could not raise it again.
  rlimit lowered = old_;
  lowered.rlim_cur = soft;
  if (::setrlimit(resource, &lowered) != 0) {
    std::perror("setrlimit");
    std::abort();
  }
}

ScopedRlimit::~ScopedRlimit() {
  (void)::setrlimit(resource_, &old_);
  if (resource_ == RLIMIT_FSIZE) std::signal(SIGXFSZ, old_xfsz_);
}

rlim_t lowest_free_fd() {
  int fd = ::dup(0);
  // dup fails when descriptor 0 is closed; open also picks the lowest free number.
  if (fd < 0) fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror("lowest_free_fd");
    std::abort();
  }
  ::close(fd);
  // A limit of n allows descriptors 0 to n-1: with 0, 1 and 2 open this gives 3, leaving no room.
  return static_cast<rlim_t>(fd);
}

}  // namespace kov::testing
