/*
 * Pins the metrics to fixed expected values, exact error codes and exact permission counts, so a
 * change in rounding, in the order of checks or in cadence fails a test. Refusals go through one
 * helper that turns a thrown metric error into its code and a normal return into a marker text,
 * which lets one table mix accepted and refused inputs. Callbacks that count their calls take the
 * place of the caller's permission and withdraw it at a chosen call. The tests share constants and
 * helpers but no mutable state, so they can run in any order.
 */
#include "vellox/inference/metrics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace vellox::inference::metrics {
namespace {

using Tokens = std::vector<std::int64_t>;

const Permission kAlways = [] { return true; };

// Catches InferenceMetricError alone. An exception of another type escapes and fails the test, so
// a returned code also proves that the metric used its own error type.
std::string code_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const InferenceMetricError& error) {
    EXPECT_EQ(std::string(error.what()), error.code());
    return error.code();
  }
  return "<accepted>";
}

// Every bound sits at the top of its valid range, so that in tests using it only the inputs decide
// the outcome.
MetricWorkBounds wide() { return {MAX_TOKEN_ITEMS, MAX_VECTOR_ITEMS, MAX_SAFE_INTEGER}; }

// Repeats 0 to modulus - 1 until count tokens exist: cycle(5, 3) gives 0, 1, 2, 0, 1.
Tokens cycle(std::int64_t count, std::int64_t modulus) {
  Tokens out;
  for (std::int64_t i = 0; i < count; ++i) out.push_back(i % modulus);
  return out;
}

TEST(TokenEdit, MatchesTheIndependentReference) {
  // Expected values from testdata/token_edit_reference.py, which fills the whole table.
  struct Case {
    Tokens reference, observed;
    std::int64_t ppm;
  };
  // The distance is divided by the longer length and rounded up: {1, 2, 3} against {1, 3} is one
  // deletion over 3, 333333.3, hence 333334. Two swapped neighbours cost two edits, not one, so
  // the six-token row has distance 4 and gives 4/6, or 666667. Two empty sequences give 0 although
  // the longer length is zero.
  const Case cases[] = {
      {{}, {}, 0},
      {{}, {4}, 1000000},
      {{4}, {}, 1000000},
      {{1, 2, 3}, {1, 2, 3}, 0},
      {{1, 2, 3}, {1, 3}, 333334},
      {{5}, {6}, 1000000},
      {{1, 2, 3}, {1, 2, 3, 4, 5, 6, 7}, 571429},
      {{1, 2, 3, 4, 5, 6, 7}, {3}, 857143},
      {{10, 20, 30, 40, 50, 60}, {10, 30, 20, 40, 60, 50}, 666667},
      {{9007199254740991, 0, 7}, {0, 9007199254740991}, 666667},
      {cycle(200, 7), cycle(150, 5), 300000},
  };
  for (const Case& c : cases) {
    const MetricMeasurement result = measure_token_edit(c.reference, c.observed, wide(), kAlways);
    // The cast is needed because mpz_class has no constructor from long long, which std::int64_t
    // is on some platforms.
    EXPECT_EQ(result, (MetricMeasurement{std::string(TOKEN_ALGORITHM), static_cast<long>(c.ppm)}));
  }
}

