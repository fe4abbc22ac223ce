// A temporary directory removed with everything in it when the value is dropped.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "kov/base/result.hpp"

namespace kov {

class TempDir {
 public:
  // Creates a fresh directory (mode 0700, whatever the umask) under root(), named
  // prefix-XXXXXX, or the error why none could be made ("mkdtemp <template>: <reason>").
  static Result<TempDir> make(std::string_view prefix = "kov");

  // The same, aborting when no directory can be made: for tests, whose set-up has no
  // other way out.
  explicit TempDir(std::string_view prefix = "kov");
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Where fresh directories are made: $TMPDIR when set and not empty, else /tmp.
  static std::filesystem::path root();

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // Keeps the directory when the value is dropped.
  void keep() { keep_ = true; }

 private:
  struct Made {};
  TempDir(Made, std::filesystem::path path) : path_(std::move(path)) {}
  void remove();

  std::filesystem::path path_;  // empty once moved from
  bool keep_ = false;
};

}  // namespace kov
