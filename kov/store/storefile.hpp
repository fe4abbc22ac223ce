// Loading and saving the JSON store files of the identity directory (roster, subnets,
// peer addresses, attachment), so that they all read and write by one set of rules:
// indented two spaces, keys in the order of the record's field table, a repeated key
// refused at any depth, nothing but white space after the root value.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kov/base/json.hpp"
#include "kov/base/result.hpp"

namespace kov::storefile {

// Creates `dir` and every missing directory above it, new ones with mode 0700 (the
// identity directory holds the subnet seeds). An existing directory is success.
Status make_dirs(const std::filesystem::path& dir);

// The file's text, or none when it is missing or cannot be read (a read failure other
// than a missing file is reported as a diagnostic line).
std::optional<std::string> read_text(const std::filesystem::path& path);

// What a load does with a file that exists but does not parse: its callers want a store
// in every case, so the load gives an empty store; and so that the next save cannot
// destroy what the file held, its bytes are first kept in "<path>.corrupt" (mode 0600),
// and a diagnostic line names both files. The line carries no part of the content,
// which may hold seeds.
void set_aside(const std::filesystem::path& path, std::string_view text);

// The record of type T held by the file: empty (T{}) when the file is missing, cannot be
// read or does not parse (see set_aside).
template <class T>
T load(const std::filesystem::path& path) {
  auto text = read_text(path);
  if (!text) return T{};
  auto decoded = json::from_text<T>(*text, json::Dups::RefuseAnyDepth);
  if (!decoded) {
    set_aside(path, *text);
    return T{};
  }
  return std::move(*decoded);
}

// Creates the file's directory, renders `root` indented (no line end after the last
// brace) and replaces the file atomically. Errors: the directory creation's or the
// write's I/O error, or an IoKind::Other error carrying the JSON writer's message.
Status save(const std::filesystem::path& path, const json::Value& root);

}  // namespace kov::storefile
