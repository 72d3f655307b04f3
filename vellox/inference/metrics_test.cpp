#include "vellox/inference/metrics.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vellox::inference::metrics {
namespace {

using Tokens = std::vector<std::int64_t>;

const Permission kAlways = [] { return true; };

std::string code_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const InferenceMetricError& error) {
    EXPECT_EQ(std::string(error.what()), error.code());
    return error.code();
  }
  return "<accepted>";
}

MetricWorkBounds wide() { return {MAX_TOKEN_ITEMS, MAX_VECTOR_ITEMS, MAX_SAFE_INTEGER}; }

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
    EXPECT_EQ(result, (MetricMeasurement{std::string(TOKEN_ALGORITHM), c.ppm}));
  }
}

TEST(TokenEdit, BoundsAndInputs) {
  EXPECT_EQ(code_of([] { MetricWorkBounds(131072, 65536, 0); }), "<accepted>");
  for (auto [tokens, vectors, cells] :
       {std::tuple{0LL, 1LL, 0LL}, std::tuple{131073LL, 1LL, 0LL}, std::tuple{1LL, 0LL, 0LL},
        std::tuple{1LL, 65537LL, 0LL}, std::tuple{1LL, 1LL, -1LL},
        std::tuple{1LL, 1LL, 9007199254740992LL}}) {
    EXPECT_EQ(code_of([&] { MetricWorkBounds(tokens, vectors, cells); }),
              "inference_metric_input_invalid");
  }
  EXPECT_EQ(AbsoluteScale(2, 4).denominator(), 4);
  for (auto [n, d] :
       {std::pair{0LL, 1LL}, std::pair{1LL, 0LL}, std::pair{9007199254740992LL, 1LL}}) {
    EXPECT_EQ(code_of([&] { AbsoluteScale(n, d); }), "inference_metric_input_invalid");
  }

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
  const MetricWorkBounds no_cells(3, 1, 0);
  EXPECT_EQ(measure_token_edit(Tokens{}, Tokens{1, 2}, no_cells, kAlways).error_ppm, 1000000);
}

TEST(TokenEdit, AsksPermissionAtItsCadence) {
  // 130 reference and 70 observed tokens: 1 + 3 + 2 + 1 + 130 * 2 + 1 calls, either way round.
  const Tokens a = cycle(130, 3), b = cycle(70, 4);
  for (const auto& [reference, observed] : {std::pair{a, b}, std::pair{b, a}}) {
    int calls = 0;
    measure_token_edit(reference, observed, wide(), [&] { return ++calls > 0; });
    EXPECT_EQ(calls, 268);
  }
  // A withdrawal stops the metric at exactly that call, however it is made.
  for (int stop_at : {1, 2, 7, 100, 268}) {
    int calls = 0;
    const std::string code =
        code_of([&] { measure_token_edit(a, b, wide(), [&] { return ++calls != stop_at; }); });
    EXPECT_EQ(code, "inference_metric_permission_withdrawn") << stop_at;
    EXPECT_EQ(calls, stop_at);
  }
  int calls = 0;
  EXPECT_EQ(code_of([&] {
              measure_token_edit(a, b, wide(), [&]() -> bool {
                if (++calls == 5) throw std::runtime_error("gone");
                return true;
              });
            }),
            "inference_metric_permission_withdrawn");
  EXPECT_EQ(code_of([&] { measure_token_edit(a, b, wide(), Permission{}); }),
            "inference_metric_permission_withdrawn");
}

}  // namespace
}  // namespace vellox::inference::metrics
