/*
 * Builds the storage-space error from signed or floating-point byte counts, bringing them into
 * range before they reach the message and the stored fields. Doubles are cut to integers first and
 * then take the same constructor, so both routes raise negative counts to 0.
 */
#include "vellox/errors.hpp"

#include <cmath>
#include <limits>
#include <utility>

namespace vellox::errors {
namespace {

std::uint64_t non_negative(std::int64_t value) {
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

std::int64_t truncate(double value) {
  // Casting NaN, or a double beyond the int64 range, is undefined behaviour, so NaN becomes 0 and
  // the ends saturate. The limit is 2^63 because the largest int64 has no exact double; 1e30 gives
  // the maximum.
  if (std::isnan(value)) return 0;
  const double cut = std::trunc(value);
  if (cut >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (cut <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(cut);
}

std::string space_message(std::uint64_t required, std::uint64_t available) {
  return "not enough storage for a safe operation: required=" + std::to_string(required) +
         ", available=" + std::to_string(available);
}

}  // namespace

StorageSpaceError::StorageSpaceError(Args args)
    : VelloxError(space_message(non_negative(args.required_bytes),
                                non_negative(args.available_bytes))),
      required_bytes_(non_negative(args.required_bytes)),
      available_bytes_(non_negative(args.available_bytes)),
      reason_(std::move(args.reason)) {}

// For example, -2.7 is cut to -2 here and raised to 0 by the constructor.
StorageSpaceError StorageSpaceError::from_doubles(double required_bytes, double available_bytes,
                                                  std::string reason) {
  return StorageSpaceError({.required_bytes = truncate(required_bytes),
                            .available_bytes = truncate(available_bytes),
                            .reason = std::move(reason)});
}

}  // namespace vellox::errors
