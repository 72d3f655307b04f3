// Environment variables set for the length of a test and put back afterwards.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace base::testing {

// Sets (or, for nullopt, unsets) variables and restores each one's earlier value, last set first.
class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  explicit ScopedEnvironment(
      const std::vector<std::pair<std::string, std::optional<std::string>>>& settings) {
    for (const auto& [name, value] : settings) set(name, value);
  }
  ~ScopedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old == nullptr ? std::nullopt : std::optional<std::string>(old));
    apply(name, value);
  }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value.has_value()) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// One variable: set to `value`, or unset for nullopt (or a null text).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) { env_.set(name, value); }
  ScopedEnv(const char* name, const char* value)
      : ScopedEnv(name, value == nullptr ? std::nullopt : std::optional<std::string>(value)) {}
  ScopedEnv(const char* name, const std::string& value)
      : ScopedEnv(name, std::optional<std::string>(value)) {}

 private:
  ScopedEnvironment env_;
};

}  // namespace base::testing
