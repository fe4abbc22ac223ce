// Store-test helpers: a temporary home and hand-made files.
#pragma once

#include <filesystem>
#include <string_view>

#include "kov/base/env.hpp"
#include "kov/base/tempdir.hpp"

namespace kov::testing {

// KOV_HOME points at a fresh temporary directory for the lifetime of the value.
class TempHome {
 public:
  explicit TempHome(std::string_view prefix = "home") : dir_(prefix), var_("KOV_HOME", dir_.str()) {}
  const std::filesystem::path& path() const { return dir_.path(); }
  std::string str() const { return dir_.str(); }

 private:
  TempDir dir_;
  env::ScopedVar var_;
};

// Replaces `path` with exactly `text` (not atomically), creating its directory first.
void put_file(const std::filesystem::path& path, std::string_view text);

}  // namespace kov::testing
