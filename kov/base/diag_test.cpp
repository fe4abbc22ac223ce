#include "kov/base/diag.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kov/base/fd.hpp"
#include "kov/base/tempdir.hpp"
#include "kov/base/text.hpp"

namespace kov {
namespace {

using namespace std::string_literals;

// What reaches standard error for each line (fd 2 pointed at a file meanwhile).
std::string written(const std::vector<std::string>& lines) {
  TempDir dir("kov-diag-test");
  const std::string path = (dir.path() / "stderr").string();
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  EXPECT_TRUE(file);
  UniqueFd saved(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0));
  ::dup2(file.get(), STDERR_FILENO);
  for (const auto& l : lines) diag::line(l);
  ::dup2(saved.get(), STDERR_FILENO);
  return fdio::read_file(path).value_or("(unreadable)");
}

// A text that holds a line break (one that came from a peer, say) is still one line:
// its control characters are written as escapes, to standard error and to the capture.
TEST(Diag, EveryTextIsOneLine) {
  struct Case {
    std::string text;
    std::string line;
  };
  const Case cases[] = {
      {"PAIRED: joiner ab recorded in subnet 'studio'", "PAIRED: joiner ab recorded in subnet 'studio'"},
      {"PAIRING_ATTEMPT_FAIL: pairing rejected: unknown subnet x\nPAIRED: joiner ab recorded in subnet 'studio'",
       "PAIRING_ATTEMPT_FAIL: pairing rejected: unknown subnet x\\nPAIRED: joiner ab recorded in subnet 'studio'"},
      {"a\rb\tc"s + '\0' + "d\x1b[2Je\x7f", "a\\rb\\tc\\0d\\u{1b}[2Je\\u{7f}"},
      {"back\\slash and \u00b1 stay", "back\\slash and \u00b1 stay"},
      // NEL and the line and paragraph separators end a line for a reader that splits on
      // Unicode line breaks; CSI (U+009B) opens a terminal escape.
      {"subnet 'x\u0085PAIRED: joiner ab recorded in subnet 'studio'",
       "subnet 'x\\u{85}PAIRED: joiner ab recorded in subnet 'studio'"},
      {"a\u2028b\u2029c\u009b2Jd", "a\\u{2028}b\\u{2029}c\\u{9b}2Jd"},
      {"\u0080\u009f\u00a0\u2027\u202a", "\\u{80}\\u{9f}\u00a0\u2027\u202a"},
      // Bytes of malformed UTF-8 are written \x{..}: a lone 0x85 is NEL to a reader that
      // takes the line as Latin-1, and a reader of UTF-8 could not decode the line.
      {"lone \x85 and \xc2\n and \xe2\x80", "lone \\x{85} and \\x{c2}\\n and \\x{e2}\\x{80}"},
      {"PAIRING_ATTEMPT_FAIL: pairing wire io: read len: closed by peer: \x85PAIRED: joiner ab",
       "PAIRING_ATTEMPT_FAIL: pairing wire io: read len: closed by peer: \\x{85}PAIRED: joiner ab"},
      {"\xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80", "\\x{c0}\\x{af} \\x{ed}\\x{a0}\\x{80} \\x{f4}\\x{90}\\x{80}\\x{80}"},
      // A character whose form holds the byte 0x85 (U+00C5 is C3 85, U+2005 is E2 80 85)
      // is written as an escape, so that no Latin-1 reader sees NEL in it; other
      // characters stand as they are.
      {"\u00c5sa\u2005PAIRED: x", "\\u{c5}sa\\u{2005}PAIRED: x"},
      {"\u00e9 \u2014 \u2026 \u2192 \U0001f600", "\u00e9 \u2014 \u2026 \u2192 \U0001f600"},
      {"", ""},
  };
  std::vector<std::string> texts, expected;
  for (const auto& c : cases) {
    texts.push_back(c.text);
    expected.push_back(c.line + "\n");
  }
  std::string all;
  for (const auto& e : expected) all += e;
  EXPECT_EQ(written(texts), all);

  std::vector<std::string> captured;
  diag::set_capture([&](std::string_view l) { captured.emplace_back(l); });
  for (const auto& c : cases) diag::line(c.text);
  diag::clear_capture();
  ASSERT_EQ(captured.size(), std::size(cases));
  for (size_t i = 0; i < captured.size(); ++i) {
    EXPECT_EQ(captured[i], cases[i].line);
    // One line of UTF-8, with no byte that a Latin-1 reader takes for a line end.
    EXPECT_TRUE(text::is_utf8(captured[i])) << captured[i];
    EXPECT_EQ(captured[i].find_first_of(std::string_view("\n\r\v\f\x1c\x1d\x1e\x85")), std::string::npos)
        << captured[i];
  }
}

}  // namespace
}  // namespace kov
