/*
 * Pins the arithmetic and the identifiers behind the family records: savings in bytes and percent,
 * integer conversion of loosely typed JSON counts, the shape of a summary record, and two ways of
 * adding families up. Expected values are literals or are rebuilt from hashes, so a change of
 * rounding, key order or hashed text shows up as a failure. The two totals differ in which records
 * they admit: one wants savings_measured to be true, the other only rejects false. The tests share
 * no state and may run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/console/app/app.hpp"

namespace vellox::console::app {
namespace {

using base::Json;
using base::parse_json;

TEST(FamilySavings, ExactBytesAndPercentRoundedOnTheBinaryValue) {
  struct Case {
    std::int64_t logical, physical;
    std::int64_t bytes;
    double percent;
  };
  // The pair 100000 and 100001 saves -0.001 percent, which rounds to zero but keeps its minus
  // sign. 9007199254740993 is 2^53 + 1, which a double cannot hold: subtracting 2^53 from it must
  // give 1, so the byte count has to come from integer arithmetic.
  for (const Case& c : std::vector<Case>{
           {1000, 250, 750, 75.0},
           {3, 2, 1, 33.33},
           {3, 1, 2, 66.67},
           {0, 5, -5, 0.0},
           {0, 0, 0, 0.0},
           {100, 150, -50, -50.0},
           {400, 125, 275, 68.75},
           {8, 7, 1, 12.5},      // exactly 12.5: no rounding
           {800, 799, 1, 0.12},  // 0.125 is exact in binary: the tie goes to the even digit
           {800, 797, 3, 0.38},  // 0.375 exact: even digit 8
           {1000, 999, 1, 0.1},  // 0.1 is just above 0.1 in binary, stays 0.10
           {100000, 100001, -1, -0.0},
           // Beyond 2^53 the product by 100 is not a double; the quotient is still rounded once.
           {9007199254740993, 1, 9007199254740992, 100.0},
           {9007199254740993, 9007199254740992, 1, 0.0},
           // The product by 100 would overflow 64 bits.
           {INT64_MAX, 0, INT64_MAX, 100.0},
           {INT64_MAX, INT64_MAX / 3, INT64_MAX - INT64_MAX / 3, 66.67},
       }) {
    SCOPED_TRACE(std::to_string(c.logical) + ", " + std::to_string(c.physical));
    const auto [bytes, percent] = family_savings(c.logical, c.physical);
    EXPECT_EQ(bytes, c.bytes);
    EXPECT_EQ(percent, c.percent);
    // Negative zero compares equal to zero, so the equality check above cannot tell them apart;
    // the sign bit is compared separately.
    EXPECT_EQ(std::signbit(percent), std::signbit(c.percent));
  }
  EXPECT_EQ(family_savings(1600, 1599).second, 0.06);  // 0.0625 exact: a tie, to the even 6
  EXPECT_EQ(family_savings(1600, 1597).second, 0.19);  // 0.1875 exact: no tie, nearest is 0.19
  // 100 * 1 / 1000 as a double lies just above 0.1; 100 * 7 / 1000 = 0.7 lies just below 0.70 but
  // is no halfway case: both keep their two-decimal form.
  EXPECT_EQ(family_savings(1000, 993).second, 0.7);
}

// The ids come from the identity object alone. The test builds one record in full, then a second
// with the same identity but other sizes and names, then a third whose identity differs in its
// format.
TEST(FamilySummary, RecordShapeAndStableIds) {
  const Json identity =
      parse_json(R"({"kind":"runtime_archive","name":"qwen","format":"gguf","codec":null})");
  const Json record = family_summary_record({.identity = identity,
                                             .name = "Qwen",
                                             .logical_bytes = 1000,
                                             .physical_bytes = 250,
                                             .artifact_count = 3,
                                             .tensor_count = 291,
                                             .management = "runtime_archive",
                                             .savings_measured = true});
  // The family id is the hash of the canonical JSON of the identity. The root artifact id is in
  // turn the hash of a short text holding the family id, spelled out here byte for byte with its
  // final newline, so any change to that text changes the stored ids.
  const std::string id = format::sha256_bytes(format::canonical_json(identity));
  const std::string root = format::sha256_bytes(
      std::string_view("{\"artifact\":\"root\",\"family_id\":\"" + id + "\"}\n"));
  // Collecting the keys in a vector makes the comparison cover their order as well as their
  // presence.
  std::vector<std::string> keys;
  for (const base::JsonMember& m : record.as_object()) keys.emplace_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "workspace_id", "name", "root_artifact_id",
                                            "logical_bytes", "physical_bytes", "savings_bytes",
                                            "savings_percent", "savings_measured", "artifact_count",
                                            "checkpoint_count", "adapter_count", "tensor_count",
                                            "status", "management", "href"}));
  // The fixed parts show here too: with 3 artifacts, checkpoint_count repeats the 3 and
  // adapter_count is 0, while href is the family id behind a path prefix.
  EXPECT_EQ(record, parse_json(R"({"id":")" + id + R"(","workspace_id":"local","name":"Qwen",
      "root_artifact_id":")" + root +
                               R"(","logical_bytes":1000,"physical_bytes":250,
      "savings_bytes":750,"savings_percent":75.0,"savings_measured":true,"artifact_count":3,
      "checkpoint_count":3,"adapter_count":0,"tensor_count":291,"status":"ready",
      "management":"runtime_archive","href":"/families/)" +
                               id + R"("})"));
  // A whole percentage must still be stored as a float, 75.0 and not 75.
  EXPECT_TRUE(record.at("savings_percent").is_float());

  // Key order of the identity does not matter; sizes, names and counts do not move the ids.
  const Json reordered = family_summary_record(
      {.identity =
           parse_json(R"({"codec":null,"format":"gguf","name":"qwen","kind":"runtime_archive"})"),
       .name = "Other",
       .logical_bytes = 0,
       .physical_bytes = 7,
       .artifact_count = 0,
       .tensor_count = 0,
       .management = "network_model",
       .savings_measured = false});
  // These three fields depend on nothing but the identity, so they must match the first record
  // although every other input was changed.
  for (const char* key : {"id", "root_artifact_id", "href"}) {
    EXPECT_EQ(reordered.at(key), record.at(key)) << key;
  }
  // 0 logical minus 7 physical bytes is -7, while the percentage stays 0.0 because there is no
  // logical size to divide by.
  EXPECT_EQ(reordered.at("savings_bytes"), Json(-7));
  EXPECT_EQ(reordered.at("savings_percent"), Json(0.0));
  EXPECT_EQ(reordered.at("adapter_count"), Json(0));
  EXPECT_EQ(reordered.at("status"), Json("ready"));

  const Json other = family_summary_record(
      {.identity =
           parse_json(R"({"kind":"runtime_archive","name":"qwen","format":"mlx","codec":null})"),
       .name = "Qwen",
       .logical_bytes = 0,
       .physical_bytes = 0,
       .artifact_count = 0,
       .tensor_count = 0,
       .management = "runtime_archive",
       .savings_measured = true});
  // Changing gguf to mlx inside the identity is enough to make a different family, even under the
  // same name.
  EXPECT_NE(other.at("id"), record.at("id"));
}

// Fractions are cut toward zero, so -12.9 becomes -12 and not -13. Texts may carry surrounding
// spaces and a sign but must hold a whole number: the number 12.9 is accepted, the text "12.5" is
// not.
TEST(IntegerValue, ConvertsNumbersBooleansAndDecimalTexts) {
  struct Case {
    std::string json;
    std::int64_t value;
  };
  for (const Case& c : std::vector<Case>{{"12", 12},
                                         {"-3", -3},
                                         {"12.9", 12},
                                         {"-12.9", -12},
                                         {"true", 1},
                                         {"false", 0},
                                         {R"(" 42 ")", 42},
                                         {R"("-7")", -7},
                                         {"9223372036854775807", INT64_MAX}}) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(integer_value(parse_json(c.json)), c.value);
  }
  // 9223372036854775808 is one above INT64_MAX and must be refused, not wrapped or clamped. Null
  // is refused as well, so a key that is present with null is not the same as a missing key for
  // callers of integer_value.
  for (const char* bad :
       {"null", R"("12.5")", R"("")", R"("ten")", "[]", "{}", "9223372036854775808", "1e300"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(integer_value(parse_json(bad)), std::invalid_argument);
  }
  // JSON text has no spelling for NaN, so this value is built directly.
  EXPECT_THROW(integer_value(Json(std::numeric_limits<double>::quiet_NaN())),
               std::invalid_argument);
}

TEST(DurableStorageSummary, CountsOnlyProvenSavingsAndStaysExactPastTwoToTheFiftyThird) {
  const auto summary = [](const std::string& records) {
    std::vector<Json> families;
    // The parsed document gets a name so that it stays alive while the loop walks its array.
    const Json parsed = parse_json(records);
    for (const Json& r : parsed.as_array()) families.push_back(r);
    return durable_storage_summary(families);
  };
  // Only an exact true counts: a catalog summary (no key), null, false and look-alikes do not.
  EXPECT_EQ(summary(R"([
      {"logical_bytes":100,"physical_bytes":25,"savings_measured":true},
      {"logical_bytes":300,"physical_bytes":100},
      {"logical_bytes":7,"physical_bytes":1,"savings_measured":null},
      {"logical_bytes":9,"physical_bytes":1,"savings_measured":"true"},
      {"logical_bytes":50,"physical_bytes":50,"savings_measured":false}])"),
            parse_json(R"({"families":1,"logical_bytes":100,"physical_bytes":25,
      "savings_bytes":75,"savings_percent":75.0})"));
  // Sizes beyond what a double holds exactly: the exact ratio, 93.2649999999999987...%, has the
  // nearest double 93.2650000000000005..., which rounds to 93.27; dividing the sizes once made
  // doubles gives 93.26.
  EXPECT_EQ(summary(R"([{"logical_bytes":9007199254881884,"physical_bytes":606634869816295,
      "savings_measured":true}])")
                .at("savings_percent"),
            Json(93.27));
}

// Here a record is left out only when savings_measured is the boolean false, a wider rule than
// that of durable_storage_summary.
TEST(FamilySavingsTotals, AddsMeasuredFamiliesFromTheirByteCounts) {
  const auto totals = [](const std::string& records) {
    std::vector<Json> families;
    const Json parsed = parse_json(records);
    for (const Json& r : parsed.as_array()) families.push_back(r);
    return family_savings_totals(families);
  };
  // No families at all is a valid input and gives zeros, with no division.
  EXPECT_EQ(totals("[]"), parse_json(R"({"families":0,"logical_bytes":0,"physical_bytes":0,
      "savings_bytes":0,"savings_percent":0.0})"));
  // The second record has no savings_measured key and still counts here: 100 + 300 = 400 logical
  // and 25 + 100 = 125 physical bytes. The percentage is taken from the sums, 275 / 400 = 68.75,
  // not averaged over the families.
  EXPECT_EQ(totals(R"([
      {"logical_bytes":100,"physical_bytes":25,"savings_measured":true},
      {"logical_bytes":300,"physical_bytes":100},
      {"logical_bytes":50,"physical_bytes":50,"savings_measured":false}])"),
            parse_json(R"({"families":2,"logical_bytes":400,"physical_bytes":125,
      "savings_bytes":275,"savings_percent":68.75})"));

  struct Case {
    std::string name;
    std::string records;
    std::string expected;
  };
  // In the last case "300" and true convert to 300 and 1, making 301 logical bytes; 12.9 is cut to
  // 12 and the missing physical size counts 0. That leaves 289 of 301 bytes, or 96.01 percent.
  for (
      const Case& c : std::vector<Case>{
          {"null measured counts; per-family savings are not added",
           R"([{"logical_bytes":10,"physical_bytes":5,"savings_measured":null,
                 "savings_bytes":999,"savings_percent":99.0}])",
           R"({"families":1,"logical_bytes":10,"physical_bytes":5,"savings_bytes":5,"savings_percent":50.0})"},
          {"only the boolean false leaves a family out",
           R"([{"logical_bytes":10,"physical_bytes":0,"savings_measured":0},
                {"logical_bytes":10,"physical_bytes":0,"savings_measured":"false"}])",
           R"({"families":2,"logical_bytes":20,"physical_bytes":0,"savings_bytes":20,"savings_percent":100.0})"},
          {"missing and negative physical bytes count 0",
           R"([{"logical_bytes":10},{"logical_bytes":30,"physical_bytes":-4}])",
           R"({"families":2,"logical_bytes":40,"physical_bytes":0,"savings_bytes":40,"savings_percent":100.0})"},
          {"a larger physical size lowers the saving",
           R"([{"logical_bytes":100,"physical_bytes":40},{"logical_bytes":100,"physical_bytes":180}])",
           R"({"families":2,"logical_bytes":200,"physical_bytes":220,"savings_bytes":-20,"savings_percent":-10.0})"},
          {"converted counts",
           R"([{"logical_bytes":"300","physical_bytes":12.9},{"logical_bytes":true}])",
           R"({"families":2,"logical_bytes":301,"physical_bytes":12,"savings_bytes":289,"savings_percent":96.01})"},
      }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(totals(c.records), parse_json(c.expected));
  }
  // A count that cannot be converted fails the whole total instead of being skipped.
  EXPECT_THROW(totals(R"([{"logical_bytes":"many"}])"), std::invalid_argument);
  // INT64_MAX + 1 does not fit the sum, which must be reported with the same exception rather than
  // wrap to a negative size.
  EXPECT_THROW(totals(R"([{"logical_bytes":9223372036854775807},{"logical_bytes":1}])"),
               std::invalid_argument);
}

}  // namespace
}  // namespace vellox::console::app
