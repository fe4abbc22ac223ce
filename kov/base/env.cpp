/*
 * Wraps the C environment calls in helpers that need the lock, and gives callers copies made while
 * it is held. get_nonempty and ScopedVar take no lock themselves but go through get, set and
 * unset, so a ScopedVar's save and its change are two separate locked steps.
 */
#include "kov/base/env.hpp"

#include <cstdlib>

#include "kov/base/mutex.hpp"

extern char** environ;

namespace kov::env {
namespace {
// The process environment is read and changed only with this held, by the functions below
// that require it.
Mutex& mu() {
  static Mutex m;
  return m;
}

const char* read_var(const std::string& name) KOV_REQUIRES(mu()) { return std::getenv(name.c_str()); }
void write_var(const std::string& name, const std::string& value) KOV_REQUIRES(mu()) {
  ::setenv(name.c_str(), value.c_str(), 1);
}
void erase_var(const std::string& name) KOV_REQUIRES(mu()) { ::unsetenv(name.c_str()); }
char** environment() KOV_REQUIRES(mu()) { return environ; }
}  // namespace

std::optional<std::string> get(std::string_view name) {
  std::string n(name);
  MutexLock lock(mu());
  const char* v = read_var(n);
  if (!v) return std::nullopt;
  // Copied before the lock is released, since a later setenv or unsetenv may invalidate the
  // pointer.
  return std::string(v);
}

std::optional<std::string> get_nonempty(std::string_view name) {
  auto v = get(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

void set(std::string_view name, std::string_view value) {
  std::string n(name), v(value);
  MutexLock lock(mu());
  write_var(n, v);
}

void unset(std::string_view name) {
  std::string n(name);
  MutexLock lock(mu());
  erase_var(n);
}

bool set_default(std::string_view name, std::string_view value) {
  std::string n(name), v(value);
  MutexLock lock(mu());
  // Check and write share one lock, so no other caller here sets the name in between.
  if (read_var(n)) return false;
  write_var(n, v);
  return true;
}

std::vector<std::pair<std::string, std::string>> snapshot() {
  std::vector<std::pair<std::string, std::string>> out;
  MutexLock lock(mu());
  for (char** e = environment(); e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    // An entry without '=' is skipped; "A=k=v" gives "A" and "k=v".
    if (eq == std::string_view::npos) continue;
    out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

// old_ is read through name_, so name_ must stay declared first; a nullopt value unsets the
// variable.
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
