// Store-test helpers: a temporary home and hand-made files.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

#include "kov/base/env.hpp"
#include "kov/base/tempdir.hpp"

namespace kov::testing {

// KOV_HOME points at a fresh temporary directory for the lifetime of the value.
class TempHome {
 public:
  explicit TempHome(std::string_view prefix = "home") : dir_(prefix), var_("KOV_HOME", dir_.str()) {}
  const std::filesystem::path& path() const { return dir_.path(); }
  std::string str() const { return dir_.str(); }

 private:
  TempDir dir_;
  env::ScopedVar var_;
};

// Replaces `path` with exactly `text` (not atomically), creating its directory first.
void put_file(const std::filesystem::path& path, std::string_view text);

// Replaces `path` with a FIFO (mode 0600), creating its directory first. Nothing ever
// opens its other end, so a blocking open of it would never return.
void put_fifo(const std::filesystem::path& path);

// Runs `fn` on a thread of its own and waits for it at most `limit`. False when it has
// not returned by then: the thread is left where it hangs (detached), so `fn` must own
// what it uses or outlive nothing that the caller then drops.
bool returns_within(std::chrono::milliseconds limit, std::function<void()> fn);

// While alive, the soft limit of `resource` is `soft` (setrlimit); the old limits come
// back when the value is dropped. For RLIMIT_FSIZE, SIGXFSZ is ignored meanwhile, so a
// write past the limit fails with EFBIG instead of ending the process. These limits bind
// root too, which makes them a way to fail reads and writes in tests that may run as
// root.
class ScopedRlimit {
 public:
  ScopedRlimit(int resource, rlim_t soft);
  ~ScopedRlimit();
  ScopedRlimit(const ScopedRlimit&) = delete;
  ScopedRlimit& operator=(const ScopedRlimit&) = delete;

 private:
  int resource_;
  rlimit old_{};
  void (*old_xfsz_)(int) = nullptr;
};

// The lowest descriptor number not in use: as the soft RLIMIT_NOFILE it makes every
// further open fail with EMFILE.
rlim_t lowest_free_fd();

}  // namespace kov::testing
