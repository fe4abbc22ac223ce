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
  Other,
};

// A short lower-case name of the kind ("invalid data", "timed out", ...).
std::string_view io_kind_name(IoKind kind);

struct IoError {
  IoKind kind = IoKind::Other;
  std::string text;

  const std::string& message() const { return text; }
  friend bool operator==(const IoError&, const IoError&) = default;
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

}  // namespace kov
