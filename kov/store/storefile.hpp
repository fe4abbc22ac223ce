// Loading and saving the JSON store files of the identity directory (roster, subnets,
// peer addresses, attachment), so that they all read and write by one set of rules:
// indented two spaces, keys in the order of the record's field table, a repeated key
// refused at any depth, nothing but white space after the root value.
//
// Loads never fail: their callers want a store in every case, so a file that is missing,
// cannot be read or does not parse gives an empty one. What a load could not take in
// must not be lost by the save that follows it, so a loaded value also says whether its
// file may be replaced (Loaded::keep_file below).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kov/base/json.hpp"
#include "kov/base/result.hpp"

namespace kov::storefile {

// Creates `dir` and every missing directory above it, new ones with mode 0700 whatever
// the umask (the identity directory holds the subnet seeds): perch::make_private_dirs.
// An existing directory is success.
Status make_dirs(const std::filesystem::path& dir);

// The file's text; none when the file does not exist. Any other read failure (EACCES,
// EIO, EMFILE, a directory or a FIFO or any other special file in the file's place, which
// is refused without blocking, ...) is reported as a diagnostic line and returned.
Result<std::optional<std::string>> read_text(const std::filesystem::path& path);

// What a load does with a file that exists but does not parse: it gives an empty store,
// and so that the next save cannot destroy what the file held, the bytes are first kept
// in a copy of mode 0600 beside it: "<path>.corrupt", or when that name is taken (by
// other bytes or anything else), the first free one of "<path>.corrupt.1",
// "<path>.corrupt.2", ... A copy never replaces or follows anything already there; bytes
// already kept under one of these names are not written again. A diagnostic line names both files; it carries no part of the content, which
// may hold seeds. Fails with the error of writing the copy when none could be kept.
Status set_aside(const std::filesystem::path& path, std::string_view text);

// The name of the n-th copy set_aside keeps: "<path>.corrupt" for 0, "<path>.corrupt.<n>"
// after.
std::filesystem::path aside_path(const std::filesystem::path& path, unsigned n);

// A loaded record, and whether the file it came from may be replaced.
template <class T>
struct Loaded {
  T value{};
  // Set when the file exists but its content is neither in `value` nor kept elsewhere:
  // the file could not be read, or it did not parse and no copy could be kept. Replacing
  // the file would destroy that content, so the stores refuse every save of such a value
  // with this error.
  std::optional<IoError> keep_file;
};

// The record of type T held by the file: T{} when the file is missing, cannot be read or
// does not parse (see set_aside), with keep_file set as described above.
template <class T>
Loaded<T> load(const std::filesystem::path& path) {
  auto text = read_text(path);
  if (!text) return {T{}, std::move(text.error())};
  if (!*text) return {};
  auto decoded = json::from_text<T>(**text, json::Dups::RefuseAnyDepth);
  if (!decoded) {
    if (auto kept = set_aside(path, **text); !kept) return {T{}, std::move(kept.error())};
    return {};
  }
  return {std::move(*decoded), std::nullopt};
}

// Creates the file's directory, renders `root` indented (no line end after the last
// brace) and replaces the file atomically. Errors: `keep_file` when set (the value came
// from a load that must not be saved over its file; nothing is touched), else the
// directory creation's or the write's I/O error, or an IoKind::Other error carrying the
// JSON writer's message.
Status save(const std::filesystem::path& path, const json::Value& root,
            const std::optional<IoError>& keep_file);

}  // namespace kov::storefile
