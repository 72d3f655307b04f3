/*
 * Builds the storage error from unsigned, signed or floating-point byte counts, checks free space,
 * and turns low-level failures into service errors. The two factories clamp their arguments into
 * the unsigned range and then use the one constructor, which also composes the message, so the
 * text and the accessors show the same clamped numbers.
 */
#include "vellox/archive/errors.hpp"

#include <cmath>
#include <exception>
#include <limits>
#include <system_error>
#include <utility>

#include "base/fs.hpp"
#include "base/zip.hpp"

namespace vellox::errors {
namespace {

std::uint64_t non_negative(std::int64_t value) {
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

// NaN gives 0, as it compares false with everything and would otherwise reach the cast. For
// example, 1536.9 gives 1536, and -0.5 is cut to -0.0 and gives 0.
std::uint64_t truncate(double value) {
  if (std::isnan(value)) return 0;
  const double cut = std::trunc(value);
  if (cut <= 0) return 0;
  // The literal is 2^64, the first double beyond the range; casting it or anything larger would be
  // undefined behaviour.
  if (cut >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(cut);
}

std::string space_message(std::uint64_t required, std::uint64_t available) {
  return "not enough storage for a safe operation: required=" + std::to_string(required) +
         ", available=" + std::to_string(available);
}

}  // namespace

StorageSpaceError::StorageSpaceError(Args args, std::source_location where)
    : VelloxError(space_message(args.required_bytes, args.available_bytes), where),
      required_bytes_(args.required_bytes),
      available_bytes_(args.available_bytes),
      reason_(std::move(args.reason)) {}

StorageSpaceError StorageSpaceError::from_signed(std::int64_t required_bytes,
                                                 std::int64_t available_bytes, std::string reason,
                                                 std::source_location where) {
  return StorageSpaceError({.required_bytes = non_negative(required_bytes),
                            .available_bytes = non_negative(available_bytes),
                            .reason = std::move(reason)},
                           where);
}

StorageSpaceError StorageSpaceError::from_doubles(double required_bytes, double available_bytes,
                                                  std::string reason, std::source_location where) {
  return StorageSpaceError({.required_bytes = truncate(required_bytes),
                            .available_bytes = truncate(available_bytes),
                            .reason = std::move(reason)},
                           where);
}

void require_free_space(const std::filesystem::path& folder, std::uint64_t required_bytes,
                        std::source_location where) {
  const std::uint64_t available = base::free_space(folder);
  if (available < required_bytes) {
    throw StorageSpaceError({.required_bytes = required_bytes, .available_bytes = available},
                            where);
  }
}

void rethrow_as_service_error(const std::string& message, std::source_location where) {
  try {
    // Rethrows the exception being handled so that the clauses below can sort it by type; with
    // none active this ends in std::terminate. A type that neither clause matches passes out
    // unchanged.
    throw;
  } catch (const std::system_error&) {
    std::throw_with_nested(VelloxError(message, where));
  } catch (const base::ZipError&) {
    std::throw_with_nested(VelloxError(message, where));
  }
}

}  // namespace vellox::errors
