/*
 * Checks the budget arithmetic and the family sort key against figures worked out by hand. The
 * budget tests call archive_storage_budget directly and inspect the fields, the public mapping and
 * the error built from a budget. The family tests parse small JSON records, so they also exercise
 * the lenient size and name conversions behind family_reclaim_priority. Sorting is tested last, by
 * ordering whole records through their keys.
 */
#include "vellox/console/storage_budget.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vellox::console::storage_budget {
namespace {

using base::Json;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

TEST(StorageBudget, PadsTheEstimateInIntegersRoundingUp) {
  struct Case {
    std::int64_t estimate;
    std::int64_t padded;
  };
  // Rows cover zero, exact results (10 gives 11) and results rounded up: 1 * 110 / 100 is 1.1, so
  // 2. The last estimate is 2^53 + 1, which a calculation in doubles would already have changed
  // before padding.
  for (const Case& c : std::vector<Case>{{0, 0},
                                         {1, 2},
                                         {9, 10},
                                         {10, 11},
                                         {1000, 1100},
                                         {1001, 1102},
                                         {4294967296, 4724464026},
                                         // Beyond what a double holds exactly.
                                         {9007199254740993, 9907919180215093}}) {
    SCOPED_TRACE(c.estimate);
    const StorageBudget budget = archive_storage_budget(c.estimate, 0);
    EXPECT_EQ(budget.estimated_output_bytes, c.padded);
    // No workspace is passed, so the requirement is just the padded estimate plus the default
    // reserve.
    EXPECT_EQ(budget.required_free_bytes, c.padded + MINIMUM_FREE_RESERVE_BYTES);
    EXPECT_EQ(budget.reserve_bytes, 2147483648);
  }
}

TEST(StorageBudget, RequiredIsTheSumAndEqualitySuffices) {
  // 1000 pads to 1100, and 1100 + 400 + 100 = 1600, exactly the space available.
  const StorageBudget exact = archive_storage_budget(
      1000, 1600, {.verification_workspace_bytes = 400, .reserve_bytes = 100});
  EXPECT_EQ(exact, (StorageBudget{1100, 400, 100, 1600, 1600}));
  EXPECT_TRUE(exact.sufficient());
  EXPECT_EQ(exact.public_mapping().at("missing_free_bytes"), Json(0));

  // One byte less flips the answer, which pins the comparison at its boundary.
  const StorageBudget short_by_one = archive_storage_budget(
      1000, 1599, {.verification_workspace_bytes = 400, .reserve_bytes = 100});
  EXPECT_FALSE(short_by_one.sufficient());
  EXPECT_EQ(short_by_one.public_mapping().at("missing_free_bytes"), Json(1));

  // An existing output needs no space of its own, so the estimate of 1000 drops out and the
  // workspace and default reserve remain.
  const StorageBudget existing = archive_storage_budget(
      1000, 0, {.output_already_exists = true, .verification_workspace_bytes = 7});
  EXPECT_EQ(existing.estimated_output_bytes, 0);
  EXPECT_EQ(existing.required_free_bytes, 7 + MINIMUM_FREE_RESERVE_BYTES);

  const StorageBudget bare = archive_storage_budget(10, 11, {.reserve_bytes = 0});
  EXPECT_EQ(bare.required_free_bytes, 11);
  EXPECT_TRUE(bare.sufficient());

  // Even an empty job needs the default reserve, so zero free space is not sufficient.
  const StorageBudget none = archive_storage_budget(0, 0);
  EXPECT_EQ(none.required_free_bytes, 2147483648);
  EXPECT_FALSE(none.sufficient());
}

TEST(StorageBudget, PublicFiguresKeepTheirOrderAndNeverGoNegative) {
  // 10 pads to 11 and the reserve adds 5, hence 16. Far more is available, so the missing figure
  // must stop at 0 instead of going negative.
  const Json figures = archive_storage_budget(10, 1000000, {.reserve_bytes = 5}).public_mapping();
  std::vector<std::string> keys;
  // Collected by iteration and compared as a list, so a change in member order fails as well as a
  // missing member.
  for (const auto& member : figures.as_object()) keys.emplace_back(member.key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "estimated_output_bytes", "verification_workspace_bytes", "reserve_bytes",
                      "required_free_bytes", "available_free_bytes", "missing_free_bytes"}));
  EXPECT_EQ(figures.at("required_free_bytes"), Json(16));
  EXPECT_EQ(figures.at("available_free_bytes"), Json(1000000));
  EXPECT_EQ(figures.at("missing_free_bytes"), Json(0));
}

