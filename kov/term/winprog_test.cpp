/*
 * Checks how a program text becomes a command, from cutting out file names and extensions, through
 * the environment lists, to the search and the wrapping of scripts. The list tests and the final
 * one set PATH or PATHEXT, while the other search tests pass directories and extensions in
 * directly. Files are added step by step within a test and a later one can win over an earlier
 * find, so the order of touch and find calls matters.
 */
#include "kov/term/winprog.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "kov/base/env.hpp"
#include "kov/base/tempdir.hpp"

namespace kov {
namespace {

using K = ProgramKind::Kind;
using Strings = std::vector<std::string>;

TEST(WinprogPieces, FileNameAndExtension) {
  struct Case {
    std::string program, file_name;
    std::optional<std::string> ext;
  };
  // "dir/" has an empty file name and so no extension at all, unlike "tool.", whose extension is
  // present but empty.
  const Case cases[] = {
      {"tool", "tool", std::nullopt},
      {"a/b\\tool.EXE", "tool.EXE", "exe"},
      {"dir.d/tool", "tool", std::nullopt},  // a '.' in the directory is not the extension
      {".tool", ".tool", std::nullopt},      // the only '.' is the first character
      {"x/.tool", ".tool", std::nullopt},
      {"tool.", "tool.", ""},  // ends with '.': the empty extension, present
      {"a.tar.Gz", "a.tar.Gz", "gz"},
      {"dir/", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(winprog::file_name_of(c.program), c.file_name) << c.program;
    EXPECT_EQ(winprog::extension_of(c.program), c.ext) << c.program;
  }
}

TEST(WinprogPieces, ClassifyExtension) {
  // The parentheses around the expected value keep the macro from splitting its arguments at the
  // commas inside the braces.
  EXPECT_EQ(winprog::classify_extension("p", "cmd"), (ProgramKind{K::Batch, "p"}));
  EXPECT_EQ(winprog::classify_extension("p", "bat"), (ProgramKind{K::Batch, "p"}));
  EXPECT_EQ(winprog::classify_extension("p", "ps1"), (ProgramKind{K::PowerShell, "p"}));
  EXPECT_EQ(winprog::classify_extension("p", "exe"), (ProgramKind{K::Exe, "p"}));
  EXPECT_EQ(winprog::classify_extension("p", ""), (ProgramKind{K::Exe, "p"}));
}

TEST(WinprogLists, Pathext) {
  struct Case {
    std::optional<std::string> value;
    Strings want;
  };
  // A set but empty value gives an empty list; the default comes back only for unset or non-UTF-8
  // values.
  const Case cases[] = {
      {std::nullopt, {".COM", ".EXE", ".BAT", ".CMD"}},
      {" exe ; .Ps1 ;;", {".exe", ".Ps1"}},
      {"", {}},
      {std::string("\xff\xfe"), {".COM", ".EXE", ".BAT", ".CMD"}},  // not UTF-8: as if unset
  };
  for (const auto& c : cases) {
    env::ScopedVar v("PATHEXT", c.value);
    EXPECT_EQ(winprog::pathext(), c.want) << c.value.value_or("(unset)");
  }
}

TEST(WinprogLists, PathSplitsAtColonAndKeepsEmptyEntries) {
  {
    // The double colon and the trailing colon each leave an empty entry, and the space in "/b c"
    // stays because entries are not trimmed.
    env::ScopedVar v("PATH", "/a::/b c:");
    EXPECT_EQ(winprog::path_dirs(), (Strings{"/a", "", "/b c", ""}));
  }
  {
    // Unset differs from set but empty, which would give one empty entry.
    env::ScopedVar v("PATH", std::nullopt);
    EXPECT_TRUE(winprog::path_dirs().empty());
  }
}

// Two search directories in which a test places files.
class FindProgram : public ::testing::Test {
 protected:
  // Opening an ofstream does not create missing parent directories, so both must exist before
  // touch runs.
  void SetUp() override {
    std::filesystem::create_directories(d1());
    std::filesystem::create_directories(d2());
  }
  std::string d1() { return (dir.path() / "one").string(); }
  std::string d2() { return (dir.path() / "two").string(); }
  void touch(const std::string& path) { std::ofstream(path) << "x"; }
  ProgramKind find(const std::string& program) {
    return winprog::find_program(program, {d1(), d2()}, {".COM", ".EXE", ".BAT", ".CMD"});
  }
  TempDir dir{"winprog"};
};

TEST_F(FindProgram, DirectoriesAreSearchedBeforeExtensions) {
  // With nothing in the first directory, all four extensions are tried there before .BAT matches
  // in the second.
  touch(d2() + "/build.BAT");
  EXPECT_EQ(find("build"), (ProgramKind{K::Batch, d2() + "/build.BAT"}));
  touch(d1() + "/build.EXE");
  EXPECT_EQ(find("build"), (ProgramKind{K::Exe, d1() + "/build.EXE"}));
}

TEST_F(FindProgram, BareNameFoundAsItselfAfterEveryExtension) {
  touch(d2() + "/tool");
  EXPECT_EQ(find("tool"), (ProgramKind{K::Exe, d2() + "/tool"}));
  // The extension pass covers both directories before the bare name is tried, so even .CMD, the
  // last extension, wins over the plain file found above.
  touch(d1() + "/tool.CMD");
  EXPECT_EQ(find("tool"), (ProgramKind{K::Batch, d1() + "/tool.CMD"}));
  std::filesystem::create_directories(d1() + "/sub");  // a directory is never a file
  EXPECT_EQ(find("sub").kind, K::NotFound);
}

TEST_F(FindProgram, DirectoryPartSearchesOnlyThatDirectory) {
  touch(d2() + "/tool.EXE");  // on the search list, but not in the named directory
  EXPECT_EQ(find(d1() + "/tool").kind, K::NotFound);
  touch(d1() + "/tool");
  EXPECT_EQ(find(d1() + "/tool"), (ProgramKind{K::Exe, d1() + "/tool"}));
  touch(d1() + "/tool.COM");
  EXPECT_EQ(find(d1() + "/tool"), (ProgramKind{K::Exe, d1() + "/tool.COM"}));
}

TEST_F(FindProgram, ExtensionMeansNoSearch) {
  EXPECT_EQ(find("nowhere.Ps1"), (ProgramKind{K::PowerShell, "nowhere.Ps1"}));
  EXPECT_EQ(find("nowhere.CMD"), (ProgramKind{K::Batch, "nowhere.CMD"}));
  // The text after the last dot, "11", names no script type, so the result is Exe without a look
  // at the disk.
  EXPECT_EQ(find("python3.11"), (ProgramKind{K::Exe, "python3.11"}));
  touch(d1() + "/.tool");  // a leading '.' is no extension: searched, found as itself
  EXPECT_EQ(find(".tool"), (ProgramKind{K::Exe, d1() + "/.tool"}));
}

TEST_F(FindProgram, ResolveWrapsScriptsAndPassesUnknownNamesOn) {
  env::ScopedVar path("PATH", d1() + ":" + d2());
  // Unset selects the default extensions, which include the .BAT that "job" needs.
  env::ScopedVar ext("PATHEXT", std::nullopt);
  touch(d2() + "/job.BAT");
  touch(d1() + "/plain");
  EXPECT_EQ(winprog::resolve_program("job"), (ResolvedProgram{"cmd.exe", {"/d", "/c", d2() + "/job.BAT"}}));
  EXPECT_EQ(winprog::resolve_program("x.PS1"), (ResolvedProgram{"powershell.exe", {"-NoProfile", "-File", "x.PS1"}}));
  EXPECT_EQ(winprog::resolve_program("plain"), (ResolvedProgram{d1() + "/plain", {}}));
  // The search ends in NotFound here, and the text is handed on unchanged with no leading
  // arguments.
  EXPECT_EQ(winprog::resolve_program("missing"), (ResolvedProgram{"missing", {}}));
}

}  // namespace
}  // namespace kov
