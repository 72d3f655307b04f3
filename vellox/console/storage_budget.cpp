/*
 * Turns byte counts into two results: a budget saying how much free disk space an archive job
 * needs, and a sort key ranking families by the space that packing them would save. Sizes in
 * family records arrive as loosely typed JSON, so they pass through one converter before any
 * arithmetic; budget figures arrive as integers already. Both paths throw on 64-bit overflow
 * instead of wrapping, since a wrapped sum could make a huge job look small.
 */
#include "vellox/console/storage_budget.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string_view>

namespace vellox::console::storage_budget {
namespace {

using base::Json;

std::int64_t checked_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) throw std::overflow_error("size exceeds 64 bits");
  return out;
}

// An integer the way the sizes of family records are read: integers, booleans, numbers cut toward
// zero and decimal text (surrounding white space allowed).
std::int64_t to_integer(const Json& value) {
  // Out-of-range sizes raise overflow_error and unreadable ones invalid_argument, so callers can
  // tell the two apart.
  switch (value.kind()) {
    case base::JsonKind::Integer: {
      const auto exact = value.to_int64();
      if (!exact) throw std::overflow_error("size exceeds 64 bits");
      return *exact;
    }
    case base::JsonKind::Bool:
      return value.as_bool() ? 1 : 0;
    case base::JsonKind::Float: {
      const double number = value.as_float();
      // NaN compares false with both bounds below, so it has to be refused before the range check.
      if (!std::isfinite(number)) throw std::invalid_argument("size is not a finite number");
      // Cutting comes before the range check because converting an out-of-range double to an
      // integer is undefined; 10.9 becomes 10 and -2^63 itself still fits.
      const double cut = std::trunc(number);
      // 2^63 is exactly representable; anything at or above it does not fit.
      if (cut >= 9223372036854775808.0 || cut < -9223372036854775808.0) {
        throw std::overflow_error("size exceeds 64 bits");
      }
      return static_cast<std::int64_t>(cut);
    }
    case base::JsonKind::String: {
      std::string_view text = value.as_string_view();
      const auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
      };
      while (!text.empty() && space(text.front())) text.remove_prefix(1);
      while (!text.empty() && space(text.back())) text.remove_suffix(1);
      bool negative = false;
      if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
      }
      // Catches empty text, text of white space only and a lone sign.
      if (text.empty()) throw std::invalid_argument("size is not an integer");
      std::int64_t out = 0;
      for (const char c : text) {
        if (c < '0' || c > '9') throw std::invalid_argument("size is not an integer");
        const std::int64_t digit = c - '0';
        // Digits are subtracted for negative text, not negated at the end, so that -2^63 parses
        // although +2^63 does not fit. "-12" goes 0, -1, -12.
        if (__builtin_mul_overflow(out, 10, &out) ||
            __builtin_add_overflow(out, negative ? -digit : digit, &out)) {
          throw std::overflow_error("size exceeds 64 bits");
        }
      }
      return out;
    }
    default:
      throw std::invalid_argument("size is not an integer");
  }
}

// True for an absent value, null, false, zero, empty text and an empty array or object. Text
// holding only spaces is not falsy, so it goes on to to_integer and throws.
bool is_falsy(const Json* value) {
  if (value == nullptr) return true;
  switch (value->kind()) {
    case base::JsonKind::Null:
      return true;
    case base::JsonKind::Bool:
      return !value->as_bool();
    case base::JsonKind::Integer:
      // An integer outside 64 bits yields an empty optional, which differs from 0, so it reaches
      // to_integer and overflows there.
      return value->to_int64() == std::int64_t{0};
    case base::JsonKind::Float:
      return value->as_float() == 0.0;
    case base::JsonKind::String:
      return value->as_string_view().empty();
    case base::JsonKind::Array:
    case base::JsonKind::Object:
      return value->size() == 0;
  }
  return false;
}

// The falsy test runs first, which also keeps a null pointer from being dereferenced.
std::int64_t integer_or_zero(const Json* value) { return is_falsy(value) ? 0 : to_integer(*value); }

