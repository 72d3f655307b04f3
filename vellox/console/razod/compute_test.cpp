/*
 * Checks the compute models by validating JSON documents built from a valid base with one or a few
 * edits. Small builders supply the base, and tables pair each edited document with the expected
 * outcome, either "ok" or the failing field with its error. Boundary values are tested on both
 * sides of a limit. The authorization test also inspects the validated record directly, for its
 * defaults, its normalised schedule and the values its printable form must not show.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vellox/console/razod/razod.hpp"
#include "vellox/console/testing/razod_test_support.hpp"

namespace vellox::console::razod {
namespace {

using base::Json;
using base::parse_json;
using namespace testing;

// Builds a limits object with the GPU enabled. A default-constructed Json is null, so
// limits(Json(), Json()) has both keys present without a maximum, which is not the same as leaving
// the keys out.
Json limits(Json threads, Json ram) {
  Json l = parse_json(R"({"gpu_enabled":true})");
  l["maximum_cpu_threads"] = std::move(threads);
  l["maximum_ram_bytes"] = std::move(ram);
  return l;
}

// Covers the limits on their own first, then the two documents that nest them, so a failure in the
// first table points at the limits and not at the wrapping document.
TEST(RazodCompute, ResourcePreferencesAndTheirUpdate) {
  // An expected failure names the field and the kind of error. The row with the erased threads key
  // shows that a nullable field is still required, and the row with gpu as 1 shows that a number
  // is not taken for a boolean.
  check(common_resource_limits(),
        {
            {"no maximum", limits(Json(), Json()), "ok"},
            {"0 threads", limits(Json(0), Json()), "ok"},
            {"4096 threads", limits(Json(4096), Json()), "ok"},
            {"4097 threads", limits(Json(4097), Json()), "maximum_cpu_threads: <less_than_equal>"},
            {"-1 threads", limits(Json(-1), Json()), "maximum_cpu_threads: <greater_than_equal>"},
            {"threads key absent",
             edited(limits(Json(), Json()),
                    [](Json& l) { l.as_object().erase("maximum_cpu_threads"); }),
             "maximum_cpu_threads: <missing>"},
            {"ram 2^53 - 1", limits(Json(), Json(9007199254740991LL)), "ok"},
            {"ram 2^53", limits(Json(), Json(9007199254740992LL)),
             "maximum_ram_bytes: <less_than_equal>"},
            {"gpu as 1", edited(limits(Json(), Json()), [](Json& l) { l["gpu_enabled"] = 1; }),
             "gpu_enabled: <bool_type>"},
        });
  Json preferences = parse_json(R"({"format":"vellox-common-resource-preferences","version":1})");
  // The highest generation a stored document may carry, 2^53 - 1.
  preferences["generation"] = 9007199254740991LL;
  preferences["limits"] = limits(Json(8), Json());
  Json update = parse_json(R"({"format":"vellox-common-resource-preferences-update","version":1})");
  // One below the stored maximum, because an update has to leave room for the generation that
  // follows it.
  update["expected_generation"] = 9007199254740990LL;
  update["limits"] = limits(Json(8), Json(1024));
  // Version "1" as text fails the literal just as version 2 does: the literal compares the type
  // too and does not convert.
  check(common_resource_preferences(),
        {
            {"last generation", preferences, "ok"},
            {"version 2", edited(preferences, [](Json& p) { p["version"] = 2; }),
             "version: <literal_error>"},
            {"version as text", edited(preferences, [](Json& p) { p["version"] = "1"; }),
             "version: <literal_error>"},
        });
  // The value that is valid as a stored generation is refused here as an expected one. The two
  // rows with erased keys show that format and version have no defaults in this model, unlike in
  // the authorization.
  check(common_resource_preferences_update(),
        {
            {"last replaceable generation", update, "ok"},
            {"the last generation",
             edited(update, [](Json& u) { u["expected_generation"] = 9007199254740991LL; }),
             "expected_generation: <less_than_equal>"},
            {"no format", edited(update, [](Json& u) { u.as_object().erase("format"); }),
             "format: <missing>"},
            {"no version", edited(update, [](Json& u) { u.as_object().erase("version"); }),
             "version: <missing>"},
        });
}

// Leaves out format, version, contribution_enabled and availability on purpose, so that an
// unedited document exercises the defaults. The edit runs last and can replace or add any key.
Json authorization(const Edit& edit = [](Json&) {}) {
  Json a = parse_json(R"({"broker_executable":"/opt/vellox/bin/broker","product":"ai",)"
                      R"("installation_id":"123e4567-e89b-42d3-a456-426614174000"})");
  edit(a);
  return a;
}

// Changes nothing but the path of a valid version 2 document, so the outcome depends on the path
// checks alone.
Json with_path(const std::string& path) {
  return authorization([path](Json& a) { a["broker_executable"] = path; });
}

// Goes through the defaults, the pairing of version and schedule, the path rule, the installation
// id, the normalised schedule and finally the printable form.
TEST(RazodCompute, AuthorizationChecksItsScheduleAndBrokerPath) {
  const base::model::Record v2 = common_compute_product_authorization().validate(authorization());
  // None of these three values was in the input, so they come from the model's defaults, and
  // together they satisfy the rule that version 2 has no schedule.
  EXPECT_EQ(v2.integer("version"), 2);
  EXPECT_FALSE(v2.boolean("contribution_enabled"));
  EXPECT_TRUE(v2.is_null("availability"));

  // Sets the version and the schedule together, since either one alone would be refused for the
  // pairing before the schedule is looked at.
  const auto v3 = [](const char* schedule) {
    return authorization([schedule](Json& a) {
      a["version"] = 3;
      a["contribution_enabled"] = true;
      a["availability"] = parse_json(schedule);
    });
  };
  // The dash stands where a field name would be: these failures come from the rule over the whole
  // record, not from one field.
  constexpr const char* control = "-: Common Compute broker path contains control characters";
  constexpr const char* absolute = "-: Common Compute broker path must be absolute";
  constexpr const char* normalized = "-: Common Compute broker path is not normalized";
  // The path rows also fix the order of the checks. "bin" with byte 1 is both relative and has a
  // control character, and the control message wins. The C1 character passes because its two UTF-8
  // bytes, 0xC2 and 0x85, are both above 127, and "..." passes because only the exact pieces "."
  // and ".." are refused.
  check(common_compute_product_authorization(),
        {
            {"version 3 with a schedule",
             v3(R"({"mode":"always","idle_after_seconds":0,"weekly_windows":[]})"), "ok"},
            {"version 3 without a schedule", authorization([](Json& a) { a["version"] = 3; }),
             "-: Common Compute availability version is invalid"},
            {"version 2 with a schedule", authorization([](Json& a) {
               // The version is left to its default of 2, so the schedule is refused although it
               // is well formed.
               a["availability"] =
                   parse_json(R"({"mode":"always","idle_after_seconds":0,"weekly_windows":[]})");
             }),
             "-: Common Compute availability version is invalid"},
            {"unknown mode", v3(R"({"mode":"never","idle_after_seconds":0,"weekly_windows":[]})"),
             "-: Common Compute availability is invalid"},
            {"version 4", authorization([](Json& a) { a["version"] = 4; }),
             "version: <literal_error>"},
            {"schedule not an object", authorization([](Json& a) {
               // An array fails the field's own type check, so the error names availability and
               // the rule's message does not appear.
               a["version"] = 3;
               a["availability"] = Json(base::JsonArray{});
             }),
             "availability: <dict_type>"},
            {"tab", with_path("/opt/a\tb"), control},
            {"line break", with_path("/opt/a\nb"), control},
            {"delete", with_path("/opt/a\x7f"), control},
            {"control and relative", with_path("bin\x01"), control},
            {"C1 character", with_path("/opt/\xc2\x85"), "ok"},
            {"relative", with_path("bin/broker"), absolute},
            {"drive letter", with_path("C:/broker"), absolute},
            {"backslash first", with_path("\\opt\\broker"), absolute},
            {"dot piece", with_path("/opt/./broker"), normalized},
            {"parent piece", with_path("/opt/../broker"), normalized},
            {"parent behind a backslash", with_path("/opt\\..\\broker"), normalized},
            {"trailing dot piece", with_path("/opt/."), normalized},
            {"doubled and trailing slash", with_path("//opt//broker/"), "ok"},
            {"three dots", with_path("/opt/.../broker"), "ok"},
            {"empty path", with_path(""), "broker_executable: <string_too_short>"},
            {"4096 characters", with_path("/" + std::string(4095, 'a')), "ok"},
            {"4097 characters", with_path("/" + std::string(4096, 'a')),
             "broker_executable: <string_too_long>"},
            {"uppercase id", authorization([](Json& a) {
               // The same id in capitals is refused and not folded to lower case, so an id has one
               // spelling.
               a["installation_id"] = "123E4567-E89B-42D3-A456-426614174000";
             }),
             "installation_id: <string_pattern_mismatch>"},
            {"version digit 6", authorization([](Json& a) {
               // The first digit of the third group is the UUID version. 6 is refused here and 0
               // below, while the 4 of the base document passes.
               a["installation_id"] = "123e4567-e89b-62d3-a456-426614174000";
             }),
             "installation_id: <string_pattern_mismatch>"},
            {"version digit 0", authorization([](Json& a) {
               a["installation_id"] = "123e4567-e89b-02d3-a456-426614174000";
             }),
             "installation_id: <string_pattern_mismatch>"},
            {"variant digit c", authorization([](Json& a) {
               // The first digit of the fourth group carries the UUID variant. The standard
               // variant allows 8, 9, a or b there, so c is refused.
               a["installation_id"] = "123e4567-e89b-42d3-c456-426614174000";
             }),
             "installation_id: <string_pattern_mismatch>"},
        });

  // The stored schedule is the normalised one: windows rebuilt with their keys in order.
  const base::model::Record scheduled = common_compute_product_authorization().validate(
      v3(R"({"weekly_windows":[{"end_minute":600,"weekday":1,"start_minute":540}],)"
         R"("idle_after_seconds":0,"mode":"scheduled"})"));
  // Comparing the written text also pins the key order. The input puts weekly_windows first and
  // end_minute before weekday, yet the output starts with mode and each window with weekday.
  EXPECT_EQ(base::write_json(scheduled.get("availability")),
            R"({"mode":"scheduled","idle_after_seconds":0,)"
            R"("weekly_windows":[{"weekday":1,"start_minute":540,"end_minute":600}]})");

  // The path and the installation id are hidden fields, so no part of them may appear. The product
  // check guards the other two, which an empty text would pass as well.
  const std::string text = common_compute_product_authorization().printable(v2);
  EXPECT_EQ(text.find("/opt/vellox"), std::string::npos);
  EXPECT_EQ(text.find("123e4567"), std::string::npos);
  EXPECT_NE(text.find("product=\"ai\""), std::string::npos);
}

// Each refusal changes one key of a valid version 3 receipt, so the named field is the only
// possible cause.
TEST(RazodCompute, AuthorizationReceiptAcceptsOnlyAnAcceptance) {
  const Json receipt = parse_json(
      R"({"accepted":true,"format":"vellox-common-compute-product-authorization-receipt",)"
      R"("product":"ai","version":3})");
  // The versions on both sides of the accepted 2 and 3 are refused. The extra key shows that the
  // model rejects what it does not declare instead of dropping it.
  check(common_compute_product_authorization_receipt(),
        {
            {"accepted", receipt, "ok"},
            {"refused", edited(receipt, [](Json& r) { r["accepted"] = false; }),
             "accepted: <literal_error>"},
            {"version 1", edited(receipt, [](Json& r) { r["version"] = 1; }),
             "version: <literal_error>"},
            {"version 4", edited(receipt, [](Json& r) { r["version"] = 4; }),
             "version: <literal_error>"},
            {"extra key", edited(receipt, [](Json& r) { r["generation"] = 1; }),
             "generation: <extra_forbidden>"},
        });
}

}  // namespace
}  // namespace vellox::console::razod
