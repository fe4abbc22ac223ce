#include "kov/base/threads.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "kov/base/mutex.hpp"

namespace kov::threads {
namespace {

struct InjectedFailures {
  Mutex mu;
  std::map<std::string, size_t, std::less<>> left KOV_GUARDED_BY(mu);  // starts still to fail, by thread name
};

InjectedFailures& injected() {
  static InjectedFailures f;
  return f;
}

bool take_injected_failure(std::string_view name) {
  InjectedFailures& f = injected();
  MutexLock lock(f.mu);
  if (f.left.empty()) return false;
  auto it = f.left.find(name);
  if (it == f.left.end()) return false;
  if (--it->second == 0) f.left.erase(it);
  return true;
}

std::unexpected<IoError> start_failed(int err, std::string_view name) {
  return std::unexpected(start_error(err, fmt::format("could not start the {} thread", name)));
}

}  // namespace

Status try_spawn(const Name& name, Body body) {
  if (take_injected_failure(name.what)) {
    body = nullptr;
    return start_failed(EAGAIN, name.what);
  }
  // The kernel keeps 15 bytes and the terminating NUL; a longer name would be refused whole.
  std::array<char, 16> system{};
  std::copy_n(name.system.begin(), std::min(name.system.size(), system.size() - 1), system.begin());
  try {
    // On failure the thread's copy of body is destroyed before the exception reaches here.
    // The thread names itself, so that no other thread ever names a thread that may have
    // ended already.
    std::thread([system, body = std::move(body)]() mutable {
      ::pthread_setname_np(::pthread_self(), system.data());
      body();
    }).detach();
  } catch (const std::system_error& e) {
    return start_failed(e.code().value(), name.what);
  } catch (const std::bad_alloc&) {
    return start_failed(ENOMEM, name.what);
  }
  return {};
}

void fail_next_starts_for_testing(std::string_view name, size_t count) {
  InjectedFailures& f = injected();
  MutexLock lock(f.mu);
  if (count == 0) f.left.erase(std::string(name));
  else f.left.insert_or_assign(std::string(name), count);
}

}  // namespace kov::threads
