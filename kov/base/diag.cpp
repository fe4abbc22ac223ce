#include "kov/base/diag.hpp"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "kov/base/mutex.hpp"
#include "kov/base/text.hpp"

namespace kov::diag {
namespace {
Mutex& mu() {
  static Mutex m;
  return m;
}
std::shared_ptr<Capture>& capture_slot() KOV_REQUIRES(mu()) {
  static std::shared_ptr<Capture> c;
  return c;
}
}  // namespace

void line(std::string_view raw) {
  // Texts from peers (a subnet name in a pairing Hello, a machine label) may hold line
  // breaks; escaped, they stay inside this one line and cannot pass for lines of their own.
  const std::string text = kov::text::escape_controls(raw);
  std::shared_ptr<Capture> cap;
  {
    MutexLock lock(mu());
    cap = capture_slot();
  }
  if (cap) {
    (*cap)(text);
    return;
  }
  std::string buf;
  buf.reserve(text.size() + 1);
  buf.append(text);
  buf.push_back('\n');
  const char* p = buf.data();
  size_t left = buf.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void set_capture(Capture capture) {
  auto c = std::make_shared<Capture>(std::move(capture));
  MutexLock lock(mu());
  capture_slot() = std::move(c);
}

void clear_capture() {
  std::shared_ptr<Capture> old;
  MutexLock lock(mu());
  old = std::move(capture_slot());
}

}  // namespace kov::diag
