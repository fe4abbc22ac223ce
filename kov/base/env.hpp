// The one door to the process environment. Every read and write goes through one mutex,
// because setenv racing getenv (or a copy of environ) is undefined behaviour.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kov::env {

// The variable's value, or nothing when unset.
std::optional<std::string> get(std::string_view name);
// The value when set and not empty.
std::optional<std::string> get_nonempty(std::string_view name);
void set(std::string_view name, std::string_view value);
void unset(std::string_view name);
// Sets the variable only when it is unset; returns whether it set it.
bool set_default(std::string_view name, std::string_view value);
// A copy of the whole environment, "NAME=value" entries split at the first '='.
std::vector<std::pair<std::string, std::string>> snapshot();

// Sets a variable for the lifetime of the object, restoring the old state after (tests).
class ScopedVar {
 public:
  ScopedVar(std::string name, std::optional<std::string> value);
  ~ScopedVar();
  ScopedVar(const ScopedVar&) = delete;
  ScopedVar& operator=(const ScopedVar&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace kov::env
