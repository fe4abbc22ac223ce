// The errors of the operating system as IoError: their kinds, texts and codes.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "kov/base/result.hpp"

namespace kov {
namespace {

// Runs each code through errno_error, start_error and errno_fail. The two kind columns differ only
// for EAGAIN and ENOMEM, the codes whose kind start_error replaces; in the other rows both
// functions must agree.
TEST(IoError, AnErrnoValueGivesItsKindTextAndCode) {
  struct Case {
    int err;
    IoKind kind;        // errno_error's
    IoKind start_kind;  // start_error's
  } cases[] = {
      {ENOENT, IoKind::NotFound, IoKind::NotFound},
      {EACCES, IoKind::PermissionDenied, IoKind::PermissionDenied},
      {EPERM, IoKind::PermissionDenied, IoKind::PermissionDenied},
      {ETIMEDOUT, IoKind::TimedOut, IoKind::TimedOut},
      {EAGAIN, IoKind::TimedOut, IoKind::ResourceExhausted},
      {ENOMEM, IoKind::Other, IoKind::ResourceExhausted},
      {EPIPE, IoKind::Closed, IoKind::Closed},
      {ECONNRESET, IoKind::Closed, IoKind::Closed},
      {ECONNABORTED, IoKind::Closed, IoKind::Closed},
      {ENOTCONN, IoKind::Closed, IoKind::Closed},
      {EBUSY, IoKind::Other, IoKind::Other},
      {ENOSPC, IoKind::Other, IoKind::Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    // Taken from the C library rather than written out, so the test does not depend on its
    // wording.
    const std::string os_text = std::strerror(c.err);
    IoError e = errno_error(c.err, "open x");
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.text, "open x: " + os_text);
    EXPECT_EQ(e.os_code, c.err);
    EXPECT_EQ(errno_error(c.err, "").text, os_text) << "no prefix without a what";

    IoError s = start_error(c.err, "thread start");
    EXPECT_EQ(s.kind, c.start_kind);
    EXPECT_EQ(s.text, "thread start: " + os_text);
    EXPECT_EQ(s.os_code, c.err);

    auto f = errno_fail(c.err, "open x");
    EXPECT_EQ(f.error(), e);
    // Equality leaves os_code out, so the comparison above would pass with a wrong code; the code
    // needs a check of its own.
    EXPECT_EQ(f.error().os_code, c.err);
  }
}

TEST(IoError, EqualWhenTheyReadTheSameWhateverTheirCode) {
  IoError a{IoKind::Other, "busy", EBUSY};
  // These two differ in os_code alone, so they are equal; the two inequalities below each change
  // one compared field, first the kind, then the text.
  IoError b{IoKind::Other, "busy", ENOSPC};
  EXPECT_EQ(a, b);
  EXPECT_NE(a, (IoError{IoKind::Closed, "busy", EBUSY}));
  EXPECT_NE(a, (IoError{IoKind::Other, "busy!", EBUSY}));
  EXPECT_EQ(io_error(IoKind::TimedOut, "late").error(), (IoError{IoKind::TimedOut, "late"}));
}

}  // namespace
}  // namespace kov
