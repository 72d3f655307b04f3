// Family summary records, their savings and the savings totals of the family lists.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>

#include "base/text.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/console/app/app.hpp"

namespace vellox::console::app {
namespace {

using base::Json;
using base::JsonObject;

// The exact products of byte counts by 100 need more than 64 bits.
__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 UInt128;

int bit_length(UInt128 value) {
  const auto high = static_cast<std::uint64_t>(value >> 64);
  if (high != 0) return 128 - std::countl_zero(high);
  return 64 - std::countl_zero(static_cast<std::uint64_t>(value));
}

// numerator / denominator rounded once to the nearest double (ties to even), also where the
// numerator is beyond the 53 bits a double holds exactly. `denominator` is positive.
double correctly_rounded_ratio(Int128 numerator, std::int64_t denominator) {
  if (numerator == 0) return 0.0;
  const bool negative = numerator < 0;
  UInt128 num = negative ? static_cast<UInt128>(-numerator) : static_cast<UInt128>(numerator);
  UInt128 den = static_cast<UInt128>(denominator);
  // Scale so that the integer quotient has 55 or 56 bits: two beyond the double's 53, plus the
  // remainder as the sticky bit, decide the rounding exactly. |numerator| < 2^71 and
  // denominator < 2^63, so neither shift overflows.
  const int shift = 55 - (bit_length(num) - bit_length(den));
  if (shift >= 0) {
    num <<= shift;
  } else {
    den <<= -shift;
  }
  UInt128 quotient = num / den;
  const bool inexact = num % den != 0;
  const int extra = bit_length(quotient) - 53;
  const UInt128 low = quotient & ((UInt128{1} << extra) - 1);
  const UInt128 half = UInt128{1} << (extra - 1);
  quotient >>= extra;
  if (low > half || (low == half && (inexact || (quotient & 1) != 0))) ++quotient;
  const double magnitude = std::ldexp(static_cast<double>(quotient), extra - shift);
  return negative ? -magnitude : magnitude;
}

// Two decimals, decided on the exact binary value of `value` (halves to even).
double round_to_hundredths(double value) {
  char buffer[400];
  const std::to_chars_result written =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
  if (written.ec != std::errc()) throw std::logic_error("percentage cannot be formatted");
  double rounded = 0.0;
  std::from_chars(buffer, written.ptr, rounded);
  return rounded;
}

std::int64_t non_negative_count(const Json& record, std::string_view key) {
  const Json* value = record.find(key);
  if (value == nullptr) return 0;
  return std::max<std::int64_t>(integer_value(*value), 0);
}

}  // namespace

std::pair<std::int64_t, double> family_savings(std::int64_t logical_bytes,
                                               std::int64_t physical_bytes) {
  const Int128 savings = Int128{logical_bytes} - Int128{physical_bytes};
  if (savings > std::numeric_limits<std::int64_t>::max() ||
      savings < std::numeric_limits<std::int64_t>::min()) {
    throw std::invalid_argument("family savings exceed the integer range");
  }
  if (logical_bytes == 0) return {static_cast<std::int64_t>(savings), 0.0};
  // Byte counts are never negative where they come from; a negative total still gives a defined
  // figure with the sign carried by the numerator.
  Int128 numerator = savings * 100;
  std::int64_t denominator = logical_bytes;
  if (denominator < 0) {
    if (denominator == std::numeric_limits<std::int64_t>::min()) {
      throw std::invalid_argument("family savings exceed the integer range");
    }
    denominator = -denominator;
    numerator = -numerator;
  }
  const double percent = round_to_hundredths(correctly_rounded_ratio(numerator, denominator));
  return {static_cast<std::int64_t>(savings), percent};
}

Json family_summary_record(const FamilySummaryArgs& args) {
  const std::string family_id = format::sha256_bytes(format::canonical_json(args.identity));
  const auto [savings_bytes, savings_percent] =
      family_savings(args.logical_bytes, args.physical_bytes);
  const std::string root_artifact_id = format::sha256_bytes(format::canonical_json(
      Json(JsonObject{{"family_id", Json(family_id)}, {"artifact", Json("root")}})));
  return Json(JsonObject{
      {"id", Json(family_id)},
      {"workspace_id", Json("local")},
      {"name", Json(args.name)},
      {"root_artifact_id", Json(root_artifact_id)},
      {"logical_bytes", Json(args.logical_bytes)},
      {"physical_bytes", Json(args.physical_bytes)},
      {"savings_bytes", Json(savings_bytes)},
      {"savings_percent", Json(savings_percent)},
      {"savings_measured", Json(args.savings_measured)},
      {"artifact_count", Json(args.artifact_count)},
      {"checkpoint_count", Json(args.artifact_count)},
      {"adapter_count", Json(0)},
      {"tensor_count", Json(args.tensor_count)},
      {"status", Json("ready")},
      {"management", Json(args.management)},
      {"href", Json("/families/" + family_id)},
  });
}

std::int64_t integer_value(const Json& value) {
  if (value.is_bool()) return value.as_bool() ? 1 : 0;
  if (value.is_integer()) {
    const std::optional<std::int64_t> v = value.to_int64();
    if (!v) throw std::invalid_argument("integer value is out of range");
    return *v;
  }
  if (value.is_float()) {
    const double truncated = std::trunc(value.as_float());
    // 2^63 is exact as a double; every finite value below it and not below -2^63 fits.
    if (!std::isfinite(truncated) || truncated >= 9223372036854775808.0 ||
        truncated < -9223372036854775808.0) {
      throw std::invalid_argument("integer value is out of range");
    }
    return static_cast<std::int64_t>(truncated);
  }
  if (value.is_string()) {
    const std::optional<std::int64_t> v = base::parse_decimal_integer(value.as_string());
    if (!v) throw std::invalid_argument("value is not a decimal integer");
    return *v;
  }
  throw std::invalid_argument("value cannot be read as an integer");
}

Json family_savings_totals(const std::vector<Json>& families) {
  std::int64_t count = 0;
  std::int64_t logical = 0;
  std::int64_t physical = 0;
  for (const Json& family : families) {
    const Json* measured = family.find("savings_measured");
    if (measured != nullptr && measured->is_bool() && !measured->as_bool()) continue;
    ++count;
    if (__builtin_add_overflow(logical, non_negative_count(family, "logical_bytes"), &logical) ||
        __builtin_add_overflow(physical, non_negative_count(family, "physical_bytes"), &physical)) {
      throw std::invalid_argument("family byte totals exceed the integer range");
    }
  }
  const auto [savings_bytes, savings_percent] = family_savings(logical, physical);
  return Json(JsonObject{
      {"families", Json(count)},
      {"logical_bytes", Json(logical)},
      {"physical_bytes", Json(physical)},
      {"savings_bytes", Json(savings_bytes)},
      {"savings_percent", Json(savings_percent)},
  });
}

Json durable_storage_summary(const std::vector<Json>& families) {
  std::vector<Json> measured;
  for (const Json& family : families) {
    const Json* flag = family.find("savings_measured");
    if (flag != nullptr && flag->is_bool() && flag->as_bool()) measured.push_back(family);
  }
  return family_savings_totals(measured);
}

}  // namespace vellox::console::app
