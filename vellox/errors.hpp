// The error classes of the whole service. Every failure the service itself detects is a VelloxError
// or derives from it, so one handler catches them all; platform failures keep their own kinds.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace vellox::errors {

class VelloxError : public std::runtime_error {
 public:
  VelloxError() : std::runtime_error("") {}
  explicit VelloxError(const std::string& message) : std::runtime_error(message) {}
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
    // Counts as the caller has them; negative values are raised to 0.
    std::int64_t required_bytes;
    std::int64_t available_bytes;
    std::string reason = "disk";
  };
  explicit StorageSpaceError(Args args);
  // For floating-point counts: cut toward zero first.
  static StorageSpaceError from_doubles(double required_bytes, double available_bytes,
                                        std::string reason = "disk");

  std::uint64_t required_bytes() const noexcept { return required_bytes_; }
  std::uint64_t available_bytes() const noexcept { return available_bytes_; }
  const std::string& reason() const noexcept { return reason_; }

 private:
  std::uint64_t required_bytes_;
  std::uint64_t available_bytes_;
  std::string reason_;
};

}  // namespace vellox::errors