std::string name_text(const Json* value) {
  // An absent name gives empty text while an explicit null gives "None", so the two sort
  // differently.
  if (value == nullptr) return "";
  switch (value->kind()) {
    case base::JsonKind::String:
      return value->as_string();
    case base::JsonKind::Null:
      return "None";
    case base::JsonKind::Bool:
      return value->as_bool() ? "True" : "False";
    default:
      return base::write_json(*value);
  }
}

}  // namespace

Json StorageBudget::public_mapping() const {
  const std::int64_t missing =
      required_free_bytes > available_free_bytes ? required_free_bytes - available_free_bytes : 0;
  return Json(base::JsonObject{{"estimated_output_bytes", estimated_output_bytes},
                               {"verification_workspace_bytes", verification_workspace_bytes},
                               {"reserve_bytes", reserve_bytes},
                               {"required_free_bytes", required_free_bytes},
                               {"available_free_bytes", available_free_bytes},
                               {"missing_free_bytes", missing}});
}

// The base class is built before budget_, so the message reads the parameter, not the member.
StorageUnavailableError::StorageUnavailableError(StorageBudget budget)
    : errors::VelloxError(
          "not enough free disk space: required=" + std::to_string(budget.required_free_bytes) +
          ", available=" + std::to_string(budget.available_free_bytes)),
      budget_(budget) {}

StorageBudget archive_storage_budget(std::int64_t estimated_output_bytes,
                                     std::int64_t available_free_bytes, BudgetOptions options) {
  if (estimated_output_bytes < 0 || available_free_bytes < 0 ||
      options.verification_workspace_bytes < 0 || options.reserve_bytes < 0) {
    throw std::invalid_argument("storage budget values must be non-negative");
  }
  std::int64_t padded = 0;
  if (!options.output_already_exists) {
    // Rounded up in integers: no floating-point step can lose a byte of a large estimate.
    std::int64_t scaled = 0;
    if (__builtin_mul_overflow(estimated_output_bytes, ARCHIVE_ESTIMATE_SAFETY_PERCENT, &scaled)) {
      throw std::overflow_error("size exceeds 64 bits");
    }
    // Adding 99 before the division rounds up: 1001 * 110 = 110110, plus 99 is 110209, which gives
    // 1102 where plain division gives 1101.
    padded = checked_add(scaled, 99) / 100;
  }
  // Only the estimate is padded; workspace and reserve are added as given.
  const std::int64_t required =
      checked_add(checked_add(padded, options.verification_workspace_bytes), options.reserve_bytes);
  return {.estimated_output_bytes = padded,
          .verification_workspace_bytes = options.verification_workspace_bytes,
          .reserve_bytes = options.reserve_bytes,
          .required_free_bytes = required,
          .available_free_bytes = available_free_bytes};
}

ReclaimPriority family_reclaim_priority(const Json& family) {
  std::int64_t logical = 0;
  const Json* members = family.find("members");
  // A members array alone decides the size, even when empty; the family's own logical_bytes is
  // read only without one. Members convert strictly, so a null size throws here but counts as 0 at
  // family level.
  if (members != nullptr && members->is_array()) {
    for (const Json& member : members->as_array()) {
      if (!member.is_object()) continue;
      const Json* size = member.find("bytes");
      if (size == nullptr) size = member.find("logical_bytes");
      logical = checked_add(logical, size == nullptr ? 0 : to_integer(*size));
    }
  } else {
    logical = integer_or_zero(family.find("logical_bytes"));
  }
  // A family without an estimate is taken to pack to its full size.
  const Json* estimate = family.find("estimated_archive_bytes");
  // An absent estimate means no saving, whereas a null or otherwise falsy one means an archive of
  // 0 bytes and a saving of the full size.
  const std::int64_t archive = estimate != nullptr ? integer_or_zero(estimate) : logical;
  std::int64_t saving = 0;
  // Subtraction can overflow too, because a negative estimate passes the conversion.
  if (__builtin_sub_overflow(logical, archive, &saving)) {
    throw std::overflow_error("size exceeds 64 bits");
  }
  // With the saving held at 0 or more, the negation below cannot overflow. A size of 5 and an
  // estimate of 9 give 0, not -4.
  if (saving < 0) saving = 0;
  return {.negated_saving = -saving,
          .estimated_archive_bytes = archive,
          .name = name_text(family.find("name"))};
}

}  // namespace vellox::console::storage_budget
