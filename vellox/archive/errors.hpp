// The error classes of the whole service. Every failure the service itself detects is a VelloxError
// or derives from it, so one handler catches them all; platform failures keep their own kinds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <source_location>
#include <stdexcept>
#include <string>

#include "base/raise_site.hpp"

namespace vellox::errors {

// Every service error records the line that raised it (subclasses that inherit the constructors
// record their own raise site too), so failures can be told apart by origin without stack traces.
class VelloxError : public std::runtime_error, public base::RaiseSite {
 public:
  explicit VelloxError(std::source_location where = std::source_location::current())
      : std::runtime_error(""), base::RaiseSite(where) {}
  explicit VelloxError(const std::string& message,
                       std::source_location where = std::source_location::current())
      : std::runtime_error(message), base::RaiseSite(where) {}
};

class FormatError : public VelloxError {
 public:
  using VelloxError::VelloxError;
};

class IntegrityError : public VelloxError {
 public:
  using VelloxError::VelloxError;
};

class UnsafePathError : public VelloxError {
 public:
  using VelloxError::VelloxError;
};

class StorageSpaceError : public VelloxError {
 public:
  struct Args {
    std::uint64_t required_bytes;
    std::uint64_t available_bytes;
    std::string reason = "disk";
  };
  explicit StorageSpaceError(Args args,
                             std::source_location where = std::source_location::current());
  // For signed counts: negative values are raised to 0.
  static StorageSpaceError from_signed(
      std::int64_t required_bytes, std::int64_t available_bytes, std::string reason = "disk",
      std::source_location where = std::source_location::current());
  // For floating-point counts: cut toward zero first, then raised to 0 when negative.
  static StorageSpaceError from_doubles(
      double required_bytes, double available_bytes, std::string reason = "disk",
      std::source_location where = std::source_location::current());

  std::uint64_t required_bytes() const noexcept { return required_bytes_; }
  std::uint64_t available_bytes() const noexcept { return available_bytes_; }
  const std::string& reason() const noexcept { return reason_; }

 private:
  std::uint64_t required_bytes_;
  std::uint64_t available_bytes_;
  std::string reason_;
};

// Throws StorageSpaceError (reason "disk") when the file system holding `folder` offers fewer than
// `required_bytes` to unprivileged users; exactly enough is enough. A failed query is the
// platform's std::system_error.
void require_free_space(const std::filesystem::path& folder, std::uint64_t required_bytes,
                        std::source_location where = std::source_location::current());

// Inside a catch block: an operating-system error (std::system_error, file-system errors included)
// or a container error (base::ZipError) becomes VelloxError(message) with the caught error nested
// as its cause; any other error is rethrown unchanged.
[[noreturn]] void rethrow_as_service_error(
    const std::string& message, std::source_location where = std::source_location::current());

// Runs `body`, translating as rethrow_as_service_error does.
template <typename Body>
auto translate_errors(const std::string& message, Body&& body,
                      std::source_location where = std::source_location::current())
    -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    rethrow_as_service_error(message, where);
  }
}

}  // namespace vellox::errors
