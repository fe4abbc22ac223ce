// A temporary directory removed with everything in it when the value is dropped.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kov {

class TempDir {
 public:
  // Creates a fresh directory (mode 0700) under $TMPDIR or /tmp, named prefix-XXXXXX.
  // Aborts when no directory can be made: callers are tests and scenario set-up.
  explicit TempDir(std::string_view prefix = "kov");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // Keeps the directory when the value is dropped.
  void keep() { keep_ = true; }

 private:
  std::filesystem::path path_;
  bool keep_ = false;
};

}  // namespace kov
