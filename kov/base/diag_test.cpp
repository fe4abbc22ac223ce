#include "kov/base/diag.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kov/base/fd.hpp"
#include "kov/base/tempdir.hpp"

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
      // Bytes of malformed UTF-8 stand as they are, and hide no control character.
      {"lone \x85 and \xc2\n and \xe2\x80", "lone \x85 and \xc2\\n and \xe2\x80"},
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
  for (size_t i = 0; i < captured.size(); ++i) EXPECT_EQ(captured[i], cases[i].line);
}

}  // namespace
}  // namespace kov
