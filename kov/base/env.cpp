#include "kov/base/env.hpp"

#include <cstdlib>
#include <mutex>

extern char** environ;

namespace kov::env {
namespace {
std::mutex& mu() {
  static std::mutex m;
  return m;
}
}  // namespace

std::optional<std::string> get(std::string_view name) {
  std::string n(name);
  std::lock_guard lock(mu());
  const char* v = std::getenv(n.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> get_nonempty(std::string_view name) {
  auto v = get(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

void set(std::string_view name, std::string_view value) {
  std::string n(name), v(value);
  std::lock_guard lock(mu());
  ::setenv(n.c_str(), v.c_str(), 1);
}

void unset(std::string_view name) {
  std::string n(name);
  std::lock_guard lock(mu());
  ::unsetenv(n.c_str());
}

bool set_default(std::string_view name, std::string_view value) {
  std::string n(name), v(value);
  std::lock_guard lock(mu());
  if (std::getenv(n.c_str())) return false;
  ::setenv(n.c_str(), v.c_str(), 1);
  return true;
}

std::vector<std::pair<std::string, std::string>> snapshot() {
  std::vector<std::pair<std::string, std::string>> out;
  std::lock_guard lock(mu());
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

ScopedVar::ScopedVar(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), old_(get(name_)) {
  if (value) set(name_, *value);
  else unset(name_);
}

ScopedVar::~ScopedVar() {
  if (old_) set(name_, *old_);
  else unset(name_);
}

}  // namespace kov::env