TEST(StorageBudget, RefusesNegativeInputAndNamesTheShortfall) {
  const auto refused =
      ThrowsMessage<std::invalid_argument>(StrEq("storage budget values must be non-negative"));
  // Each call makes one of the four inputs negative and leaves the others valid, so every check is
  // proved separately.
  EXPECT_THAT([] { archive_storage_budget(-1, 0); }, refused);
  EXPECT_THAT([] { archive_storage_budget(0, -1); }, refused);
  EXPECT_THAT([] { archive_storage_budget(0, 0, {.verification_workspace_bytes = -1}); }, refused);
  EXPECT_THAT([] { archive_storage_budget(0, 0, {.reserve_bytes = -1}); }, refused);
  // The estimate itself fits in 64 bits; multiplying it by 110 does not.
  EXPECT_THROW(archive_storage_budget(INT64_MAX / 100, 0), std::overflow_error);

  // 1100 padded bytes plus the default reserve of 2147483648 make the 2147484748 in the message.
  const StorageUnavailableError error(archive_storage_budget(1000, 1234567));
  EXPECT_STREQ(error.what(), "not enough free disk space: required=2147484748, available=1234567");
  EXPECT_EQ(error.budget().available_free_bytes, 1234567);
  // Handlers that catch the base class must see the same text.
  const errors::VelloxError& as_service_error = error;
  EXPECT_STREQ(as_service_error.what(), error.what());
}

TEST(FamilyReclaimPriority, ReadsMembersEstimatesAndNames) {
  struct Case {
    const char* name;
    const char* family;
    ReclaimPriority key;
  };
  // Expected keys list the negated saving, the archive size and the name. In the first row 100 +
  // 50 = 150 with the text member skipped, and 150 - 40 = 110, stored as -110. In the row with a
  // members object, the text "  12 " is trimmed to 12, and 12 - 2 = 10.
  for (const Case& c : std::vector<Case>{
           {"members: bytes, then logical_bytes, non-mappings skipped",
            R"({"name":"a","members":[{"bytes":100},{"logical_bytes":50},"x"],
                "estimated_archive_bytes":40})",
            {-110, 40, "a"}},
           {"bytes wins over logical_bytes",
            R"({"members":[{"bytes":"7","logical_bytes":99}]})",
            {0, 7, ""}},
           {"no estimate: the archive is as large as the family",
            R"({"name":"b","logical_bytes":500})",
            {0, 500, "b"}},
           {"a null estimate counts as nothing to pack",
            R"({"name":"c","logical_bytes":500,"estimated_archive_bytes":null})",
            {-500, 0, "c"}},
           {"an estimate above the size saves nothing",
            R"({"name":"d","logical_bytes":5,"estimated_archive_bytes":9})",
            {0, 9, "d"}},
           {"fractions are cut toward zero, false and empty count 0",
            R"({"name":"e","logical_bytes":10.9,"estimated_archive_bytes":false})",
            {-10, 0, "e"}},
           {"members that are not a list: the family's own size",
            R"({"name":"f","members":{},"logical_bytes":"  12 ","estimated_archive_bytes":2})",
            {-10, 2, "f"}},
           {"nothing at all", R"({})", {0, 0, ""}},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(family_reclaim_priority(base::parse_json(c.family)), c.key);
  }
}

TEST(FamilyReclaimPriority, RefusesSizesThatAreNoIntegers) {
  // The text "1.5" is refused although the number 1.5 would be cut to 1, and [1] is refused
  // because only an empty array counts as 0.
  for (const char* family : {R"({"members":[{"bytes":null}]})", R"({"logical_bytes":"1.5"})",
                             R"({"logical_bytes":[1]})", R"({"estimated_archive_bytes":"many"})"}) {
    SCOPED_TRACE(family);
    EXPECT_THROW(family_reclaim_priority(base::parse_json(family)), std::invalid_argument);
  }
}

TEST(FamilyReclaimPriority, SortsLargestSavingFirstThenSmallerArchiveThenName) {
  std::vector<Json> families = {
      base::parse_json(R"({"name":"none","logical_bytes":10})"),
      base::parse_json(R"({"name":"b","logical_bytes":100,"estimated_archive_bytes":50})"),
      base::parse_json(R"({"name":"a","logical_bytes":80,"estimated_archive_bytes":30})"),
      base::parse_json(R"({"name":"big","logical_bytes":1000,"estimated_archive_bytes":1})"),
      base::parse_json(R"({"name":"c","logical_bytes":90,"estimated_archive_bytes":40})"),
  };
  // The key compares its fields in declaration order. Families a, b and c all save 50, so their
  // archives of 30, 50 and 40 bytes decide: a, c, b. "big" saves 999 and leads; "none" has no
  // estimate, saves 0 and comes last.
  std::stable_sort(families.begin(), families.end(), [](const Json& x, const Json& y) {
    return family_reclaim_priority(x) < family_reclaim_priority(y);
  });
  std::vector<std::string> order;
  for (const Json& family : families) order.push_back(family.at("name").as_string());
  EXPECT_EQ(order, (std::vector<std::string>{"big", "a", "c", "b", "none"}));
}

}  // namespace
}  // namespace vellox::console::storage_budget
