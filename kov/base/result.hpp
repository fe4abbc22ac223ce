// Errors and results shared by every component.
//
// Operations return std::expected<T, E>. IoError is the input/output error of the
// system: a kind the caller may branch on and the message text it shows.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace kov {

enum class IoKind {
  InvalidData,
  NotFound,
  TimedOut,
  Closed,  // the peer or the stream ended (end of file, reset, broken pipe)
  PermissionDenied,
  ResourceExhausted,  // the system refused for want of resources (a thread or child start)
  Other,
};

// A short lower-case name of the kind ("invalid data", "timed out", "out of resources",
// ...).
std::string_view io_kind_name(IoKind kind);

struct IoError {
  IoKind kind = IoKind::Other;
  std::string text;
  // The errno value when the error came from the operating system, else 0. Lets a caller
  // tell apart causes that share a kind (EBUSY and ENOSPC are both Other). Not part of
  // equality: two errors are equal when they read the same.
  int os_code = 0;

  const std::string& message() const { return text; }
  friend bool operator==(const IoError& a, const IoError& b) {
    return a.kind == b.kind && a.text == b.text;
  }
};

template <class T>
using Result = std::expected<T, IoError>;

// Result<void> reads better as Status.
using Status = std::expected<void, IoError>;

inline std::unexpected<IoError> io_error(IoKind kind, std::string text) {
  return std::unexpected(IoError{kind, std::move(text)});
}

// The IoError of an errno value: kind from the code, text "<what>: <strerror>".
IoError errno_error(int err, std::string_view what);
inline std::unexpected<IoError> errno_fail(int err, std::string_view what) {
  return std::unexpected(errno_error(err, what));
}

// The IoError of a thread or child-process start that failed with `err`: as errno_error,
// except that EAGAIN and ENOMEM are ResourceExhausted. A start never waits, so its EAGAIN
// is a limit reached (tasks, memory), never a time-out as it is for a read.
IoError start_error(int err, std::string_view what);

}  // namespace kov