TEST(TokenEdit, BoundsAndInputs) {
  // Zero is a valid number of cell updates, while both item limits start at 1.
  EXPECT_EQ(code_of([] { MetricWorkBounds(131072, 65536, 0); }), "<accepted>");
  // Each triple breaks exactly one bound by one step, so a missing check on any single field shows
  // up.
  for (auto [tokens, vectors, cells] :
       {std::tuple{0LL, 1LL, 0LL}, std::tuple{131073LL, 1LL, 0LL}, std::tuple{1LL, 0LL, 0LL},
        std::tuple{1LL, 65537LL, 0LL}, std::tuple{1LL, 1LL, -1LL},
        std::tuple{1LL, 1LL, 9007199254740992LL}}) {
    EXPECT_EQ(code_of([&] { MetricWorkBounds(tokens, vectors, cells); }),
              "inference_metric_input_invalid");
  }
  // The terms are not reduced: 2/4 keeps its denominator 4 and does not become 1/2.
  EXPECT_EQ(AbsoluteScale(2, 4).denominator(), 4);
  for (auto [n, d] :
       {std::pair{0LL, 1LL}, std::pair{1LL, 0LL}, std::pair{9007199254740992LL, 1LL}}) {
    EXPECT_EQ(code_of([&] { AbsoluteScale(n, d); }), "inference_metric_input_invalid");
  }

  // Three tokens a side and six cells. 3 x 3 needs nine cells and hits the work limit, while 4 x 1
  // would fit in six cells and is refused for its length alone.
  const MetricWorkBounds three(3, 1, 6);
  struct Case {
    Tokens reference, observed;
    std::string code;
  };
  const Case cases[] = {
      {{1, 2, 3}, {1, 2}, "<accepted>"},  // 6 cells: exactly the limit
      {{1, 2, 3}, {1, 2, 3}, "inference_metric_work_limit_exceeded"},
      {{1, 2, 3, 4}, {1}, "inference_metric_input_invalid"},
      {{-1}, {}, "inference_metric_input_invalid"},
      {{9007199254740992}, {}, "inference_metric_input_invalid"},
      // Invalid tokens are reported before the work limit.
      {{1, 2, 3}, {1, 2, -3}, "inference_metric_input_invalid"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(code_of([&] { measure_token_edit(c.reference, c.observed, three, kAlways); }),
              c.code);
  }
  // An empty side leaves no table cells to fill, so even a budget of zero suffices: two insertions
  // over length 2 are 1000000 ppm.
  const MetricWorkBounds no_cells(3, 1, 0);
  EXPECT_EQ(measure_token_edit(Tokens{}, Tokens{1, 2}, no_cells, kAlways).error_ppm, 1000000);
}

TEST(TokenEdit, AsksPermissionAtItsCadence) {
  // 130 reference and 70 observed tokens: 1 + 3 + 2 + 1 + 130 * 2 + 1 calls, either way round.
  const Tokens a = cycle(130, 3), b = cycle(70, 4);
  // Equal counts in both directions show that the longer sequence always supplies the rows. 70
  // rows of 130 columns would ask three times a row, 210 times instead of 260.
  for (const auto& [reference, observed] : {std::pair{a, b}, std::pair{b, a}}) {
    int calls = 0;
    measure_token_edit(reference, observed, wide(), [&] { return ++calls > 0; });
    EXPECT_EQ(calls, 268);
  }
  // A withdrawal stops the metric at exactly that call, however it is made.
  for (int stop_at : {1, 2, 7, 100, 268}) {
    // The stops cover the entry, the first token check, the last ask before the table (1 + 3 + 2 +
    // 1 = 7), a point inside the table and the final ask.
    int calls = 0;
    const std::string code =
        code_of([&] { measure_token_edit(a, b, wide(), [&] { return ++calls != stop_at; }); });
    EXPECT_EQ(code, "inference_metric_permission_withdrawn") << stop_at;
    // An equal count proves that nothing is asked again after a refusal.
    EXPECT_EQ(calls, stop_at);
  }
  // A callback that throws counts as a refusal, and its runtime_error must not reach the caller.
  // Call 5 is the first ask about the observed tokens, after one at entry and three for the
  // reference.
  int calls = 0;
  EXPECT_EQ(code_of([&] {
              measure_token_edit(a, b, wide(), [&]() -> bool {
                if (++calls == 5) throw std::runtime_error("gone");
                return true;
              });
            }),
            "inference_metric_permission_withdrawn");
  // An empty std::function would throw std::bad_function_call if called; it must give the same
  // code as a refusal.
  EXPECT_EQ(code_of([&] { measure_token_edit(a, b, wide(), Permission{}); }),
            "inference_metric_permission_withdrawn");
}

using Vector = std::vector<Number>;
// The smallest positive double, 2^-1074; with the largest finite one below, it makes any rounding
// through floating point visible.
constexpr double kTiny = 5e-324;
constexpr double kHuge = 1.7976931348623157e308;

TEST(VectorMetrics, MatchTheIndependentReference) {
  // Expected values from testdata/vector_metrics_reference.py (exact rationals in Python).
  struct Cosine {
    Vector reference, observed;
    long ppm;
  };
  // Vectors at 45 degrees give (1 - 0.7071068) / 2, or 146447 after rounding up. The 0.0001 row is
  // far below one ppm yet must give 1, not 0. Squaring 1e300 would overflow a double, so those
  // rows pass only with exact arithmetic.
  const Cosine cosines[] = {
      {{0.5, 0.25}, {std::int64_t{2}, std::int64_t{1}}, 0},
      {{std::int64_t{1}, std::int64_t{2}}, {std::int64_t{-1}, std::int64_t{-2}}, 1000000},
      {{std::int64_t{1}, std::int64_t{0}}, {std::int64_t{0}, std::int64_t{1}}, 500000},
      {{std::int64_t{1}, std::int64_t{0}}, {std::int64_t{1}, std::int64_t{1}}, 146447},
      {{std::int64_t{1}, std::int64_t{2}, std::int64_t{3}},
       {std::int64_t{1}, std::int64_t{2}, std::int64_t{4}},
       4270},
      {{1.0, 0.0}, {1.0, 0.0001}, 1},
      {{1e300, kTiny}, {1e300, kTiny}, 0},
      {{0.1, 0.2, 0.3}, {0.3, 0.2, 0.1}, 142858},
      {{std::int64_t{9007199254740991}, std::int64_t{-9007199254740991}}, {1e300, 3.5}, 146447},
  };
  for (const Cosine& c : cosines) {
    EXPECT_EQ(measure_cosine(c.reference, c.observed, wide(), kAlways),
              (MetricMeasurement{std::string(COSINE_ALGORITHM), c.ppm}));
  }
  struct Absolute {
    Vector reference, observed;
    std::int64_t numerator, denominator;
    std::string ppm;
  };
  // The largest single difference counts, not the sum: 0.25, 0.75 and 0.5 give 750000. A scale of
  // 2/4 doubles a difference of 1 to 2000000. The double nearest 1.001 lies just below it, so
  // rounding up lands on 1000000. The last result, about 3.2e330, exceeds even a double, which is
  // why expectations are kept as text.
  const Absolute absolutes[] = {
      {{0.0, 1.0}, {0.5, 1.0}, 1, 1, "500000"},
      {{0.0, 0.0, 0.0}, {0.25, -0.75, 0.5}, 1, 1, "750000"},
      {{std::int64_t{0}}, {std::int64_t{1}}, 3, 1, "333334"},
      {{-1.0}, {1.0}, 1, 1, "2000000"},
      {{std::int64_t{0}}, {std::int64_t{1}}, 2, 4, "2000000"},
      {{1.0}, {1.001}, 1, 1000, "1000000"},
      {{0.1 + 0.2}, {0.3}, 1, 1, "1"},
      {{0.0}, {kTiny}, 1, 1, "1"},
      {{std::int64_t{1}, std::int64_t{2}}, {1.5, 2.25}, 1, 2, "1000000"},
      {{-kHuge},
       {kHuge},
       1,
       MAX_SAFE_INTEGER,
       "3238436052916969174562671602576353737877020775012613573973890888287577688392809628491492"
       "9681639902053269213354802406052610912730266210518436500229912902056361143241024017790541"
       "9586252103995675636441689958471779403908919865451566089242181519901489362200962115829656"
       "9436540660856381645223144135001340303728041402612240797925376000000"},
  };
  for (const Absolute& c : absolutes) {
    const MetricMeasurement result = measure_max_absolute(
        c.reference, c.observed, AbsoluteScale(c.numerator, c.denominator), wide(), kAlways);
    EXPECT_EQ(result.algorithm_id, ABSOLUTE_ALGORITHM);
    EXPECT_EQ(result.error_ppm.get_str(), c.ppm);
  }
}

TEST(VectorMetrics, ExactRatiosAndRefusals) {
  const auto ratio = [](Number n) {
    const detail::ExactRatio r = detail::exact_ratio(n);
    return r.numerator.get_str() + "/" + r.denominator.get_str();
  };
  // The sign stays in the numerator, and negative zero loses its sign. The double 2^53 is accepted
  // here, while the same value as an integer is refused in the table below.
  EXPECT_EQ(ratio(3.0), "3/1");
  EXPECT_EQ(ratio(-0.75), "-3/4");
  EXPECT_EQ(ratio(-0.0), "0/1");
  EXPECT_EQ(ratio(0.1), "3602879701896397/36028797018963968");
  EXPECT_EQ(ratio(kTiny), "1/" + mpz_class(mpz_class(1) << 1074).get_str());
  EXPECT_EQ(ratio(9007199254740992.0), "9007199254740992/1");

  // The cell budget is zero and the last case is still accepted, so vector metrics do not draw on
  // it.
  const MetricWorkBounds two(1, 2, 0);
  const Vector ok = {std::int64_t{1}, std::int64_t{2}};
  struct Case {
    Vector reference, observed;
    std::string code;
  };
  const Case cases[] = {
      {{}, {}, "inference_metric_input_invalid"},
      {{std::int64_t{1}}, ok, "inference_metric_input_invalid"},
      {{std::int64_t{1}, std::int64_t{2}, std::int64_t{3}}, ok, "inference_metric_input_invalid"},
      {{std::int64_t{9007199254740992}, std::int64_t{1}}, ok, "inference_metric_input_invalid"},
      {{std::nan(""), 1.0}, ok, "inference_metric_input_invalid"},
      {{HUGE_VAL, 1.0}, ok, "inference_metric_input_invalid"},
      {{0.0, -0.0}, ok, "inference_metric_zero_norm"},
      {ok, {std::int64_t{0}, std::int64_t{0}}, "inference_metric_zero_norm"},
      {{std::int64_t{9007199254740991}, std::int64_t{-9007199254740991}}, ok, "<accepted>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(code_of([&] { measure_cosine(c.reference, c.observed, two, kAlways); }), c.code);
  }
  // An invalid element is found only when the loop reaches it: 3 asks before position 100.
  Vector long_reference(101, Number{1.0});
  long_reference[100] = std::nan("");
  const Vector long_observed(101, Number{1.0});
  int calls = 0;
  EXPECT_EQ(code_of([&] {
              measure_max_absolute(long_reference, long_observed, AbsoluteScale(1, 1), wide(),
                                   [&] { return ++calls > 0; });
            }),
            "inference_metric_input_invalid");
  EXPECT_EQ(calls, 3);
  calls = 0;
  // With the third ask refused, the withdrawal is reported instead of the bad element, because it
  // comes first.
  EXPECT_EQ(code_of([&] {
              measure_max_absolute(long_reference, long_observed, AbsoluteScale(1, 1), wide(),
                                   [&] { return ++calls != 3; });
            }),
            "inference_metric_permission_withdrawn");
}

// The 20 asks belong to a search by halving over the 1000001 possible results, 0 to 1000000, since
// 2^20 = 1048576 covers them.
TEST(VectorMetrics, CosineAsksAtEveryHalvingStep) {
  // Two equal vectors: 1 + 2 + 2 + 1 + 20 + 1 asks for 3 elements, 1 + 4 + 4 + 2 + 20 + 1 for 65.
  for (auto [size, expected] : {std::pair{3, 27}, std::pair{65, 32}}) {
    const Vector v(static_cast<std::size_t>(size), Number{std::int64_t{7}});
    int calls = 0;
    EXPECT_EQ(measure_cosine(v, v, wide(), [&] { return ++calls > 0; }).error_ppm, 0);
    EXPECT_EQ(calls, expected);
    calls = 0;
    // Refusing the very last ask must still discard the finished result.
    EXPECT_EQ(code_of([&] { measure_cosine(v, v, wide(), [&] { return ++calls != expected; }); }),
              "inference_metric_permission_withdrawn");
  }
}

}  // namespace
}  // namespace vellox::inference::metrics
