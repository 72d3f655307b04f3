// The three failure vocabularies of the localize contracts: the pipeline error, the product-service
// error (which wraps or converts a pipeline error) and the one-byte runtime acquisition error, with
// their stable codes and the two total conversions into the product-service error. Every operation
// of the library fails by throwing the failure class of its vocabulary; callers branch on `code()`.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string_view>

namespace vellox_localize_contracts {

// What the strict record readers throw when a JSON value is not the record; the document readers
// turn it into their own schema code.
struct RecordRefused {};

}  // namespace vellox_localize_contracts

namespace vellox_localize_contracts::pipeline {

enum class LocalizePipelineError : std::uint8_t {
  TooLarge,
  InvalidJson,
  Noncanonical,
  InvalidSchema,
  UnknownKey,
  InvalidSignature,
  InvalidBinding,
  InvalidDag,
  Expired,
  Revoked,
  AcquisitionUnavailable,
  UnsafePath,
  Integrity,
  UnapprovedClass,
  UnapprovedDriver,
  SemanticAuthorityRequired,
  Capacity,
  Budget,
  Replay,
  Collision,
  StoreAlreadyOpen,
  DriverFailure,
  Storage,
  Corrupt,
};

// "localize_pipeline_too_large" ... "localize_pipeline_corrupt".
std::string_view code(LocalizePipelineError error) noexcept;

class LocalizePipelineFailure : public std::runtime_error {
 public:
  explicit LocalizePipelineFailure(LocalizePipelineError error);
  LocalizePipelineError error() const noexcept { return error_; }
  std::string_view code() const noexcept { return pipeline::code(error_); }

 private:
  LocalizePipelineError error_;
};

}  // namespace vellox_localize_contracts::pipeline

namespace vellox_localize_contracts::runtime_acquisition {

// Values 8 to 13 are the runtime materialisation's own (8 an unsafe path, 12 a failed clean-up,
// 9, 10, 11 and 13 an acquisition that cannot proceed); none has a name here.
enum class LocalizeRuntimeAcquisitionError : std::uint8_t {
  InvalidJson = 0,
  Noncanonical = 1,
  InvalidSchema = 2,
  UnknownKey = 3,
  InvalidSignature = 4,
  InvalidBinding = 5,
  Expired = 6,
  Revoked = 7,
};

class LocalizeRuntimeAcquisitionFailure : public std::runtime_error {
 public:
  explicit LocalizeRuntimeAcquisitionFailure(LocalizeRuntimeAcquisitionError error);
  // The raw value, for the materialisation's values 8 to 13 that have no name.
  explicit LocalizeRuntimeAcquisitionFailure(std::uint8_t value);
  LocalizeRuntimeAcquisitionError error() const noexcept {
    return static_cast<LocalizeRuntimeAcquisitionError>(value_);
  }
  std::uint8_t value() const noexcept { return value_; }

 private:
  std::uint8_t value_;
};

}  // namespace vellox_localize_contracts::runtime_acquisition

namespace vellox_localize_contracts::product_service {

enum class LocalizeProductServiceErrorKind : std::uint8_t {
  Disabled,
  InvalidArguments,
  TooLarge,
  InvalidJson,
  Noncanonical,
  InvalidSchema,
  UnknownKey,
  InvalidSignature,
  InvalidBinding,
  Expired,
  Revoked,
  Replay,
  Collision,
  AlreadyOpen,
  UnsafePath,
  Integrity,
  UnsupportedPlatform,
  AcquisitionUnavailable,
  CleanupFailed,
  Pipeline,  // carries the wrapped pipeline error
  Storage,
  Internal,
};

// A product-service error value: the kind, and the wrapped pipeline error for `Pipeline`.
struct LocalizeProductServiceError {
  LocalizeProductServiceErrorKind kind = LocalizeProductServiceErrorKind::Internal;
  pipeline::LocalizePipelineError wrapped = pipeline::LocalizePipelineError::TooLarge;

  constexpr LocalizeProductServiceError(LocalizeProductServiceErrorKind k) noexcept : kind(k) {}
  static LocalizeProductServiceError wrap(pipeline::LocalizePipelineError error) noexcept {
    LocalizeProductServiceError value(LocalizeProductServiceErrorKind::Pipeline);
    value.wrapped = error;
    return value;
  }
  // The stable code; for a wrapped pipeline error its own "localize_pipeline_" code.
  std::string_view code() const noexcept;
  friend bool operator==(const LocalizeProductServiceError& a,
                         const LocalizeProductServiceError& b) noexcept {
    return a.kind == b.kind &&
           (a.kind != LocalizeProductServiceErrorKind::Pipeline || a.wrapped == b.wrapped);
  }
};

// Seven pipeline errors become the product-service error of the same meaning; every other one is
// wrapped unchanged.
LocalizeProductServiceError from_pipeline(pipeline::LocalizePipelineError error) noexcept;
LocalizeProductServiceError from_acquisition(std::uint8_t acquisition_value) noexcept;
inline LocalizeProductServiceError from_acquisition(
    runtime_acquisition::LocalizeRuntimeAcquisitionError error) noexcept {
  return from_acquisition(static_cast<std::uint8_t>(error));
}

class LocalizeProductServiceFailure : public std::runtime_error {
 public:
  explicit LocalizeProductServiceFailure(LocalizeProductServiceError error);
  LocalizeProductServiceFailure(LocalizeProductServiceErrorKind kind)
      : LocalizeProductServiceFailure(LocalizeProductServiceError(kind)) {}
  const LocalizeProductServiceError& error() const noexcept { return error_; }
  std::string_view code() const noexcept { return error_.code(); }

 private:
  LocalizeProductServiceError error_;
};

}  // namespace vellox_localize_contracts::product_service
