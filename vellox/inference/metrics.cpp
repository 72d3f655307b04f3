#include "vellox/inference/metrics.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace vellox::inference::metrics {

namespace {

[[noreturn]] void invalid() { throw InferenceMetricError("inference_metric_input_invalid"); }

MetricMeasurement measurement(std::string_view algorithm, std::int64_t error_ppm,
                              const Permission& check) {
  detail::require_permission(check);
  return {std::string(algorithm), error_ppm};
}

void require_bounds(const MetricWorkBounds& bounds) {
  // Validated on every use, not only when made.
  detail::integer(bounds.maximum_token_items(), MAX_TOKEN_ITEMS);
  detail::integer(bounds.maximum_vector_items(), MAX_VECTOR_ITEMS);
  detail::integer(bounds.maximum_cell_updates(), MAX_SAFE_INTEGER, 0);
}

void check_tokens(std::span<const std::int64_t> values, const MetricWorkBounds& bounds,
                  const Permission& check) {
  if (static_cast<std::int64_t>(values.size()) > bounds.maximum_token_items()) invalid();
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i % CHECK_INTERVAL == 0) detail::require_permission(check);
    detail::integer(values[i], MAX_SAFE_INTEGER, 0);
  }
}

std::int64_t ceil_ppm(std::int64_t numerator, std::int64_t denominator) {
  return (numerator * PPM + denominator - 1) / denominator;
}

}  // namespace

namespace detail {

std::int64_t integer(std::int64_t value, std::int64_t maximum, std::int64_t minimum) {
  if (value < minimum || value > maximum) invalid();
  return value;
}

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
  const std::int64_t denominator = std::max<std::int64_t>({rows, columns, 1});
  if (rows == 0 || columns == 0) {
    return measurement(TOKEN_ALGORITHM, ceil_ppm(std::max(rows, columns), denominator),
                       continue_permitted);
  }
  std::span<const std::int64_t> down = reference;
  std::span<const std::int64_t> across = observed;
  if (columns > rows) {
    std::swap(down, across);
    std::swap(rows, columns);
  }
  detail::require_permission(continue_permitted);
  std::vector<std::int64_t> previous(static_cast<std::size_t>(columns) + 1);
  std::vector<std::int64_t> current(static_cast<std::size_t>(columns) + 1, 0);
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
    std::swap(previous, current);
  }
  return measurement(TOKEN_ALGORITHM,
                     ceil_ppm(previous[static_cast<std::size_t>(columns)], denominator),
                     continue_permitted);
}

}  // namespace vellox::inference::metrics
