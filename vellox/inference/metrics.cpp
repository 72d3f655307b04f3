/*
 * Measures how far observed output lies from a reference as an error in parts per million, by
 * token edit distance, by cosine or by largest absolute difference. Vector values become exact
 * big-integer ratios, so no rounding enters until the final step, which rounds up. Each
 * measurement asks for permission first, validates bounds and inputs next, asks again at intervals
 * during long loops, and asks a last time before the result is handed out. Failures are
 * InferenceMetricError with a fixed code as the text.
 */
#include "vellox/inference/metrics.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace vellox::inference::metrics {

namespace {

[[noreturn]] void invalid() { throw InferenceMetricError("inference_metric_input_invalid"); }

// Asks for permission once more, so a withdrawal after the last loop check still holds back the
// finished result.
MetricMeasurement measurement(std::string_view algorithm, mpz_class error_ppm,
                              const Permission& check) {
  detail::require_permission(check);
  return {std::string(algorithm), std::move(error_ppm)};
}

mpz_class big(std::int64_t value) { return mpz_class(static_cast<long>(value)); }

void check_vector(std::span<const Number> values, const MetricWorkBounds& bounds) {
  if (values.empty() || static_cast<std::int64_t>(values.size()) > bounds.maximum_vector_items()) {
    invalid();
  }
}

// Every element times 2^shift, shift the largest denominator exponent of the vector.
std::vector<mpz_class> common_integers(std::span<const Number> values, const Permission& check) {
  // Example: 0.5 and 0.75 have shifts 1 and 2, so the common shift is 2 and the integers are 2 and
  // 3. The subtraction below cannot go negative because this is the maximum.
  unsigned shift = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i % CHECK_INTERVAL == 0) detail::require_permission(check);
    shift = std::max(shift, detail::exact_ratio(values[i]).shift);
  }
  std::vector<mpz_class> out;
  out.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i % CHECK_INTERVAL == 0) detail::require_permission(check);
    const detail::ExactRatio ratio = detail::exact_ratio(values[i]);
    out.push_back(ratio.numerator << (shift - ratio.shift));
  }
  return out;
}

void require_bounds(const MetricWorkBounds& bounds) {
  // Validated on every use, not only when made.
  detail::integer(bounds.maximum_token_items(), MAX_TOKEN_ITEMS);
  detail::integer(bounds.maximum_vector_items(), MAX_VECTOR_ITEMS);
  // Zero is allowed here: with no cell updates permitted, a comparison with an empty side still
  // works, as its product is 0.
  detail::integer(bounds.maximum_cell_updates(), MAX_SAFE_INTEGER, 0);
}

// An empty sequence passes, unlike an empty vector. The length is checked before the loop, so an
// overlong input costs no scan.
void check_tokens(std::span<const std::int64_t> values, const MetricWorkBounds& bounds,
                  const Permission& check) {
  if (static_cast<std::int64_t>(values.size()) > bounds.maximum_token_items()) invalid();
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i % CHECK_INTERVAL == 0) detail::require_permission(check);
    detail::integer(values[i], MAX_SAFE_INTEGER, 0);
  }
}

// Rounds up, so a distance above zero never reports 0. With PPM at one million, 1 of 3 gives
// 1000002 / 3 = 333334. The denominator must be positive.
std::int64_t ceil_ppm(std::int64_t numerator, std::int64_t denominator) {
  return (numerator * PPM + denominator - 1) / denominator;
}

}  // namespace

