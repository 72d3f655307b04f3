#include <gtest/gtest.h>

#include <string>

#include "common-localize/vellox-localize-contracts/src/json_bounds.hpp"

namespace vellox_localize_contracts::json_bounds {
namespace {

JsonBoundsFailure failure_of(std::string_view text, std::size_t bound = 1 << 26) {
  const JsonBoundsReport report = inspect_localize_json(text, bound);
  EXPECT_FALSE(report.ok) << text;
  return report.failure;
}

TEST(JsonBounds, SixtyFourLevelsPassAndTheSixtyFifthIsALimit) {
  const std::string deep64 = std::string(64, '[') + std::string(64, ']');
  const JsonBoundsReport report = inspect_localize_json(deep64, deep64.size());
  ASSERT_TRUE(report.ok);
  EXPECT_EQ(report.depth, 64u);
  EXPECT_EQ(report.tokens, 64u);
  // The 65th opening bracket is refused before the text is looked at further, even though
  // the rest would not even be JSON.
  EXPECT_EQ(failure_of(std::string(65, '[') + "@"), JsonBoundsFailure::Limits);
  EXPECT_EQ(failure_of(std::string(65, '{')), JsonBoundsFailure::Limits);
}

TEST(JsonBounds, TwoMillionTokensPassAndTheNextIsALimit) {
  // "[" + 1,999,999 zeros: exactly 2,000,000 tokens (the bracket counts, commas do not).
  std::string text = "[0";
  text.reserve(4'000'002);
  for (std::size_t i = 1; i < 1'999'999; ++i) text += ",0";
  text += "]";
  const JsonBoundsReport report = inspect_localize_json(text, text.size());
  ASSERT_TRUE(report.ok);
  EXPECT_EQ(report.tokens, 2'000'000u);
  text.insert(text.size() - 1, ",0");
  EXPECT_EQ(failure_of(text), JsonBoundsFailure::Limits);
  // The limit is found where the 2,000,001st token starts: an unclosed text still answers Limits.
  text.pop_back();
  EXPECT_EQ(failure_of(text), JsonBoundsFailure::Limits);
}

TEST(JsonBounds, SizeAndSyntaxFailures) {
  EXPECT_EQ(failure_of(""), JsonBoundsFailure::Size);
  EXPECT_EQ(failure_of("{}\n", 2), JsonBoundsFailure::Size);
  EXPECT_TRUE(inspect_localize_json("{}\n", 3).ok);
  for (const std::string& text :
       {std::string(" \n"), std::string("\"a\tb\""), std::string("\"open"), std::string("[}"),
        std::string("{"), std::string("]"), std::string("@"), std::string("\"\\")}) {
    EXPECT_EQ(failure_of(text), JsonBoundsFailure::Syntax) << text;
  }
  // Scalars are counted, not checked: the parser finds the rest.
  EXPECT_TRUE(inspect_localize_json("[nul,tru,-x]", 100).ok);
  EXPECT_TRUE(inspect_localize_json("\"a\\tb\"", 100).ok);
}

}  // namespace
}  // namespace vellox_localize_contracts::json_bounds
