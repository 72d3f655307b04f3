// Exact output metrics: how far an observed inference output lies from a reference, as an error
// in parts per million rounded up, computed with integers only.
#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace vellox::inference::metrics {

inline constexpr std::int64_t PPM = 1000000;
inline constexpr std::int64_t MAX_SAFE_INTEGER = 9007199254740991;
inline constexpr std::int64_t MAX_TOKEN_ITEMS = 131072;
inline constexpr std::int64_t MAX_VECTOR_ITEMS = 65536;
inline constexpr std::size_t CHECK_INTERVAL = 64;
inline constexpr std::string_view TOKEN_ALGORITHM = "ai-token-levenshtein-max-length-ceil-ppm-v1";
inline constexpr std::string_view COSINE_ALGORITHM = "ai-vector-cosine-half-distance-ceil-ppm-v1";
inline constexpr std::string_view ABSOLUTE_ALGORITHM = "ai-vector-max-absolute-scale-ceil-ppm-v1";

// The caller's continue-permission: only a callback that answers true lets the work go on.
using Permission = std::function<bool()>;

// Its message is its code and nothing else.
class InferenceMetricError : public std::invalid_argument {
 public:
  explicit InferenceMetricError(std::string code)
      : std::invalid_argument(code), code_(std::move(code)) {}
  const std::string& code() const noexcept { return code_; }

 private:
  std::string code_;
};

// How much work a metric may do. Construction validates every field
// ("inference_metric_input_invalid").
class MetricWorkBounds {
 public:
  MetricWorkBounds(std::int64_t maximum_token_items, std::int64_t maximum_vector_items,
                   std::int64_t maximum_cell_updates);
  std::int64_t maximum_token_items() const noexcept { return maximum_token_items_; }
  std::int64_t maximum_vector_items() const noexcept { return maximum_vector_items_; }
  std::int64_t maximum_cell_updates() const noexcept { return maximum_cell_updates_; }
  friend bool operator==(const MetricWorkBounds&, const MetricWorkBounds&) = default;

 private:
  std::int64_t maximum_token_items_;
  std::int64_t maximum_vector_items_;
  std::int64_t maximum_cell_updates_;
};

// The positive rational scale of the maximum absolute error, its terms kept as given.
class AbsoluteScale {
 public:
  AbsoluteScale(std::int64_t numerator, std::int64_t denominator);
  std::int64_t numerator() const noexcept { return numerator_; }
  std::int64_t denominator() const noexcept { return denominator_; }
  friend bool operator==(const AbsoluteScale&, const AbsoluteScale&) = default;

 private:
  std::int64_t numerator_;
  std::int64_t denominator_;
};

// The maximum absolute error has no upper cap, so the error is an integer of unbounded width.
struct MetricMeasurement {
  std::string algorithm_id;
  mpz_class error_ppm;
  friend bool operator==(const MetricMeasurement& a, const MetricMeasurement& b) {
    return a.algorithm_id == b.algorithm_id && a.error_ppm == b.error_ppm;
  }
};

// One vector element: an integer within +-MAX_SAFE_INTEGER or a finite double, taken at its
// exact value.
using Number = std::variant<std::int64_t, double>;

namespace detail {
// `value` when minimum <= value <= maximum; "inference_metric_input_invalid" otherwise.
std::int64_t integer(std::int64_t value, std::int64_t maximum, std::int64_t minimum = 1);
void require_permission(const Permission& check);
// The exact value of an element in lowest terms with a positive power-of-two denominator.
struct ExactRatio {
  mpz_class numerator;
  mpz_class denominator;
  unsigned shift = 0;  // denominator == 2^shift
};
ExactRatio exact_ratio(const Number& value);
bool cosine_within(std::int64_t ppm, const mpz_class& dot, const mpz_class& norm_product);
}  // namespace detail

// Levenshtein distance of the two token sequences over the longer length, in ppm rounded up.
// Permission is asked at entry, every 64th token while checking, every row and every 64th
// column of the table, and last before the result is built.
MetricMeasurement measure_token_edit(std::span<const std::int64_t> reference,
                                     std::span<const std::int64_t> observed,
                                     const MetricWorkBounds& bounds,
                                     const Permission& continue_permitted);

// (1 - cos) / 2 of the angle between the vectors, in ppm rounded up, decided by integer
// inequalities over the exact element values.
MetricMeasurement measure_cosine(std::span<const Number> reference,
                                 std::span<const Number> observed, const MetricWorkBounds& bounds,
                                 const Permission& continue_permitted);

// The largest |reference - observed| over the scale, in ppm rounded up, without a cap.
MetricMeasurement measure_max_absolute(std::span<const Number> reference,
                                       std::span<const Number> observed, const AbsoluteScale& scale,
                                       const MetricWorkBounds& bounds,
                                       const Permission& continue_permitted);

}  // namespace vellox::inference::metrics
