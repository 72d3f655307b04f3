/*
 * Checks is_identifier against a table of accepted and rejected texts.
 */
#include "vellox-razod-agent/src/source/source.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vellox_razod_agent::source {
namespace {

TEST(SourceIdentifier, FollowsTheIdentifierRule) {
  struct Case {
    std::string id;
    bool accepted;
  };
  // The 200 and 201 character rows pin the length limit from both sides. Punctuation is accepted
  // at the end but not at the start, and "p\xc3\xa9" fails on its two non-ASCII bytes.
  for (const Case& c : std::vector<Case>{
           {"a", true},
           {"7", true},
           {std::string(200, 'x'), true},
           {"peer-1.lan:7443_b", true},
           {"Z:", true},
           {"a.", true},
           {"a_", true},
           {"a-", true},
           {"", false},
           {"-peer", false},
           {".peer", false},
           {":peer", false},
           {"_peer", false},
           {"peer/1", false},
           {"peer 1", false},
           {"peer\n", false},
           {"p\xc3\xa9", false},
           {std::string(201, 'x'), false},
       }) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(is_identifier(c.id), c.accepted);
  }
}

}  // namespace
}  // namespace vellox_razod_agent::source
