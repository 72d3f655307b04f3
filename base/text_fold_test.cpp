/*
 * Checks fold_for_comparison from both sides: pairs of names whose keys must agree or differ, and
 * ill-formed input that must throw. The pairs compare one key with the other, so only the two
 * checks after the loop fix what a key looks like.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/text.hpp"

namespace base {
namespace {

TEST(FoldForComparison, EqualExactlyForNamesACaseInsensitiveNormalisingFileSystemMerges) {
  struct Case {
    const char* name;
    std::string left;
    std::string right;
    bool same;
  };
  for (const Case& c : std::vector<Case>{
           {"ASCII case", "Models/README.md", "models/readme.md", true},
           {"composed and decomposed e-acute", "caf\xC3\xA9", "cafe\xCC\x81", true},
           {"upper decomposed against lower composed", "CAFE\xCC\x81", "caf\xC3\xA9", true},
           {"full folding of sharp s",
            "stra\xC3\x9F"
            "e",
            "STRASSE", true},
           {"Greek final sigma", "\xCF\x82", "\xCF\x83", true},
           {"combining marks in either order", "a\xCC\x81\xCC\xA3", "a\xCC\xA3\xCC\x81", true},
           {"different letters", "a.bin", "b.bin", false},
           {"accent is not case", "cafe", "caf\xC3\xA9", false},
           {"full-width letters stay apart", "\xEF\xBC\xA1", "a", false},
       }) {
    SCOPED_TRACE(c.name);
    // Comparing the outcome with `same` tests both directions in one line; a failure prints just
    // two booleans, so the trace is what names the pair.
    EXPECT_EQ(fold_for_comparison(c.left) == fold_for_comparison(c.right), c.same);
  }
  EXPECT_EQ(fold_for_comparison(""), "");
  EXPECT_EQ(fold_for_comparison("a/B/c"), "a/b/c");
}

TEST(FoldForComparison, RefusesIllFormedUtf8) {
  // The last literal is split because a hex escape swallows every hex digit after it, and b is
  // one.
  for (const std::string& bad : {std::string("\xC3"), std::string("\xED\xA0\x80"),
                                 std::string("a\xFF"
                                             "b")}) {
    EXPECT_THROW(fold_for_comparison(bad), std::invalid_argument);
  }
}

}  // namespace
}  // namespace base
