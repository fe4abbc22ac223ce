/*
 * Turns errno values into IoError values: errno_error picks the kind from the code and builds the
 * text, and start_error takes that result and replaces the kind for two codes. A code without a
 * case of its own stays Other, and os_code still tells it apart.
 */
#include "kov/base/result.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace kov {

std::string_view io_kind_name(IoKind kind) {
  switch (kind) {
    case IoKind::InvalidData: return "invalid data";
    case IoKind::NotFound: return "not found";
    case IoKind::TimedOut: return "timed out";
    case IoKind::Closed: return "closed";
    case IoKind::PermissionDenied: return "permission denied";
    case IoKind::ResourceExhausted: return "out of resources";
    case IoKind::Other: return "other";
  }
  // Reached only when kind holds a value that is no enumerator, as a cast can produce.
  return "other";
}

IoError errno_error(int err, std::string_view what) {
  IoKind kind = IoKind::Other;
  switch (err) {
    case ENOENT: kind = IoKind::NotFound; break;
    case EACCES:
    case EPERM: kind = IoKind::PermissionDenied; break;
    case ETIMEDOUT:
    case EAGAIN: kind = IoKind::TimedOut; break;
    case EPIPE:
    case ECONNRESET:
    case ECONNABORTED:
    case ENOTCONN: kind = IoKind::Closed; break;
    default: break;
  }
  char buf[256];
  // GNU strerror_r returns the text (which may or may not be buf).
  const char* msg = strerror_r(err, buf, sizeof buf);
  if (what.empty()) return IoError{kind, std::string(msg), err};
  return IoError{kind, fmt::format("{}: {}", what, msg), err};
}

IoError start_error(int err, std::string_view what) {
  IoError e = errno_error(err, what);
  // Only the kind changes: EAGAIN arrives here as TimedOut and ENOMEM as Other, and the text and
  // os_code stay.
  if (err == EAGAIN || err == ENOMEM) e.kind = IoKind::ResourceExhausted;
  return e;
}

}  // namespace kov