namespace detail {

std::int64_t integer(std::int64_t value, std::int64_t maximum, std::int64_t minimum) {
  if (value < minimum || value > maximum) invalid();
  return value;
}

// Permission must be given explicitly: an empty callback, a false answer and a thrown
// std::exception all count as withdrawn.
void require_permission(const Permission& check) {
  bool answer = false;
  if (check) {
    try {
      answer = check();
    } catch (const std::exception&) {
      // The callback's own failure is reported only as a withdrawal.
      answer = false;
    }
  }
  if (!answer) throw InferenceMetricError("inference_metric_permission_withdrawn");
}

// Turns a number into an exact fraction whose denominator is 2^shift, in lowest terms. Integers
// beyond the safe range, infinities and NaN are refused.
ExactRatio exact_ratio(const Number& value) {
  if (const auto* integer_value = std::get_if<std::int64_t>(&value)) {
    if (*integer_value < -MAX_SAFE_INTEGER || *integer_value > MAX_SAFE_INTEGER) invalid();
    return {big(*integer_value), mpz_class(1), 0};
  }
  const double number = std::get<double>(value);
  if (!std::isfinite(number)) invalid();
  // Handled apart because zero has no set bit for mpz_scan1 to find below; this also covers
  // negative zero.
  if (number == 0) return {mpz_class(0), mpz_class(1), 0};
  // number = mantissa * 2^exponent with a 53-bit integer mantissa.
  int exponent = 0;
  // 0.75 gives fraction 0.75 and exponent 0, so the mantissa is 3 * 2^51 and the exponent becomes
  // -53. Stripping 51 twos leaves 3 with shift 2, which is 3/4.
  const double fraction = std::frexp(number, &exponent);
  const auto mantissa = static_cast<std::int64_t>(std::ldexp(fraction, 53));
  exponent -= 53;
  mpz_class numerator = big(mantissa);
  unsigned shift = 0;
  if (exponent >= 0) {
    numerator <<= static_cast<unsigned>(exponent);
  } else {
    shift = static_cast<unsigned>(-exponent);
    // Lowest terms: strip the factors of two the mantissa shares with the denominator.
    const auto twos = static_cast<unsigned>(mpz_scan1(numerator.get_mpz_t(), 0));
    // The minimum keeps the shift from going below zero: 8.0 has 52 twos but a shift of 49, so 49
    // are stripped and 8/1 remains.
    const unsigned common = std::min(twos, shift);
    numerator >>= common;
    shift -= common;
  }
  mpz_class denominator = mpz_class(1) << shift;
  return {std::move(numerator), std::move(denominator), shift};
}

// Tells whether the cosine is at least 1 - 2 * ppm / PPM, without a square root or division. Both
// sides are squared, which is valid only once their signs are known. With a threshold of zero or
// more, the dot product must not be negative; with a negative threshold, a dot product of zero or
// more passes at once, and for two negatives the comparison turns round.
bool cosine_within(std::int64_t ppm, const mpz_class& dot, const mpz_class& norm_product) {
  const mpz_class left = big(PPM - 2 * ppm);
  const mpz_class right = big(PPM) * dot;
  if (left >= 0) return right >= 0 && left * left * norm_product <= right * right;
  return right >= 0 || left * left * norm_product >= right * right;
}

}  // namespace detail

MetricWorkBounds::MetricWorkBounds(std::int64_t maximum_token_items,
                                   std::int64_t maximum_vector_items,
                                   std::int64_t maximum_cell_updates)
    : maximum_token_items_(detail::integer(maximum_token_items, MAX_TOKEN_ITEMS)),
      maximum_vector_items_(detail::integer(maximum_vector_items, MAX_VECTOR_ITEMS)),
      maximum_cell_updates_(detail::integer(maximum_cell_updates, MAX_SAFE_INTEGER, 0)) {}

AbsoluteScale::AbsoluteScale(std::int64_t numerator, std::int64_t denominator)
    : numerator_(detail::integer(numerator, MAX_SAFE_INTEGER)),
      denominator_(detail::integer(denominator, MAX_SAFE_INTEGER)) {}

// Edit distance with insertions, deletions and substitutions at cost 1, divided by the longer
// length. For 1,2,3 against 1,3 the distance is 1 and the result 333334.
MetricMeasurement measure_token_edit(std::span<const std::int64_t> reference,
                                     std::span<const std::int64_t> observed,
                                     const MetricWorkBounds& bounds,
                                     const Permission& continue_permitted) {
  detail::require_permission(continue_permitted);
  require_bounds(bounds);
  check_tokens(reference, bounds, continue_permitted);
  check_tokens(observed, bounds, continue_permitted);
  auto rows = static_cast<std::int64_t>(reference.size());
  auto columns = static_cast<std::int64_t>(observed.size());
  // Both at most 2^17, so the product fits.
  if (rows * columns > bounds.maximum_cell_updates()) {
    throw InferenceMetricError("inference_metric_work_limit_exceeded");
  }
  // The 1 keeps two empty sequences from dividing by zero; they give 0. One empty side gives the
  // full PPM.
  const std::int64_t denominator = std::max<std::int64_t>({rows, columns, 1});
  if (rows == 0 || columns == 0) {
    return measurement(TOKEN_ALGORITHM, ceil_ppm(std::max(rows, columns), denominator),
                       continue_permitted);
  }
  std::span<const std::int64_t> down = reference;
  std::span<const std::int64_t> across = observed;
  // The distance is the same both ways, so the shorter sequence goes across and the two row
  // buffers stay small.
  if (columns > rows) {
    std::swap(down, across);
    std::swap(rows, columns);
  }
  detail::require_permission(continue_permitted);
  std::vector<std::int64_t> previous(static_cast<std::size_t>(columns) + 1);
  std::vector<std::int64_t> current(static_cast<std::size_t>(columns) + 1, 0);
  // Row zero: reaching c tokens from none takes c insertions.
  for (std::size_t c = 0; c < previous.size(); ++c) previous[c] = static_cast<std::int64_t>(c);
  for (std::int64_t r = 1; r <= rows; ++r) {
    detail::require_permission(continue_permitted);
    const std::int64_t expected = down[static_cast<std::size_t>(r - 1)];
    current[0] = r;
    for (std::size_t c = 1; c <= static_cast<std::size_t>(columns); ++c) {
      if (c % CHECK_INTERVAL == 0) detail::require_permission(continue_permitted);
      const std::int64_t substitution = previous[c - 1] + (expected == across[c - 1] ? 0 : 1);
      current[c] = std::min({previous[c] + 1, current[c - 1] + 1, substitution});
    }
    // After the swap the finished row is in previous, which is why the result is read from there
    // and not from current.
    std::swap(previous, current);
  }
  return measurement(TOKEN_ALGORITHM,
                     ceil_ppm(previous[static_cast<std::size_t>(columns)], denominator),
                     continue_permitted);
}

