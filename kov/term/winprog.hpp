// Program resolution: turns the program text of a spawn request into the program to start
// and its leading arguments.
//
// A bare name is looked up in the PATH directories with each PATHEXT extension, then as
// itself; a name with a directory part is looked up only in that directory. Batch files
// (.cmd, .bat) are run under "cmd.exe /d /c", PowerShell scripts (.ps1) under
// "powershell.exe -NoProfile -File". A program text that carries an extension is never
// searched for, and one that is found nowhere is handed on unchanged: whether it can be
// started is for the pseudo-terminal layer to say. Resolution never fails.
//
// Both PATH (split at ':') and PATHEXT are read from the broker's environment at every
// call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kov {

// The result of the search. Every case but NotFound carries the path it found.
struct ProgramKind {
  enum class Kind { Batch, PowerShell, Exe, NotFound };
  Kind kind = Kind::NotFound;
  std::string path;

  friend bool operator==(const ProgramKind&, const ProgramKind&) = default;
};

// The program to start and the arguments that go before the request's own.
struct ResolvedProgram {
  std::string program;
  std::vector<std::string> leading_args;

  friend bool operator==(const ResolvedProgram&, const ResolvedProgram&) = default;
};

}  // namespace kov

namespace kov::winprog {

// The text after the last '/' or '\'; the whole text when there is none.
std::string_view file_name_of(std::string_view program);

// The ASCII-lower-cased text after the last '.' of the file name; absent when the file
// name has no '.' or its only '.' is its first character. "x." has the empty extension.
std::optional<std::string> extension_of(std::string_view program);

// "cmd"/"bat" -> Batch, "ps1" -> PowerShell, anything else (the empty text too) -> Exe.
// The extension must already be lower-case.
ProgramKind classify_extension(std::string path, std::string_view extension);

// PATHEXT split at ';', each piece trimmed, empty pieces dropped, a '.' put in front where
// missing; ".COM;.EXE;.BAT;.CMD" when unset or not UTF-8. Entries keep their case.
std::vector<std::string> pathext();

// PATH split at ':'; empty entries stay and stand for the current directory. Unset gives
// an empty list.
std::vector<std::string> path_dirs();

// The search itself (directories before extensions, then the bare name).
ProgramKind find_program(std::string_view program, const std::vector<std::string>& dirs,
                         const std::vector<std::string>& exts);

// find_program over path_dirs() and pathext(), turned into a program and leading
// arguments.
ResolvedProgram resolve_program(std::string_view program);

}  // namespace kov::winprog
