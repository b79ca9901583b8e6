// An environment variable set (or, given no value, removed) for the length of a scope, and
// restored afterwards.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace ov::testing {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name))
      old_ = old;
    set(name, value);
  }
  ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name, value.c_str()) {}
  ~ScopedEnv() { set(name_, old_ ? old_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Sets `name` to `value`, or removes it given none (on Windows an empty value removes it).
  static void set(const char* name, const char* value) {
#ifdef _WIN32
    ::_putenv_s(name, value != nullptr ? value : "");
#else
    if (value == nullptr)
      ::unsetenv(name);
    else
      ::setenv(name, value, 1);
#endif
  }

  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace ov::testing
