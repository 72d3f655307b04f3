/*
 * Turns the error values of the three vocabularies into stable text and converts pipeline and
 * acquisition errors into product-service errors. The two code tables are indexed by the
 * enumerator's number, so each must keep the order of its enum in the header. The failure classes
 * build their what() text from the same lookups and keep the value beside it, so a handler can
 * convert the value instead of parsing text.
 */
#include "common-localize/vellox-localize-contracts/src/errors.hpp"

#include <array>
#include <string>

namespace vellox_localize_contracts::pipeline {

namespace {

// Entry n belongs to the enumerator with value n: Expired is 8 and finds
// "localize_pipeline_expired". A new enumerator needs its text at the same position, and the array
// size must grow with it.
constexpr std::array<std::string_view, 24> PIPELINE_CODES = {
    "localize_pipeline_too_large",
    "localize_pipeline_invalid_json",
    "localize_pipeline_noncanonical",
    "localize_pipeline_invalid_schema",
    "localize_pipeline_unknown_key",
    "localize_pipeline_invalid_signature",
    "localize_pipeline_invalid_binding",
    "localize_pipeline_invalid_dag",
    "localize_pipeline_expired",
    "localize_pipeline_revoked",
    "localize_pipeline_acquisition_unavailable",
    "localize_pipeline_unsafe_path",
    "localize_pipeline_integrity",
    "localize_pipeline_unapproved_class",
    "localize_pipeline_unapproved_driver",
    "localize_pipeline_semantic_authority_required",
    "localize_pipeline_capacity",
    "localize_pipeline_budget",
    "localize_pipeline_replay",
    "localize_pipeline_collision",
    "localize_pipeline_store_already_open",
    "localize_pipeline_driver_failure",
    "localize_pipeline_storage",
    "localize_pipeline_corrupt",
};

}  // namespace

// The index is not range-checked, so the argument must be one of the declared enumerators. The
// view points at a string literal and stays valid for the whole run.
std::string_view code(LocalizePipelineError error) noexcept {
  return PIPELINE_CODES[static_cast<std::size_t>(error)];
}

// The call is qualified because inside the class the member code(), which takes no argument, hides
// the free function.
LocalizePipelineFailure::LocalizePipelineFailure(LocalizePipelineError error)
    : std::runtime_error(std::string(pipeline::code(error))), error_(error) {}

}  // namespace vellox_localize_contracts::pipeline

namespace vellox_localize_contracts::runtime_acquisition {

namespace {

// Gives the enumerator's bare name rather than a "localize_" code. Values without a name keep
// their number: 9 gives "LocalizeRuntimeAcquisitionError(9)".
std::string acquisition_name(std::uint8_t value) {
  constexpr std::array<std::string_view, 8> NAMES = {
      "InvalidJson",      "Noncanonical",   "InvalidSchema", "UnknownKey",
      "InvalidSignature", "InvalidBinding", "Expired",       "Revoked"};
  if (value < NAMES.size()) return std::string(NAMES[value]);
  return "LocalizeRuntimeAcquisitionError(" + std::to_string(value) + ")";
}

}  // namespace

LocalizeRuntimeAcquisitionFailure::LocalizeRuntimeAcquisitionFailure(
    LocalizeRuntimeAcquisitionError error)
    : LocalizeRuntimeAcquisitionFailure(static_cast<std::uint8_t>(error)) {}

// Both constructors end here, so the raw byte is what is stored, and a value above 7 survives
// until from_acquisition maps it.
LocalizeRuntimeAcquisitionFailure::LocalizeRuntimeAcquisitionFailure(std::uint8_t value)
    : std::runtime_error(acquisition_name(value)), value_(value) {}

}  // namespace vellox_localize_contracts::runtime_acquisition

namespace vellox_localize_contracts::product_service {

namespace {

// Follows the order of LocalizeProductServiceErrorKind. The empty entry at index 19 holds the
// place of Pipeline; without it Storage and Internal would find the wrong text.
constexpr std::array<std::string_view, 22> PRODUCT_CODES = {
    "localize_product_service_disabled",
    "localize_product_service_invalid_arguments",
    "localize_product_service_too_large",
    "localize_product_service_invalid_json",
    "localize_product_service_noncanonical",
    "localize_product_service_invalid_schema",
    "localize_product_service_unknown_key",
    "localize_product_service_invalid_signature",
    "localize_product_service_invalid_binding",
    "localize_product_service_expired",
    "localize_product_service_revoked",
    "localize_product_service_replay",
    "localize_product_service_collision",
    "localize_product_service_already_open",
    "localize_product_service_unsafe_path",
    "localize_product_service_integrity",
    "localize_product_service_unsupported_platform",
    "localize_product_service_acquisition_unavailable",
    "localize_product_service_cleanup_failed",
    "",  // a wrapped pipeline error answers with its own code
    "localize_product_service_storage",
    "localize_product_service_internal",
};

}  // namespace

std::string_view LocalizeProductServiceError::code() const noexcept {
  // Must come before the table lookup, whose entry for this kind is empty.
  if (kind == LocalizeProductServiceErrorKind::Pipeline) return pipeline::code(wrapped);
  return PRODUCT_CODES[static_cast<std::size_t>(kind)];
}

LocalizeProductServiceError from_pipeline(pipeline::LocalizePipelineError error) noexcept {
  using P = pipeline::LocalizePipelineError;
  using K = LocalizeProductServiceErrorKind;
  switch (error) {
    case P::Expired:
      return K::Expired;
    case P::Revoked:
      return K::Revoked;
    case P::UnsafePath:
      return K::UnsafePath;
    case P::Integrity:
      return K::Integrity;
    case P::Replay:
      return K::Replay;
    case P::Collision:
      return K::Collision;
    case P::StoreAlreadyOpen:
      return K::AlreadyOpen;
    // Wrapping keeps the pipeline code even where a product kind has the same name:
    // AcquisitionUnavailable still answers "localize_pipeline_acquisition_unavailable".
    default:
      return LocalizeProductServiceError::wrap(error);
  }
}

LocalizeProductServiceError from_acquisition(std::uint8_t value) noexcept {
  using K = LocalizeProductServiceErrorKind;
  // The cases are acquisition values, not product kinds, and the numbering differs: 6 is Expired
  // here, while K::Expired is 9. A plain cast would therefore give wrong kinds.
  switch (value) {
    case 0:
      return K::InvalidJson;
    case 1:
      return K::Noncanonical;
    case 2:
      return K::InvalidSchema;
    case 3:
      return K::UnknownKey;
    case 4:
      return K::InvalidSignature;
    case 5:
      return K::InvalidBinding;
    case 6:
      return K::Expired;
    case 7:
      return K::Revoked;
    case 8:
      return K::UnsafePath;
    case 12:
      return K::CleanupFailed;
    default:  // 9, 10, 11, 13 and any value the materialisation adds
      return K::AcquisitionUnavailable;
  }
}

// For a wrapped pipeline error, what() holds the pipeline code, the same text that code() returns.
LocalizeProductServiceFailure::LocalizeProductServiceFailure(LocalizeProductServiceError error)
    : std::runtime_error(std::string(error.code())), error_(error) {}

}  // namespace vellox_localize_contracts::product_service