MetricMeasurement measure_cosine(std::span<const Number> reference,
                                 std::span<const Number> observed, const MetricWorkBounds& bounds,
                                 const Permission& continue_permitted) {
  detail::require_permission(continue_permitted);
  require_bounds(bounds);
  check_vector(reference, bounds);
  check_vector(observed, bounds);
  if (reference.size() != observed.size()) invalid();
  // Each vector gets its own scale. That is harmless, as a positive factor cancels out of the
  // cosine.
  const std::vector<mpz_class> expected = common_integers(reference, continue_permitted);
  const std::vector<mpz_class> actual = common_integers(observed, continue_permitted);
  mpz_class expected_norm = 0, actual_norm = 0, dot = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (i % CHECK_INTERVAL == 0) detail::require_permission(continue_permitted);
    expected_norm += expected[i] * expected[i];
    actual_norm += actual[i] * actual[i];
    dot += expected[i] * actual[i];
  }
  // A vector of zeros has no direction, so no cosine exists.
  if (expected_norm == 0 || actual_norm == 0) {
    throw InferenceMetricError("inference_metric_zero_norm");
  }
  const mpz_class norm_product = expected_norm * actual_norm;
  // Finds the smallest ppm that cosine_within() accepts. The search is sound because acceptance
  // persists as ppm grows and PPM itself is accepted for any pair. Equal directions give 0,
  // orthogonal vectors PPM / 2, opposite ones PPM.
  std::int64_t low = 0, high = PPM;
  while (low < high) {
    detail::require_permission(continue_permitted);
    const std::int64_t middle = (low + high) / 2;
    if (detail::cosine_within(middle, dot, norm_product)) {
      // An accepted middle may be the answer and stays in range; a rejected one is left out.
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  return measurement(COSINE_ALGORITHM, big(low), continue_permitted);
}

// The error is the largest difference divided by the scale, and it may exceed PPM when a
// difference is larger than the scale.
MetricMeasurement measure_max_absolute(std::span<const Number> reference,
                                       std::span<const Number> observed, const AbsoluteScale& scale,
                                       const MetricWorkBounds& bounds,
                                       const Permission& continue_permitted) {
  detail::require_permission(continue_permitted);
  require_bounds(bounds);
  check_vector(reference, bounds);
  check_vector(observed, bounds);
  if (reference.size() != observed.size()) invalid();
  detail::integer(scale.numerator(), MAX_SAFE_INTEGER);
  detail::integer(scale.denominator(), MAX_SAFE_INTEGER);
  mpz_class maximum = 0;
  for (std::size_t i = 0; i < reference.size(); ++i) {
    if (i % CHECK_INTERVAL == 0) detail::require_permission(continue_permitted);
    const detail::ExactRatio left = detail::exact_ratio(reference[i]);
    const detail::ExactRatio right = detail::exact_ratio(observed[i]);
    // Cross-multiplied to stay exact. For 0.5 and 0.75 this is 1 * 4 - 3 * 2 = -2 over 8; with
    // scale 1/1 the error is 2000000 / 8 = 250000.
    mpz_class difference = left.numerator * right.denominator - right.numerator * left.denominator;
    difference = abs(difference);
    const mpz_class numerator = difference * big(PPM) * big(scale.denominator());
    const mpz_class denominator = left.denominator * right.denominator * big(scale.numerator());
    mpz_class error = (numerator + denominator - 1) / denominator;
    if (error > maximum) maximum = std::move(error);
  }
  return measurement(ABSOLUTE_ALGORITHM, std::move(maximum), continue_permitted);
}

}  // namespace vellox::inference::metrics
