#include "kov/term/winprog.hpp"

#include <sys/stat.h>

#include "kov/base/env.hpp"
#include "kov/base/text.hpp"

namespace kov::winprog {
namespace {

constexpr std::string_view kDefaultPathext = ".COM;.EXE;.BAT;.CMD";

bool is_separator(char c) { return c == '/' || c == '\\'; }

size_t last_separator(std::string_view s) { return s.find_last_of("/\\"); }

// A path is a file when it names something that exists and is not a directory; a failure
// to look counts as not a file.
bool is_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The directory prefix that a file name is appended to. An empty PATH entry stands for the
// current directory, written "./" so that the result stays a path and is never searched
// for again.
std::string dir_prefix(std::string_view dir) {
  if (dir.empty()) return "./";
  std::string p(dir);
  if (!is_separator(p.back())) p.push_back('/');
  return p;
}

}  // namespace

std::string_view file_name_of(std::string_view program) {
  size_t sep = last_separator(program);
  return sep == std::string_view::npos ? program : program.substr(sep + 1);
}

std::optional<std::string> extension_of(std::string_view program) {
  std::string_view name = file_name_of(program);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return text::ascii_lower(name.substr(dot + 1));
}

ProgramKind classify_extension(std::string path, std::string_view extension) {
  using K = ProgramKind::Kind;
  if (extension == "cmd" || extension == "bat") return {K::Batch, std::move(path)};
  if (extension == "ps1") return {K::PowerShell, std::move(path)};
  return {K::Exe, std::move(path)};
}

std::vector<std::string> pathext() {
  std::optional<std::string> value = env::get("PATHEXT");
  std::string_view list = (value && text::is_utf8(*value)) ? std::string_view(*value) : kDefaultPathext;
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view piece = text::trim(list.substr(start, end - start));
    if (!piece.empty()) {
      std::string entry;
      if (piece.front() != '.') entry.push_back('.');
      entry.append(piece);
      out.push_back(std::move(entry));
    }
    start = end + 1;
  }
  return out;
}

std::vector<std::string> path_dirs() {
  std::optional<std::string> value = env::get("PATH");
  std::vector<std::string> out;
  if (!value) return out;
  std::string_view list = *value;
  size_t start = 0;
  for (;;) {
    size_t end = list.find(':', start);
    if (end == std::string_view::npos) {
      out.emplace_back(list.substr(start));
      break;
    }
    out.emplace_back(list.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

ProgramKind find_program(std::string_view program, const std::vector<std::string>& dirs,
                         const std::vector<std::string>& exts) {
  if (auto ext = extension_of(program)) return classify_extension(std::string(program), *ext);

  std::string_view name = file_name_of(program);
  size_t sep = last_separator(program);
  bool has_dir = sep != std::string_view::npos;
  // With a directory part the search stays in that directory (the text up to and
  // including the last separator, so "/x" searches the root).
  std::vector<std::string> prefixes;
  if (has_dir) {
    prefixes.emplace_back(program.substr(0, sep + 1));
  } else {
    for (const auto& d : dirs) prefixes.push_back(dir_prefix(d));
  }

  for (const auto& prefix : prefixes) {
    for (const auto& ext : exts) {
      std::string candidate = prefix;
      candidate.append(name).append(ext);
      if (is_file(candidate)) {
        std::string lower = extension_of(candidate).value_or("");
        return classify_extension(std::move(candidate), lower);
      }
    }
  }

  if (has_dir) {
    std::string path(program);
    if (is_file(path)) return {ProgramKind::Kind::Exe, std::move(path)};
    return {};
  }
  for (const auto& prefix : prefixes) {
    std::string candidate = prefix + std::string(name);
    if (is_file(candidate)) return {ProgramKind::Kind::Exe, std::move(candidate)};
  }
  return {};
}

ResolvedProgram resolve_program(std::string_view program) {
  ProgramKind found = find_program(program, path_dirs(), pathext());
  switch (found.kind) {
    case ProgramKind::Kind::Batch:
      return {"cmd.exe", {"/d", "/c", std::move(found.path)}};
    case ProgramKind::Kind::PowerShell:
      return {"powershell.exe", {"-NoProfile", "-File", std::move(found.path)}};
    case ProgramKind::Kind::Exe:
      return {std::move(found.path), {}};
    case ProgramKind::Kind::NotFound:
      break;
  }
  return {std::string(program), {}};
}

}  // namespace kov::winprog
