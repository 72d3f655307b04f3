// Where an error was raised. Errors that carry it let a failure be told apart from another of the
// same type and error number raised elsewhere, without a stack trace.
#pragma once

#include <source_location>
#include <string>
#include <system_error>

namespace base {

class RaiseSite {
 public:
  explicit RaiseSite(std::source_location where) noexcept : where_(where) {}
  const std::source_location& raise_site() const noexcept { return where_; }

 private:
  std::source_location where_;
};

// An operating-system error (errno kept) that records the call that raised it.
class SystemError : public std::system_error, public RaiseSite {
 public:
  SystemError(int error, const std::string& what,
              std::source_location where = std::source_location::current())
      : std::system_error(error, std::generic_category(), what), RaiseSite(where) {}
};

// The raise site of `error`, or nullptr when its type does not record one.
inline const std::source_location* raise_site_of(const std::exception& error) noexcept {
  const auto* site = dynamic_cast<const RaiseSite*>(&error);
  return site == nullptr ? nullptr : &site->raise_site();
}

}  // namespace base
